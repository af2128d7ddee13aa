#include "pkg/base/fd.h"

#include <cerrno>

namespace vt {

Result<void> UniqueFd::close(std::string_view what) {
    int fd = release();
    if (fd < 0) return {};
    if (::close(fd) != 0 && errno != EINTR) return sysErr("close", what);
    return {};
}

Result<UniqueFd> openFd(const std::string& path, int flags, mode_t mode) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return sysErr("open", path);
    return UniqueFd(fd);
}

Result<UniqueFd> openAtFd(int dirfd, const std::string& path, int flags, mode_t mode) {
    int fd = ::openat(dirfd, path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return sysErr("open", path);
    return UniqueFd(fd);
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

}  // namespace vt
