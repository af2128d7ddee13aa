#include "internal/subcmd/admin/admin.h"

#include <memory>

#include "internal/subcmd/admin/deploy/orchestration.h"
#include "internal/subcmd/admin/deploy_cmd.h"
#include "internal/subcmd/admin/exec_cmd.h"
#include "internal/subcmd/admin/file_op_cmd.h"
#include "internal/subcmd/admin/hooks.h"
#include "internal/subcmd/admin/lifecycle/manager.h"
#include "internal/subcmd/admin/rollback.h"
#include "internal/subcmd/admin/status.h"
#include "internal/subcmd/admin/undeploy.h"

namespace vt::admin {

void AddTo(cli::Command& root) {
    cli::Command& admin = root.addCommand("admin");
    admin.shortHelp = "Manage a host immutable system booted with ostree";
    // Without a subcommand, or with a first argument that names none: the usage, then
    // "subcommand is required" or "unknown command %q for %q".
    admin.action = cli::requireSubcommand;

    // The commands in their order: status, deploy, undeploy, file-op, exec, rollback.
    addStatusCommand(admin);
    addDeployCommand(admin);
    addUndeployCommand(admin);
    addFileOpCommand(admin);
    addExecCommand(admin);
    addRollbackCommand(admin);

    setAdminManager(std::make_unique<Manager>(NewManager()));
    // The stale clean-up of every changing command repairs the boot menu before it removes a
    // pending status list, and takes back what an interrupted deploy left.
    installDeployStaleCleanupHook();
}

}  // namespace vt::admin
