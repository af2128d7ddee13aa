// The owner of a file descriptor.
//
//   UniqueFd fd = TRY(openFd("/run/x.pid", O_RDONLY));   // O_CLOEXEC is added
#pragma once

#include <sys/resource.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"

namespace vt {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes and reports the error of close(2).
    Result<void> close(std::string_view what = "");

private:
    int fd_ = -1;
};

// open(2) with O_CLOEXEC; the error names the call and the path.
Result<UniqueFd> openFd(const std::string& path, int flags, mode_t mode = 0);
Result<UniqueFd> openAtFd(int dirfd, const std::string& path, int flags, mode_t mode = 0);
// The same, the error naming `shown` (the whole path of the entry) instead of `path`.
Result<UniqueFd> openAtShown(int dirfd, const std::string& path, const std::string& shown, int flags, mode_t mode = 0);

// Reads a whole descriptor from its current offset.
Result<std::string> readAllFd(int fd, std::string_view what = "");
// Writes the whole text.
Result<void> writeAll(int fd, std::string_view data, std::string_view what = "");

// Opens `path` beneath the directory `dirfd` without following any symbolic link on the way
// and without leaving it by "..": openat2(2) with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, so a
// link anywhere in the path fails with ELOOP and an escape with EXDEV. O_CLOEXEC is added.
Result<UniqueFd> openBeneath(int dirfd, const std::string& path, int flags, mode_t mode = 0);

// The descriptor limit. Directory walks on descriptors hold a few per level, so a deep tree
// needs many: the programs raise the soft limit to the hard one at start, and the runner gives
// every child the soft limit the process started with (some programs misbehave with a huge one).
//   int main() { (void)vt::raiseOpenFileLimit(); ... }
Result<void> raiseOpenFileLimit();
// The soft limit as the process started, before any raise.
rlim_t startOpenFileLimit();
// The soft limit now.
rlim_t openFileLimit();

// Whole-file reads of files that come from outside: the file must be a regular file (a FIFO, a
// device or a socket would block or never end) and at most `cap` bytes long. The file is
// opened with O_NONBLOCK, and with O_NOFOLLOW unless links are allowed.
inline constexpr size_t kReadCapDefault = size_t{16} << 20;
enum class FollowLinks { No, Yes };
Result<std::string> readRegularFile(const std::string& path, size_t cap = kReadCapDefault,
                                    FollowLinks follow = FollowLinks::No);
// The same for an open descriptor: fstat must show a regular file.
Result<std::string> readRegularFd(int fd, std::string_view what, size_t cap = kReadCapDefault);

}  // namespace vt
