#include "internal/subcmd/upgrade/base/status.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/global/global.h"
#include "pkg/base/format.h"

namespace vt::upgrade {

StatusFile StatusFile::fromInherited(int fd) {
    // Recorded before the program opened anything: a number of the program's own files (a lock,
    // the syslog socket) never counts, whatever its close-on-exec flag says.
    if (fd < 0 || !global::isInheritedFd(fd) || ::fcntl(fd, F_GETFD) < 0) return StatusFile();
    return StatusFile(fd);
}

Result<void> StatusFile::write(std::string_view text) const {
    if (fd_ < 0) return {};
    ssize_t n;
    do {
        n = ::write(fd_, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return sysErr("write", "statusFd");
    if (static_cast<size_t>(n) != text.size()) return errorf("write statusFd: short write");
    return {};
}

Result<void> WriteDownloadStatus(const StatusFile& status, int index, int, std::string_view message,
                                 double percentage) {
    if (!status.present()) return {};
    std::string line = vt::sprintf("%s:%d:%.4f:%s\n", "dlstatus", index, percentage, message);
    TRY_WRAP(status.write(line), "failed to write to status fd: %w");
    return {};
}

}  // namespace vt::upgrade
