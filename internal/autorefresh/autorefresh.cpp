/*
 * Publishes the calling process's ID at one fixed path and reads such an ID back. Writing builds a
 * complete file under a temporary name and renames it over the target, and a guard removes the
 * temporary file if a later step fails. Nothing here locks, so the last rename wins, and zero or
 * negative numbers are returned as they were read.
 */
#include "internal/autorefresh/autorefresh.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/paths/paths.h"
#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/guard.h"
#include "pkg/base/strconv.h"

namespace vt::autorefresh {

namespace {

Result<pid_t> readPIDFile(const std::string& path) {
    std::string text = TRY_WRAP(readRegularFile(path), "failed to read PID file: %w");
    int64_t pid = TRY_WRAP(parseLeadingInt(text), "failed to parse PID: %w");
    // Checked before narrowing: 4294967297 would otherwise turn into process 1 where pid_t has 32
    // bits.
    if (pid > INT_MAX || pid < INT_MIN) return errorf("failed to parse PID: %w", newError("value out of range"));
    return static_cast<pid_t>(pid);
}

}  // namespace

Result<pid_t> getAutoRefreshPID() { return readPIDFile(std::string(paths::kAutoRefreshPidFile)); }

Result<void> writeAutoRefreshPID() {
    const std::string target(paths::kAutoRefreshPidFile);
    const std::string tmp = target + sprintf(".tmp-%d", ::getpid());
    // A leftover of this same process ID (a crash) would make the exclusive create fail.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return sysErr("remove", tmp);
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return sysErr("open", tmp);
    bool placed = false;
    ScopeGuard drop([&] {
        if (!placed) ::unlink(tmp.c_str());
    });
    // The umask may have cut the mode given to open, for instance 077 leaves 0600, and other users
    // could not read the file.
    if (::fchmod(fd.get(), 0644) != 0) return sysErr("chmod", tmp);
    const std::string text = sprintf("%d", ::getpid());
    ssize_t n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) return sysErr("write", tmp);
    if (static_cast<size_t>(n) != text.size()) return errorf("write %s: short write", tmp);
    // The descriptor is released first so that UniqueFd does not close it again, and a close error
    // is still caught before the rename.
    if (::close(fd.release()) != 0) return sysErr("close", tmp);
    if (::rename(tmp.c_str(), target.c_str()) != 0) return sysErr("rename", tmp);
    placed = true;
    return ok();
}

Result<void> removeAutoRefreshPID() {
    const std::string target(paths::kAutoRefreshPidFile);
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) return sysErr("remove", target);
    return ok();
}

}  // namespace vt::autorefresh
