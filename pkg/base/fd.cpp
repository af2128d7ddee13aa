#include "pkg/base/fd.h"

#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>

#include "pkg/base/format.h"

namespace vt {

Result<void> UniqueFd::close(std::string_view what) {
    int fd = release();
    if (fd < 0) return {};
    if (::close(fd) != 0 && errno != EINTR) return sysErr("close", what);
    return {};
}

namespace {

// The error of a failed open of `path` (relative to `dirfd`) with `flags`. A link at the name
// that O_NOFOLLOW refuses gives "open /var/lib/vantrel/lock: is a symbolic link, refused".
// O_NOFOLLOW refuses it with ELOOP (ENOTDIR with O_DIRECTORY), whose texts speak of loops and
// directories; ELOOP is also a real loop on the way to the name: only a link at the name itself
// is what the refusal is about: a loop on the way fails the look at the name too, while a name
// that the look finds was a link when the open met it, whatever the look finds there now (a link
// exchanged with the entry in between). ENOTDIR is a link or another kind of file: the look
// decides, and `exchanged` is set where it finds a directory, which the open may try again.
Error openError(int dirfd, const std::string& path, int flags, int code, const std::string* shown = nullptr,
                bool* exchanged = nullptr) {
    const std::string& named = shown ? *shown : path;
    bool refusal = code == ELOOP || (code == ENOTDIR && (flags & O_DIRECTORY));
    struct stat st {};
    if (refusal && (flags & O_NOFOLLOW) && ::fstatat(dirfd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (code == ELOOP || S_ISLNK(st.st_mode))
            return Error::withPayload(sprintf("open %s: is a symbolic link, refused", named), Errno{code});
        if (exchanged) *exchanged = S_ISDIR(st.st_mode);
    }
    return sysError("open", named, code);
}

// The open, tried again (64 times at most) where the name was exchanged with a link between
// the open and the look at it, so that what an open met decides its error, not the moment after.
Result<UniqueFd> openRetried(int dirfd, const std::string& path, int flags, mode_t mode, const std::string* shown) {
    for (int again = 64;; --again) {
        int fd = ::openat(dirfd, path.c_str(), flags | O_CLOEXEC, mode);
        if (fd >= 0) return UniqueFd(fd);
        bool exchanged = false;
        Error e = openError(dirfd, path, flags, errno, shown, &exchanged);
        if (exchanged && again > 0) continue;
        return Unexpected(std::move(e));
    }
}

}  // namespace

Result<UniqueFd> openFd(const std::string& path, int flags, mode_t mode) {
    return openRetried(AT_FDCWD, path, flags, mode, nullptr);
}

Result<UniqueFd> openAtFd(int dirfd, const std::string& path, int flags, mode_t mode) {
    return openRetried(dirfd, path, flags, mode, nullptr);
}

Result<UniqueFd> openAtShown(int dirfd, const std::string& path, const std::string& shown, int flags, mode_t mode) {
    return openRetried(dirfd, path, flags, mode, &shown);
}

Result<std::string> readAllFd(int fd, std::string_view what) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysErr("read", what);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

Result<void> writeAll(int fd, std::string_view data, std::string_view what) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysErr("write", what);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

namespace {
// RLIM_INFINITY until raiseOpenFileLimit ran: the child then needs nothing back.
rlim_t gStartSoft = RLIM_INFINITY;
bool gRaised = false;
}  // namespace

Result<void> raiseOpenFileLimit() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return sysErr0("getrlimit");
    if (!gRaised) gStartSoft = lim.rlim_cur;
    gRaised = true;
    if (lim.rlim_cur == lim.rlim_max) return {};
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return sysErr0("setrlimit");
    return {};
}

rlim_t startOpenFileLimit() { return gRaised ? gStartSoft : openFileLimit(); }

rlim_t openFileLimit() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
    return lim.rlim_cur;
}

Result<UniqueFd> openBeneath(int dirfd, const std::string& path, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
        if (fd >= 0) return UniqueFd(static_cast<int>(fd));
        if (errno == EINTR || errno == EAGAIN) continue;  // EAGAIN: a rename raced the lookup
        // No link is followed anywhere: a link at the name is refused as O_NOFOLLOW refuses it.
        return Unexpected(openError(dirfd, path, flags | O_NOFOLLOW, errno));
    }
}

Result<std::string> readRegularFd(int fd, std::string_view what, size_t cap) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return sysErr("stat", what);
    // A directory fails as its read(2) would.
    if (S_ISDIR(st.st_mode)) return sysErr("read", what, EISDIR);
    if (!S_ISREG(st.st_mode)) return errorf("read %s: not a regular file", what);
    if (static_cast<uint64_t>(st.st_size) > cap) return errorf("read %s: file is larger than %d bytes", what, cap);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysErr("read", what);
        }
        if (n == 0) break;
        // Files of /proc report size 0; the cap holds for what is read, too.
        if (out.size() + static_cast<size_t>(n) > cap) return errorf("read %s: file is larger than %d bytes", what, cap);
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

Result<std::string> readRegularFile(const std::string& path, size_t cap, FollowLinks follow) {
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (follow == FollowLinks::No ? O_NOFOLLOW : 0);
    UniqueFd fd = TRY(openFd(path, flags));
    return readRegularFd(fd.get(), path, cap);
}

}  // namespace vt
