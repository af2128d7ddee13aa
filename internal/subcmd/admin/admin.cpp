#include "internal/subcmd/admin/admin.h"

#include "internal/subcmd/admin/deploy/orchestration.h"

namespace vt::admin {

void AddTo(cli::Command& root) {
    cli::Command& admin = root.addCommand("admin");
    admin.shortHelp = "Manage a host immutable system booted with ostree";
    admin.action = cli::requireSubcommand;
    // The stale clean-up of every changing command repairs the boot menu before it removes a
    // pending status list, and takes back what an interrupted deploy left.
    installDeployStaleCleanupHook();
}

}  // namespace vt::admin
