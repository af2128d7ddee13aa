/*
 * Answers the status command in one of two ways. Without a debug value, statusAction asks the
 * admin manager for the deployments under the chosen persistent directory and prints them through
 * statusAnswer or formatStatusText. With one, runDebugReport picks a report by name and the list
 * is not fetched. The two formatters work only on the list they are given, so they can be called
 * without a command.
 */
#include "internal/subcmd/admin/status.h"

#include "internal/subcmd/admin/engine/paths.h"
#include "internal/subcmd/admin/gc/cascade.h"
#include "internal/subcmd/admin/gc/detail.h"
#include "internal/subcmd/admin/gc/modified.h"
#include "internal/subcmd/admin/hooks.h"
#include "internal/subcmd/cmdutil/output.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vt::admin {

namespace {

constexpr std::string_view kDeployPrefix = "deploy:";

// The --persistent value, read by the action.
std::string gPersistentDir;

Result<void> statusAction(cli::Command& cmd, const std::vector<std::string>&) {
    std::string debug = TRY_WRAP(cmd.getText("debug"), "failed to get debug option: %w");
    // A debug value wins over both --persistent and JSON mode, as the report is started before
    // either is looked at.
    if (!debug.empty()) return runDebugReport(debug);

    std::vector<interfaces::DeployInfo> list =
        TRY_WRAP(adminManager().GetStatus(gPersistentDir), "failed to get status of system deployments: %w");
    if (cmdutil::jsonMode()) {
        Json answer = statusAnswer(list);
        cmdutil::OutputInJSONFormat(nullptr, &answer);
        return {};
    }
    writeAllFd(1, formatStatusText(list));
    return {};
}

}  // namespace

std::string formatStatusText(const std::vector<interfaces::DeployInfo>& list) {
    std::string out;
    for (const auto& d : list) {
        // The marker is two characters wide and the format adds a blank, so the indexes line up: a
        // booted entry 0 gives "*  (index: 0)", a hidden entry 1 that is not booted gives "
        // (index: 1) hidden".
        out += vt::sprintf("%s (index: %d)%s\n", d.IsBooted ? "* " : "  ", d.Index, d.Hidden ? " hidden" : "");
        out += vt::sprintf("    ExtCommitIdIdx: %s\n", d.DataDeployID);
        out += vt::sprintf("    BaseCommitIdIdx: %s\n", d.SystemDeployID);
        out += "\n";
    }
    return out;
}

Json statusAnswer(const std::vector<interfaces::DeployInfo>& list) {
    return Json{{"version", 1}, {"deploy_list", list.empty() ? Json(nullptr) : interfaces::toJson(list)}};
}

Result<void> runDebugReport(const std::string& value) {
    if (value == "booted") return showBootedDeployDetail();
    if (value.starts_with(kDeployPrefix)) {
        // "deploy: 1" leaves " 1" after the seven-character prefix and is trimmed to "1";
        // "deploy:" with nothing but blanks behind it is an error, not a report on some default
        // deployment.
        std::string selector(strings::trimSpace(std::string_view(value).substr(kDeployPrefix.size())));
        if (selector.empty()) return errorf("invalid debug option: %s", value);
        return showDeployDetail(selector);
    }
    if (value == "expired") return showExpiredDeployDetail();
    if (value == "all") return showAllDeployDetails();
    if (value == "modified") return showModifiedDirsInfo();
    if (value == "gc") return dryRunGC();
    return errorf("invalid debug option: %s", value);
}

void addStatusCommand(cli::Command& admin) {
    cli::Command& status = admin.addCommand("status");
    status.shortHelp = "Show status";
    status.example = "vantrel admin status";
    status.args = cli::noArgs();
    attachHooks(status, Guard::None, History::No);
    // Bound to gPersistentDir, which statusAction hands to GetStatus; debug below has no variable
    // and is fetched by its flag name instead.
    status.flags().addText("persistent", 0, std::string(kPersistentRoot), "persistent dir", &gPersistentDir);
    status.flags().addText("debug", 'd', "",
                           "Specify debug options: 'booted' to show booted deployment details, 'deploy:<index>' to "
                           "show details of a specific deployment by index, 'expired' to show expired deployment "
                           "details, 'all' to show all deployment details, or 'modified' to show modified directory "
                           "status");
    status.action = statusAction;
}

}  // namespace vt::admin
