/*
 * Registers the exec subcommand and runs its arguments as a package-manager command: the empty
 * check comes first, then preparation, then the run with settings built from the caller's root
 * status and the global configuration.
 */
#include "internal/subcmd/admin/exec_cmd.h"

#include "internal/global/global.h"
#include "internal/subcmd/admin/hooks.h"
#include "internal/subcmd/admin/lifecycle/package_run.h"
#include "pkg/utils/utils.h"

namespace vt::admin {

void addExecCommand(cli::Command& admin) {
    cli::Command& exec = admin.addCommand("exec");
    exec.shortHelp = "Exec dpkg or apt command";
    exec.example = "vantrel admin exec -- dpkg -i package.deb";
    // Any number of arguments: the command and its own arguments follow "--".
    attachHooks(exec, Guard::WritableOverlay, History::No);
    exec.action = execCmdRunE;
}

Result<void> execCmdRunE(cli::Command&, const std::vector<std::string>& args) {
    if (args.empty()) return errorf("length of args not matched");
    const bool root = utils::IsRoot();
    // An error here returns at once, so the command never starts in an unprepared environment.
    TRY(prepareExecEnv());
    PackageRunSettings settings{.asRoot = root,
                                .mergeModificationEnabled = global::config().mergeModificationEnabled};
    return runPackageCommand(args, settings, adminManager());
}

}  // namespace vt::admin
