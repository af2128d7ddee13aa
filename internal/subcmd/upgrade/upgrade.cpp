/*
 * Builds the `upgrade` command tree and holds the actions behind it. An action that changes the
 * system reads its flags first, then remounts the paths it needs read-write, and only then calls
 * the manager or remote code that does the work. The listing and checking actions skip the remount
 * and print their result to standard output. Errors travel back as Result values: TRY and TRY_WRAP
 * leave the action at the first failure, the latter adding context, so later steps never run on a
 * half-prepared system.
 */
#include "internal/subcmd/upgrade/upgrade.h"

#include <algorithm>
#include <climits>

#include "internal/subcmd/cmdutil/output.h"
#include "internal/subcmd/upgrade/base/url.h"
#include "internal/subcmd/upgrade/cache/cache.h"
#include "internal/subcmd/upgrade/manager/manager.h"
#include "internal/subcmd/upgrade/plan/plan.h"
#include "internal/subcmd/upgrade/remote/remote.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "internal/execenv/execenv.h"

namespace vt::upgrade {

namespace {

// This bounds the padding, not the text: a longer value is still printed in full and its row runs
// past the column.
constexpr size_t kMaxColumnWidth = 64;

// Upgrading and cleaning need /usr writable besides the two ostree directories; the remote
// commands get by with the shorter list below.
const std::vector<std::string> kUpgradePaths = {"/usr", "/sysroot/ostree", "/persistent/ostree"};
const std::vector<std::string> kRemotePaths = {"/sysroot/ostree", "/persistent/ostree"};

// The check of the fixed directories runs only once the remount has succeeded. Call this before
// creating a Manager, as the actions here do.
Result<void> remount(const std::vector<std::string>& paths) {
    TRY_WRAP(execenv::ReMountFsInReExec(paths, "rw"), "failed to remount %s in re-exec: %w", strings::join(paths, ","));
    return execenv::CheckFixedDirs();
}

// `fd` is the descriptor for progress lines. Only upgradeAction has a flag for it; the other
// actions pass 0.
Result<Manager> newManager(uint64_t fd) { return TRY_WRAP(NewManager(fd), "failed to create upgrade manager: %w"); }

std::string padded(const std::string& s, size_t width) {
    // The size test has to come first, because width - s.size() is unsigned and would wrap to a
    // huge count for a longer string.
    return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

Result<void> addRemoteAction(cli::Command& cmd, const std::vector<std::string>&) {
    std::string name = TRY(cmd.getText("name"));
    std::string url = TRY(cmd.getText("url"));
    std::string gpg = TRY(cmd.getText("gpg-import"));
    std::vector<std::string> options = TRY(cmd.getList("option"));
    // All flags are read before this point, so a flag that cannot be read leaves the mounts as
    // they were.
    TRY(remount(kRemotePaths));
    Manager m = TRY(newManager(0));
    TRY_WRAP(m.AddRemote(name, url, options, gpg), "failed to add remote: %w");
    cmdutil::SendOutputMsg("Remote: %s successfully added", name);
    return {};
}

Result<void> deleteRemotesAction(cli::Command&, const std::vector<std::string>& names) {
    TRY(remount(kRemotePaths));
    Manager m = TRY(newManager(0));
    // Names are handled in the order given and the loop ends at the first failure. Remotes deleted
    // before that stay deleted.
    for (const auto& name : names) TRY_WRAP(m.DeleteRemote(name), "failed to delete remote %s: %w", name);
    cmdutil::SendOutputMsg("Remote: %s successfully deleted", names.front());
    return {};
}

Result<void> listRemotesAction(cli::Command&, const std::vector<std::string>&) {
    Manager m = TRY(newManager(0));
    auto remotes = TRY_WRAP(m.GetRemotes(), "list remote failed, error: %w");
    writeAllFd(1, formatRemoteTable(remotes));
    return {};
}

Result<void> listRemoteOptionsAction(cli::Command&, const std::vector<std::string>&) {
    listRemoteOptions();
    return {};
}

Result<void> updateRemoteAction(cli::Command&, const std::vector<std::string>&) {
    TRY(remount(kRemotePaths));
    // This goes through a free function and needs no Manager, but it still needs the ostree paths
    // writable.
    TRY_WRAP(UpdateOstreeRemotes(), "failed to update remote: %w");
    return {};
}

Result<void> cleanAction(cli::Command& cmd, const std::vector<std::string>&) {
    bool all = TRY(cmd.getBool("all"));
    bool printSizes = TRY(cmd.getBool("print-cache-sizes"));
    TRY(remount(kUpgradePaths));
    Manager m = TRY(newManager(0));
    return m.UpgradeClean(all, printSizes);
}

Result<void> upgradeAction(cli::Command& cmd, const std::vector<std::string>&) {
    uint64_t fd = TRY(cmd.getUnsigned("status-fd"));
    bool downloadOnly = TRY(cmd.getBool("download-only"));
    uint64_t speed = TRY(cmd.getUnsigned("max-recv-speed"));
    TRY(remount(kUpgradePaths));
    Manager m = TRY(newManager(fd));
    // Clamping keeps large values large. A plain cast would turn 4294967296 into 0, which means no
    // limit, and 5000000000 into 705032704.
    unsigned limit = speed > UINT_MAX ? UINT_MAX : static_cast<unsigned>(speed);
    return downloadOnly ? m.Download(limit) : m.Upgrade(limit);
}

Result<void> checkAction(cli::Command&, const std::vector<std::string>&) {
    // The query is tried first. If it fails, its error is dropped and the package analyzer works
    // out the status instead; only a failure of both reaches the user.
    auto status = GetCachedStatusByQuery();
    if (!status) {
        // The lambda gives TRY_WRAP a scope of its own to return from, so that every failure in
        // here gets the same "failed to get cached status" prefix below.
        auto fallback = [&]() -> Result<CachedStatus> {
            PackageAnalyzer a = TRY_WRAP(NewPackageAnalyzer(), "failed to create package analyzer: %w");
            // Without records there is nothing to compare, and the empty status prints both counts
            // as 0.
            if (a.AptRecords.empty()) return CachedStatus{};
            return a.GetCachedStatus();
        }();
        if (!fallback) return errorf("failed to get cached status: %w", fallback.error());
        status = std::move(*fallback);
    }
    // Cached and pending packages are counted separately, so the total is their sum: 3 cached and
    // 2 pending print a total of 5 with 2 to download.
    writeAllFd(1, vt::sprintf("Total count:%d, Need download count: %d\n", status->cached.size() + status->pending.size(),
                              status->pending.size()));
    return {};
}

// The new command is returned by reference so that AddTo can attach flags to it afterwards, as it
// does for add-remote and clean.
cli::Command& addLeaf(cli::Command& parent, const char* use, const char* shortHelp, const char* longHelp,
                      const char* example, cli::ArgsRule rule, cli::RunFn action) {
    cli::Command& c = parent.addCommand(use);
    c.shortHelp = shortHelp;
    c.longHelp = longHelp;
    c.example = example;
    c.args = std::move(rule);
    c.action = std::move(action);
    return c;
}

}  // namespace

std::string formatRemoteTable(const std::vector<interfaces::RemoteRepoInfo>& remotes) {
    if (remotes.empty()) return "No remote found\n";
    std::vector<std::pair<std::string, std::string>> rows;
    size_t nameWidth = 0, urlWidth = 0;
    for (const auto& r : remotes) {
        // The URL is masked before it is measured, so the column width fits the text that is shown
        // and not the length of the hidden password.
        rows.emplace_back(r.Name, maskUrl(r.Url));
        nameWidth = std::max(nameWidth, rows.back().first.size());
        urlWidth = std::max(urlWidth, rows.back().second.size());
    }
    // The cap is applied after the longest value is known. With a 70-byte URL the column and its
    // rule are 64 wide, and that row sticks out by 6 bytes.
    nameWidth = std::min(nameWidth, kMaxColumnWidth);
    urlWidth = std::min(urlWidth, kMaxColumnWidth);
    std::string out = padded("Name", nameWidth) + " " + padded("Url", urlWidth) + "\n";
    out += std::string(nameWidth, '-') + " " + std::string(urlWidth, '-') + "\n";
    for (const auto& [name, url] : rows) out += padded(name, nameWidth) + " " + padded(url, urlWidth) + "\n";
    return out;
}

void AddTo(cli::Command& root) {
    // `upgrade` is both a command with its own action and the parent of the others. It takes no
    // positional arguments.
    cli::Command& upgrade = root.addCommand("upgrade");
    upgrade.shortHelp = "Upgrade system.";
    upgrade.longHelp = "Upgrade system to the latest version.";
    upgrade.example = "vantrel upgrade [flags]";
    upgrade.args = cli::noArgs();
    upgrade.action = upgradeAction;
    // The default of 3 is the first descriptor after standard input, output and error.
    upgrade.flags().addUnsigned("status-fd", 's', 3,
                            "file descriptor that receives the download and install progress lines (read it through a pipe)");
    upgrade.flags().addBool("download-only", 'd', false, "download only, do not upgrade");
    upgrade.flags().addUnsigned("max-recv-speed", 0, 0,
                            "Set maximum download speed(kilobytes per second).The default value is 0 which deactivates "
                            "the limit and tries to use all available bandwidth.");

    cli::Command& add = addLeaf(upgrade, "add-remote", "Add remote to local ostree repository.",
                                "Add remote to local ostree repository.",
                                "vantrel upgrade add-remote --name <name> --url <url> [flags]", cli::noArgs(),
                                addRemoteAction);
    add.flags().addText("name", 'n', "", "name for remote").required = true;
    add.flags().addText("url", 'u', "", "url for accessing metadata and content for remote").required = true;
    add.flags().addText("gpg-import", 'g', "", "import gpg file for remote");
    add.flags().addList("option", 'o', {}, "options for remote, format: key=value");

    // At least one name is demanded because deleteRemotesAction calls names.front(), which is
    // undefined on an empty list.
    addLeaf(upgrade, "delete-remotes", "Delete remotes from local ostree repository.",
            "Delete remotes from local ostree repository.", "vantrel upgrade delete-remotes remote1 remote2",
            cli::minimumNArgs(1), deleteRemotesAction);
    addLeaf(upgrade, "list-remotes", "List remotes from local ostree repository.",
            "List remotes from local ostree repository.", "vantrel upgrade list-remotes", cli::noArgs(),
            listRemotesAction);
    addLeaf(upgrade, "list-remote-options", "List remote options.", "List remote options for remote repository.",
            "vantrel upgrade list-remote-options", cli::noArgs(), listRemoteOptionsAction);
    addLeaf(upgrade, "update-remote", "Update remote config to local ostree repository.",
            "Update remote config to local ostree repository.", "vantrel upgrade update-remote", cli::noArgs(),
            updateRemoteAction);

    addLeaf(upgrade, "check", "Check upgrade status.", "Check upgrade status.", "vantrel upgrade check", cli::noArgs(),
            checkAction);

    cli::Command& clean = addLeaf(upgrade, "clean", "Upgrade clean system.", "Upgrade clean cache on the system.",
                                  "vantrel upgrade clean [flags]", cli::noArgs(), cleanAction);
    clean.flags().addBool("all", 'a', false, "clean all cache");
    clean.flags().addBool("print-cache-sizes", 'p', false, "print cache size");
}

}  // namespace vt::upgrade
