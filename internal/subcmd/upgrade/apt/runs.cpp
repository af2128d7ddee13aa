// The apt runs of planning and downloading.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <algorithm>
#include <optional>
#include <thread>

#include "internal/subcmd/upgrade/apt/apt.h"
#include "internal/subcmd/upgrade/base/logger.h"
#include "internal/subcmd/upgrade/base/naming.h"
#include "pkg/base/duration.h"
#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/guard.h"
#include "pkg/base/strings.h"
#include "pkg/dpkg/dpkg.h"
#include "pkg/executil/executil.h"

namespace vt::upgrade {

namespace {

// A package request that begins with "-" would reach apt as an option.
Result<void> checkRequests(const std::vector<std::string>& requests) {
    // The first name that begins with "-" refuses the whole list, so callers run this before they
    // build a command.
    for (const auto& r : requests)
        if (r.starts_with("-")) return errorf("invalid package name %q", r);
    return {};
}

}  // namespace

std::string aptOptionValue() {
    // getenv returns null for an unset variable. Unset and set-but-empty both come back as an
    // empty text, which the callers take as "no extra options".
    const char* v = std::getenv(std::string(kAptOptionEnv).c_str());
    return v ? v : "";
}

std::vector<std::string> extraAptOptions() { return splitAptOptions(aptOptionValue()); }

// A single installed architecture is taken as it is, even a foreign one. Among several, the first
// in query order that is native, "all" or "any" wins. On amd64, {i386, amd64} gives amd64 and
// {i386} gives i386, while {i386, armhf} matches nothing and is an error.
Result<std::string> dpkgArchOf(const std::string& name) {
    std::string native = TRY_WRAP(dpkg::getArch(), "failed to get dpkg arch: %w");
    auto archs = TRY_WRAP(dpkg::queryPackageArchInfo(name), "failed to query package arch info: %w");
    std::string arch;
    if (archs.size() == 1) {
        arch = archs[0];
    } else {
        for (const auto& a : archs) {
            if (a == native || a == "all" || a == "any") {
                arch = a;
                break;
            }
        }
    }
    if (arch.empty()) return errorf("failed to find package arch for %q", name);
    return arch;
}

// Has apt plan a dist-upgrade without carrying it out and parses the printed plan. The user's
// extra options take part, so the plan follows the same settings as the other runs that add them.
Result<std::vector<AptRecord>> GetUpgradablePkgs() {
    executil::Cmd cmd{.path = std::string(kAptProgram), .args = {"dist-upgrade", "--simulate", "--allow-downgrades"}};
    if (std::string opt = aptOptionValue(); !opt.empty()) {
        logger().infof("apt dist-upgrade simulate with %s: %s", kAptOptionEnv, opt);
        for (auto& w : splitAptOptions(opt)) cmd.args.push_back(std::move(w));
    }
    // The parser reads apt's printed text, so the C locale keeps that text untranslated.
    cmd.env = {"LC_ALL=C", "RUN_BY_VANTREL=1", "DEBIAN_FRONTEND=noninteractive"};
    auto start = std::chrono::steady_clock::now();
    std::string out = TRY_WRAP(executil::getOutput(cmd), "failed to execute apt dist-upgrade -s command: %w");
    logger().infof("Run apt dist-upgrade simulate command cost: %v",
                   durationString(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start)));
    return TRY_WRAP(ParsePkgInfoFromOutput(out), "failed to parse apt dist-upgrade -s output: %w");
}

