#include "internal/execenv/execenv.h"
#include "internal/global/global.h"
#include "internal/subcmd/cmdutil/output.h"
#include "internal/subcmd/snapshot/commands.h"

namespace vt::snapshot {

namespace {

const std::vector<std::string> kDeletePaths = {"/boot"};

Result<void> deleteAction(cli::Command&, const std::vector<std::string>& args) {
    TRY_WRAP(execenv::SetupCommandExecEnv(kDeletePaths, global::runSettings().lockWait),
             "failed to setup command execution environment: %w");
    TRY_WRAP(snapshotManager().Delete(args[0]), "failed to delete snapshot: %w");
    // The format ends in a newline of its own, and the output adds one: an empty line follows.
    cmdutil::SendOutputMsg("Snapshot deleted successfully, ID: %s\n", args[0]);
    return {};
}

}  // namespace

void addDeleteCommand(cli::Command& group) {
    cli::Command& del = group.addCommand("delete");
    del.shortHelp = "Delete the snapshot with the specified id.";
    del.example = "vantrel snapshot delete \"acy51d2df412453v\"";
    del.args = cli::exactArgs(1);
    attachHooks(del, Guard::TwoLines, History::Yes);
    del.action = deleteAction;
}

}  // namespace vt::snapshot
