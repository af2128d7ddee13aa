/*
 * Adds the "list" command, which prints the stored snapshots as a text table or, in JSON mode, as
 * one object. The action fetches the list and passes it to one of two formatters, and both take
 * their rows from the same sort by serial number, so their order agrees.
 */
#include <algorithm>

#include "internal/subcmd/cmdutil/output.h"
#include "internal/subcmd/snapshot/commands.h"
#include "pkg/base/format.h"
#include "pkg/base/timefmt.h"

namespace vt::snapshot {

namespace {

// `entry` points into the list the row was built from, so that list must outlive the rows.
struct Row {
    int64_t serial = 0;
    std::string id;
    const interfaces::Snapshot2* entry = nullptr;
};

std::vector<Row> rowsBySerial(const interfaces::Config2& list) {
    std::vector<Row> rows;
    for (const auto& [id, s] : list.Snapshots) rows.push_back(Row{s.Serial, id, &s});
    // Stable, so entries with equal serials keep the order they have in the list.
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.serial < b.serial; });
    return rows;
}

// The ID is cut to 16 characters and padded to that width; name and time are padded to 20.
constexpr std::string_view kRowFormat = "%-16.16s %-20s %-20s %-s\n";

Result<void> listAction(cli::Command&, const std::vector<std::string>&) {
    interfaces::Config2 list = TRY(snapshotManager().GetAll());
    // An empty list prints nothing at all, in JSON mode too: neither a table heading nor an empty
    // array.
    if (list.Snapshots.empty()) return {};
    if (cmdutil::jsonMode()) {
        Json answer = listAnswer(list);
        cmdutil::OutputInJSONFormat(nullptr, &answer);
        return {};
    }
    writeAllFd(1, formatListText(list));
    return {};
}

}  // namespace

std::string formatListText(const interfaces::Config2& list) {
    std::string out = vt::sprintf(kRowFormat, "ID", "Name", "Time", "Desc");
    for (const Row& r : rowsBySerial(list)) {
        // The name is cut at its 20th byte, also inside a character of several bytes.
        std::string name = r.entry->Name.substr(0, std::min<size_t>(r.entry->Name.size(), 20));
        out += vt::sprintf(kRowFormat, r.id, name, formatTime(Time::fromUnix(r.entry->Time), kDateTime),
                           r.entry->Desc);
    }
    return out;
}

// Values go out in full here: the ID and name are not cut, and the time stays in Unix seconds.
Json listAnswer(const interfaces::Config2& list) {
    Json rows = Json::array();
    for (const Row& r : rowsBySerial(list)) {
        rows.push_back(Json{{"id", r.id},
                            {"name", r.entry->Name},
                            {"desc", r.entry->Desc},
                            {"time", r.entry->Time},
                            {"supportsOptShared", r.entry->SupportsOptShared}});
    }
    return Json{{"version", 2}, {"snapshot_list", rows}};
}

void addListCommand(cli::Command& group) {
    cli::Command& list = group.addCommand("list");
    list.shortHelp = "List all snapshots.";
    list.example = "vantrel snapshot list";
    list.args = cli::noArgs();
    attachHooks(list, Guard::None, History::No);
    list.action = listAction;
}

}  // namespace vt::snapshot
