/*
 * Registers "snapshot rollback" and restores the system from a stored snapshot or from an exported
 * file. The action first prepares the execution environment, then opens the progress report, then
 * lets rollbackWork choose the source from the flags and arguments. The flag values live in
 * file-level variables that command line parsing fills before the action runs.
 */
#include "internal/execenv/execenv.h"
#include "internal/global/global.h"
#include "internal/subcmd/admin/engine/progress.h"
#include "internal/subcmd/cmdutil/output.h"
#include "internal/subcmd/snapshot/commands.h"
#include "internal/subcmd/snapshot/manager/logger.h"

namespace vt::snapshot {

namespace {

const std::vector<std::string> kRollbackPaths = {"/usr", "/boot"};

// The --file and --delete-others values of rollback.
std::string gRollbackFile;
bool gDeleteOthers = false;

// --file wins over everything else: the ID and gDeleteOthers are then not looked at. The arguments
// may be empty here because maximumNArgs(1) admits none, so the last branch reports the missing
// ID.
Result<void> rollbackWork(const std::vector<std::string>& args) {
    if (!gRollbackFile.empty()) {
        // For example, "in.zst" typed in /tmp reaches the manager as /tmp/in.zst.
        std::string abs = TRY_WRAP(absolutePath(gRollbackFile), "failed to get absolute path for snapshot file: %w");
        TRY_WRAP(snapshotManager().RollBackFromFile(abs), "failed to rollback from snapshot file: %w");
    } else if (!args.empty()) {
        TRY_WRAP(snapshotManager().RollBack(args[0], gDeleteOthers ? interfaces::DeleteOthers::Yes
                                                                   : interfaces::DeleteOthers::No),
                 "failed to rollback to snapshot: %w");
    } else {
        return errorf("snapshot ID is required when not using --file");
    }
    cmdutil::SendOutputMsg("System successfully rolled back to the specified snapshot");
    return {};
}

Result<void> rollbackAction(cli::Command&, const std::vector<std::string>& args) {
    TRY_WRAP(execenv::SetupCommandExecEnv(kRollbackPaths, global::runSettings().lockWait),
             "failed to setup command execution environment: %w");
    // Built after the setup, so a setup failure emits no progress line. The scope ends with the
    // failure text unless succeeded() is called, which is why an early return from TRY needs no
    // handling of its own.
    admin::ProgressScope progress(admin::StatusFile::fromInherited(statusFdFlag(), "snapStatusFd"),
                                  {0, "Starting snapshot rollback"}, {100, "Snapshot rollback completed"},
                                  {100, "Snapshot rollback failed"}, logger(), "failed to close status file: %v");
    TRY(rollbackWork(args));
    progress.succeeded();
    return {};
}

}  // namespace

void addRollbackCommand(cli::Command& group) {
    cli::Command& rollback = group.addCommand("rollback");
    rollback.shortHelp = "Roll back to the snapshot with the specified id.";
    rollback.example =
        "vantrel snapshot rollback \"acy51d2df412453v\"\n"
        "vantrel snapshot rollback --file /path/to/snapshot.tar.zst";
    rollback.args = cli::maximumNArgs(1);
    attachHooks(rollback, Guard::TwoLines, History::Yes);
    rollback.flags().addBool("delete-others", 'd', false, "Delete other snapshots when rolling back", &gDeleteOthers);
    rollback.flags().addText("file", 0, "", "Import snapshot from zstd file for rollback", &gRollbackFile);
    rollback.flags().addUnsigned("status-fd", 's', 3,
                                 "File descriptor to output snapshot progress information in JSON format, and can be "
                                 "read through a pipe",
                                 &statusFdFlag());
    rollback.action = rollbackAction;
}

}  // namespace vt::snapshot