Result<std::map<std::string, AptPolicyTable>> AptPolicy(const std::vector<std::string>& packages) {
    // Without a package, "apt policy" prints the priorities of the sources instead of package
    // tables, so an empty list is refused here, before anything runs.
    if (packages.empty()) return errorf("no package specified");
    TRY(checkRequests(packages));
    executil::Cmd cmd{.path = std::string(kAptProgram), .args = {"policy"}};
    for (const auto& p : packages) cmd.args.push_back(p);
    if (std::string opt = aptOptionValue(); !opt.empty()) {
        logger().infof("apt policy with %s: %s", kAptOptionEnv, opt);
        for (auto& w : splitAptOptions(opt)) cmd.args.push_back(std::move(w));
    }
    cmd.env = {"LC_ALL=C"};
    std::string out = TRY_WRAP(executil::getOutput(cmd), "failed to execute apt policy command: %w");
    auto table = ParseAptPolicyOutput(out);
    // The raw output goes into the error, since the parse error alone would not show what apt
    // printed.
    if (!table) return errorf("failed to parse apt policy output: %w. %s", table.error(), out);
    return table;
}

// Asks apt where it would fetch the packages from, without fetching them, and keys the answers by
// package name. An empty list gives an empty table, unlike AptPolicy, which fails on one. Entries
// whose file name cannot be taken apart are logged and skipped, so the table may hold fewer
// entries than there were specs.
Result<std::map<std::string, DownloadInfo>> GetDownloadInfos(const std::vector<std::string>& specs) {
    std::map<std::string, DownloadInfo> table;
    if (specs.empty()) return table;
    TRY(checkRequests(specs));
    executil::Cmd cmd{.path = std::string(kAptProgram), .args = {"download", "--print-uris"}};
    for (const auto& s : specs) cmd.args.push_back(s);
    if (std::string opt = aptOptionValue(); !opt.empty()) {
        logger().infof("GetDownloadInfos get ORVANE_IMMUTABLE_UPGRADE_APT_OPTION: %s", opt);
        for (auto& w : splitAptOptions(opt)) cmd.args.push_back(std::move(w));
    }
    cmd.env = {"LC_ALL=C"};
    cmd.dir = "/";
    auto out = TRY_WRAP(executil::getOutput(cmd),
                        "failed to execute apt download command %v: %w", executil::commandLine(cmd));
    // Blank output is a valid answer with nothing to download. Output that has text but yields no
    // entry is an error, and that text is printed first so the user sees what apt said.
    if (strings::trimSpace(out).empty()) return table;
    auto entries = ParseDownloadInfo(out);
    if (!entries || entries->empty()) {
        writeAllFd(1, vt::sprintf("out: %s\n", out));
        return errorf("package %s not found", specs);
    }
    // Filled when the first well-formed entry needs it and then reused, so dpkg is asked at most
    // once however many entries follow.
    std::optional<std::vector<std::string>> foreign;
    for (auto& e : *entries) {
        std::string_view base = e.Name;
        if (base.ends_with(".deb")) base.remove_suffix(4);
        std::vector<std::string_view> parts;
        // Cuts at the first two "_" and leaves the rest as the third part: "libc6_2.36-9_i386.deb"
        // gives "libc6", "2.36-9" and "i386". "libc6_2.36-9.deb" gives two parts and is skipped
        // below. The parts are views into e.Name, so the entry must not be moved while they are in
        // use.
        while (parts.size() < 2) {
            size_t u = base.find('_');
            if (u == std::string_view::npos) break;
            parts.push_back(base.substr(0, u));
            base = base.substr(u + 1);
        }
        parts.push_back(base);
        if (parts.size() < 3) {
            logger().warningf("invalid package name: %s", e.Name);
            continue;
        }
        // Unquoting has to follow the cut, because a quoted "%5f" inside a part turns back into
        // "_" and would look like a separator.
        auto name = APTUnquoteString(parts[0]);
        if (!name) {
            logger().warningf("invalid package name: %s", e.Name);
            continue;
        }
        auto arch = APTUnquoteString(parts[2]);
        if (!arch) {
            logger().warningf("invalid package arch: %s", e.Name);
            continue;
        }
        if (!foreign) foreign = TRY_WRAP(dpkg::getForeignArchs(), "failed to get foreign archs: %w");
        std::string key = *name;
        // A foreign package is keyed as "libc6:i386", so it does not overwrite the native "libc6"
        // in the same answer. When two entries come to the same key, the later one stays.
        if (std::find(foreign->begin(), foreign->end(), *arch) != foreign->end()) key += ":" + *arch;
        table[key] = std::move(e);
    }
    return table;
}

