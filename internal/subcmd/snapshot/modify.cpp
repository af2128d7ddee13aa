/*
 * Registers "snapshot modify" and runs it: the storage path is remounted writable and the fixed
 * directories are checked before the snapshot manager is handed the ID, name and description, so a
 * failure in either step leaves the manager uncalled.
 */
#include "internal/execenv/execenv.h"
#include "internal/subcmd/cmdutil/output.h"
#include "internal/subcmd/snapshot/commands.h"
#include "pkg/base/strings.h"

namespace vt::snapshot {

namespace {

const std::vector<std::string> kModifyPaths = {"/persistent/ostree"};

Result<void> modifyAction(cli::Command&, const std::vector<std::string>& args) {
    TRY_WRAP(execenv::ReMountFsInReExec(kModifyPaths, "rw"), "failed to remount %s in re-exec: %w",
             strings::join(kModifyPaths, ","));
    TRY(execenv::CheckFixedDirs());
    // The operation takes the global lock itself.
    TRY_WRAP(snapshotManager().Modify(args[0], args[1], args[2]), "failed to modify snapshot: %w");
    cmdutil::SendOutputMsg("Snapshot modified successfully");
    return {};
}

}  // namespace

void addModifyCommand(cli::Command& group) {
    cli::Command& modify = group.addCommand("modify");
    modify.shortHelp = "Modify the name and description of a snapshot";
    modify.example = "vantrel snapshot modify \"acy51d2df412453v\" \"New Name\" \"New Description\"";
    // modifyAction reads args[0] to args[2] without a check, so this count is its precondition; an
    // empty string still counts as an argument.
    modify.args = cli::exactArgs(3);
    attachHooks(modify, Guard::None, History::Yes);
    modify.action = modifyAction;
}

}  // namespace vt::snapshot
