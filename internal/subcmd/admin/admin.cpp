#include "internal/subcmd/admin/admin.h"

namespace vt::admin {

void AddTo(cli::Command& root) {
    cli::Command& admin = root.addCommand("admin");
    admin.shortHelp = "Manage a host immutable system booted with ostree";
    admin.action = cli::requireSubcommand;
}

}  // namespace vt::admin