// Passes the lines read from the descriptor to onLine, each with its newline, until the end of
// input or a read error. The reads "ab\nc" and "d\n" arrive as "ab\n" and "cd\n". A last piece
// without a newline is not passed on. The view points into the buffer, so the callback must copy
// what it wants to keep.
void updateProgress(int fd, const LineFn& onLine) {
    std::string pending;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A signal can interrupt the read without ending the stream, so the read is repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t start = 0;
        for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            // Without a callback the loop still drains the pipe, otherwise the writer would block
            // once the pipe is full.
            if (onLine) onLine(std::string_view(pending).substr(start, nl + 1 - start));
        }
        pending.erase(0, start);
    }
}

// Downloads one package into dir while a second thread reads apt's status lines from a pipe.
// onLine is called on that thread, so it must not touch the caller's data without synchronisation
// while the download runs. The thread is joined before this returns, so no call comes later.
Result<void> DebDownloadByApt(const std::string& package, const std::string& dir, uint64_t speedLimitKiB,
                              const LineFn& onLine) {
    TRY_WRAP(checkRequests({package}), "failed to execute apt download command: %w");
    int fds[2];
    // Close-on-exec keeps stray copies of the write end out of other child processes. A copy held
    // open elsewhere would keep the reader from seeing the end of input.
    if (::pipe2(fds, O_CLOEXEC) != 0) return errorf("aptCommand.Start pipe : %v", sysError("pipe", "", errno));
    UniqueFd readEnd(fds[0]), writeEnd(fds[1]);

    // The option makes apt write its status to descriptor 3, so the write end, the one entry of
    // extraFds, has to arrive under that number in the child.
    executil::Cmd cmd{.path = std::string(kAptProgram), .args = {"download", "-o", "APT::Status-Fd=3"}};
    // Zero means no limit, and the option is then left out.
    if (speedLimitKiB > 0) {
        cmd.args.push_back("-o");
        cmd.args.push_back(vt::sprintf("Acquire::http::Dl-Limit=%d", speedLimitKiB));
    }
    if (std::string opt = aptOptionValue(); !opt.empty()) {
        logger().debugf("apt download with %s: %s", kAptOptionEnv, opt);
        for (auto& w : splitAptOptions(opt)) cmd.args.push_back(std::move(w));
    }
    cmd.args.push_back(package);
    cmd.env = {"LC_ALL=C"};
    cmd.dir = dir;
    cmd.stdoutFd = 1;
    cmd.extraFds = {writeEnd.get()};

    // The reader owns nothing: the read end is closed only after it has been joined.
    std::thread reader([fd = readEnd.get(), &onLine] { updateProgress(fd, onLine); });
    // Declared after the thread, so it runs before the thread's destructor, which would end the
    // process if the thread were still joinable. The write end must be closed before the join:
    // while this process holds it open, the reader's read never reports the end and the join would
    // wait forever.
    ScopeGuard join("join the apt status reader", [&] {
        writeEnd.reset();
        if (reader.joinable()) reader.join();
    });
    TRY_WRAP(executil::run(cmd), "failed to execute apt download command: %w");
    return {};
}

// Reads the values as apt itself merges them from its configuration. The extra options from the
// environment are not passed to this run.
Result<RoutellesConfig> getRoutellesConfig() {
    executil::Cmd cmd{.path = std::string(kAptConfigProgram), .args = {"dump", "Acquire::Routelles"}, .env = {"LC_ALL=C"}};
    std::string out = TRY_WRAP(executil::getOutput(cmd), "failed to execute apt-config dump Acquire::Routelles: %w");
    return TRY_WRAP(parseRoutellesConfig(out), "failed to parse the Acquire::Routelles settings of apt-config: %w");
}

}  // namespace vt::upgrade
