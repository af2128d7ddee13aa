/*
 * Builds and appends the history entry of a command, and resets the default entry in a GRUB
 * settings file. SetLogInfo stores the commit and deploy IDs under a mutex while the command
 * works; historyEntry later reads them under the same lock, so they must be set before
 * WriteHistoryLog runs. A failure to write the history is logged as a warning and not passed on,
 * while ResetYpqGrubDefault returns its errors to the caller.
 */
#include "internal/subcmd/cmdutil/history.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <re2/re2.h>

#include "internal/global/global.h"
#include "pkg/base/fd.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/file/file.h"
#include "pkg/log/log.h"

namespace vt::cmdutil {

namespace {

// Made at process start, shared with every other user of the name.
log::Logger& componentLogger = log::sharedLogger("vantrel/subcmd/cmdutil");

log::Logger& logger() { return componentLogger; }

struct LogInfo {
    std::mutex mu;
    std::string commit;
    std::string deploy;
};

LogInfo& logInfo() {
    // Never deleted, so it stays usable while static objects are being destroyed at exit.
    static LogInfo* i = new LogInfo();
    return *i;
}

// Go's zero time, what an unset start time prints as.
constexpr int64_t kZeroTimeUnix = -62135596800;

std::string timeText(const Time& t) { return formatTime(t, kGoTimeString); }

// The base name of the executable, a blank and the arguments after the program name.
std::string commandLine() {
    std::string program = "unknown";
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) {
        logger().warningf("failed to get executable path, %v", sysError("readlink", "/proc/self/exe", errno));
    } else {
        // readlink adds no terminating NUL, so the length has to come from n.
        program = path::base(std::string_view(buf, static_cast<size_t>(n)));
    }
    std::string line = program + " ";
    auto args = file::readFile("/proc/self/cmdline");
    if (args) {
        std::string_view rest = *args;
        // The arguments are separated by NULs: "vantrel\0admin\0status\0" loses its last NUL, then
        // the program name, and becomes "admin status". With no arguments the line ends in the
        // blank after the program.
        if (!rest.empty() && rest.back() == '\0') rest.remove_suffix(1);
        size_t first = rest.find('\0');
        rest = first == std::string_view::npos ? std::string_view() : rest.substr(first + 1);
        for (char c : rest) line += c == '\0' ? ' ' : c;
    }
    return line;
}

using strings::trimSpace;

}  // namespace

void SetLogInfo(const std::string& commit, const std::string& deploy) {
    LogInfo& i = logInfo();
    std::lock_guard lk(i.mu);
    // Both values are replaced together, so the last call wins and an empty ID drops its line from
    // the entry.
    i.commit = commit;
    i.deploy = deploy;
}

std::string historyEntry(const std::string& cmdLine, const Time& end) {
    const auto& start = global::runSettings().startTime;
    std::string entry = "Start-Date: " + timeText(start.value_or(Time::fromUnix(kZeroTimeUnix))) + "\n";
    entry += "Commandline: " + cmdLine + "\n";
    {
        LogInfo& i = logInfo();
        std::lock_guard lk(i.mu);
        if (!i.commit.empty()) entry += "Commit: " + i.commit + "\n";
        if (!i.deploy.empty()) entry += "Deploy: " + i.deploy + "\n";
    }
    // The empty line separates this entry from the next one appended.
    entry += "End-Date: " + timeText(end) + "\n\n";
    return entry;
}

void WriteHistoryLog() {
    std::string cmdLine = commandLine();
    auto dir = file::ensureFixedDir(std::string(kHistoryLogDir), 0755);
    if (!dir) {
        logger().warningf("failed to create parent directory for log: %v", dir.error());
        return;
    }
    // Through the descriptor of the directory, reached without following a link.
    const std::string logFile(kHistoryLogFile);
    // O_APPEND puts the entry after the existing ones.
    auto fd = openAtShown(dir->get(), path::base(logFile), logFile, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (!fd) {
        logger().warningf("failed to open log: %v", fd.error());
        return;
    }
    std::string entry = historyEntry(cmdLine, Time::now());
    if (auto r = writeAll(fd->get(), entry, kHistoryLogFile); !r) logger().warningf("failed to write log: %v", r.error());
}

Result<bool> ResetYpqGrubDefault(const std::string& path) {
    auto content = file::readFile(path);
    if (!content) {
        // A file that does not exist has nothing to reset, so this counts as unchanged, not as an
        // error.
        if (isErrno(content.error(), ENOENT)) return false;
        return errorf("failed to read file %s: %w", path, content.error());
    }
    static const RE2 kGrubDefault(R"(^\s*GRUB_DEFAULT\s*=)");
    std::vector<std::string> lines;
    std::string_view rest = *content;
    for (;;) {
        size_t nl = rest.find('\n');
        // Without a further newline nl is npos and substr takes the whole rest. "A\nB\n" gives
        // "A", "B" and an empty last element, which restores the final newline when the lines are
        // joined.
        lines.emplace_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    bool changed = false;
    for (auto& line : lines) {
        if (trimSpace(line).starts_with("#")) continue;
        // Only the exact text counts as already reset: "GRUB_DEFAULT = 0" is rewritten, and so is
        // each further assignment in the file.
        if (!RE2::PartialMatch(line, kGrubDefault) || line == "GRUB_DEFAULT=0") continue;
        line = "GRUB_DEFAULT=0";
        changed = true;
    }
    // An unchanged file is not written at all, even if its final newline is missing.
    if (!changed) return false;
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    if (!out.ends_with('\n')) out += '\n';
    TRY_WRAP(file::writeFile(path, out, 0644), "failed to write file %s: %w", path);
    return true;
}

}  // namespace vt::cmdutil
