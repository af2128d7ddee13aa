/*
 * Shows one snapshot, looked up by its ID through the snapshot manager. The action picks the JSON
 * answer or the text form by the output mode; both builders take the ID as a separate argument
 * beside the record.
 */
#include "internal/subcmd/cmdutil/output.h"
#include "internal/subcmd/snapshot/commands.h"
#include "pkg/base/format.h"
#include "pkg/base/timefmt.h"

namespace vt::snapshot {

namespace {

Result<void> showAction(cli::Command&, const std::vector<std::string>& args) {
    const std::string& id = args[0];
    // The error goes up without a prefix, so an unknown ID prints just the manager's own message.
    interfaces::Snapshot2 s = TRY(snapshotManager().Get(id));
    if (cmdutil::jsonMode()) {
        Json answer = showAnswer(id, s);
        cmdutil::OutputInJSONFormat(nullptr, &answer);
        return {};
    }
    writeAllFd(1, formatShowText(id, s));
    return {};
}

}  // namespace

std::string formatShowText(const std::string& id, const interfaces::Snapshot2& s) {
    std::string out;
    // %-4s pads to at least four characters and cuts nothing: "ID" gains two blanks, while the
    // longer last label prints whole.
    out += vt::sprintf("%-4s: %s\n", "ID", id);
    out += vt::sprintf("%-4s: %s\n", "Name", s.Name);
    out += vt::sprintf("%-4s: %s\n", "Time", formatTime(Time::fromUnix(s.Time), kDateTime));
    out += vt::sprintf("%-4s: %s\n", "Desc", s.Desc);
    out += vt::sprintf("%-4s: %v\n", "SupportsOptShared", s.SupportsOptShared);
    return out;
}

Json showAnswer(const std::string& id, const interfaces::Snapshot2& s) {
    return Json{{"version", 2},   {"id", id},       {"name", s.Name},
                {"desc", s.Desc}, {"time", s.Time}, {"supportsOptShared", s.SupportsOptShared}};
}

void addShowCommand(cli::Command& group) {
    cli::Command& show = group.addCommand("show");
    show.shortHelp = "Display details of a specified snapshot.";
    show.example = "vantrel snapshot show \"acy51d2df412453v\"";
    show.args = cli::exactArgs(1);
    attachHooks(show, Guard::None, History::No);
    show.action = showAction;
}

}  // namespace vt::snapshot
