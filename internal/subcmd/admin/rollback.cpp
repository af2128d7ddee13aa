/*
 * Runs one command that either answers whether a rollback can be completed or carries one out.
 * addRollbackCommand binds the flag to gCanRollback, which rollbackAction reads to choose the path
 * and rollbackHistoryHook reads again to decide whether an entry is due. The question is answered
 * as JSON or as one text line, and returns before the environment for changes is set up. The
 * change goes to the admin manager, with or without a target.
 */
#include "internal/subcmd/admin/rollback.h"

#include "internal/subcmd/admin/hooks.h"
#include "internal/subcmd/cmdutil/output.h"
#include "pkg/base/format.h"

namespace vt::admin {

namespace {

bool gCanRollback = false;

Result<void> rollbackAction(cli::Command&, const std::vector<std::string>& args) {
    if (!args.empty()) {
        // Refused here so that an empty argument never reaches RollbackToDeploy as a target.
        if (args[0].empty()) return errorf("deployment ID or index cannot be empty");
        if (gCanRollback) return errorf("deployment ID or index cannot be used with --can-rollback");
    }
    if (gCanRollback) {
        interfaces::CanRollbackResult r =
            TRY_WRAP(adminManager().CanRollback(), "failed to check if the system can be rolled back: %w");
        if (cmdutil::jsonMode()) {
            Json answer = canRollbackAnswer(r);
            cmdutil::OutputInJSONFormat(nullptr, &answer);
        } else {
            writeAllFd(1, r.String() + "\n");
        }
        return {};
    }
    TRY(setupChangingCommandEnv());
    if (!args.empty()) return adminManager().RollbackToDeploy(args[0]);
    return adminManager().Rollback();
}

// The history entry only for a change, not for the question.
Result<void> rollbackHistoryHook(cli::Command& leaf, const std::vector<std::string>& args) {
    if (gCanRollback) return {};
    return historyHook(leaf, args);
}

}  // namespace

Json canRollbackAnswer(const interfaces::CanRollbackResult& r) {
    Json answer{{"version", 1}};
    Json fields = interfaces::toJson(r);
    // Copied one by one to put the fields beside the version; a field itself named "version" would
    // replace the 1.
    for (auto& [key, value] : fields.items()) answer[key] = value;
    return answer;
}

void addRollbackCommand(cli::Command& admin) {
    cli::Command& rollback = admin.addCommand("rollback [dataDeployID|index]");
    rollback.shortHelp = "Perform an automatic rollback or promote a deployment";
    rollback.longHelp =
        "Without an argument, perform the automatic rollback. With a deployment ID or an index from admin status, "
        "promote that deployment to the default system.";
    rollback.example = "vantrel admin rollback\nvantrel admin rollback <dataDeployID>\nvantrel admin rollback <index>";
    rollback.args = cli::maximumNArgs(1);
    // History::No, because the hook set on the next line decides at run time, by the flag's value.
    attachHooks(rollback, Guard::WritableOverlay, History::No);
    rollback.persistentPostRun = rollbackHistoryHook;
    rollback.flags().addBool("can-rollback", 'c', false, "check if the system can be rolled back", &gCanRollback);
    rollback.action = rollbackAction;
}

}  // namespace vt::admin
