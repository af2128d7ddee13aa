#include "internal/subcmd/cmdutil/statusfd/statusfd.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <utility>

#include "internal/global/global.h"
#include "pkg/log/log.h"

namespace vt::cmdutil {

namespace {

log::Logger& logger = log::sharedLogger("vantrel/subcmd/cmdutil");

// write(2) with SIGPIPE held back for this thread, and a SIGPIPE that the write raised taken
// away again, so that a reader that went away gives EPIPE instead of ending the process.
ssize_t writeWithoutSigpipe(int fd, const char* data, size_t size) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    sigset_t pendingBefore;
    sigpending(&pendingBefore);
    bool wasPending = sigismember(&pendingBefore, SIGPIPE) == 1;
    ssize_t n = ::write(fd, data, size);
    int saved = errno;
    if (n < 0 && saved == EPIPE && !wasPending) {
        struct timespec zero{0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = saved;
    return n;
}

}  // namespace

StatusFile::StatusFile(StatusFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), name_(std::move(o.name_)), closed_(o.closed_) {}

StatusFile StatusFile::fromInherited(uint64_t fd, std::string name) {
    if (fd > static_cast<uint64_t>(INT_MAX)) return StatusFile();
    const int n = static_cast<int>(fd);
    // Recorded before the program opened anything: a number of the program's own files (a lock,
    // the syslog socket) never counts, whatever its close-on-exec flag says.
    if (!global::isInheritedFd(n)) {
        logger.debugf("Status descriptor %d was not passed in, no progress is written", fd);
        return StatusFile();
    }
    // Passed in, but closed since.
    if (::fcntl(n, F_GETFD) < 0) return StatusFile();
    return StatusFile(n, std::move(name));
}

Result<void> StatusFile::write(std::string_view text) const {
    if (fd_ < 0) return ok();
    std::lock_guard lk(mu_);
    if (closed_) return errorf("write %s: file already closed", name_);
    ssize_t n;
    do {
        n = writeWithoutSigpipe(fd_, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return sysErr("write", name_);
    if (static_cast<size_t>(n) != text.size()) return errorf("write %s: short write", name_);
    return ok();
}

Result<void> StatusFile::close() {
    std::lock_guard lk(mu_);
    if (closed_) return errorf("close %s: file already closed", name_);
    closed_ = true;
    if (fd_ >= 0 && ::close(fd_) != 0 && errno != EINTR) return sysErr("close", name_);
    return ok();
}

}  // namespace vt::cmdutil
