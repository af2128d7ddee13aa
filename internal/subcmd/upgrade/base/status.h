// The status descriptor of an upgrade: the descriptor named by --status-fd, which receives the
// "dlstatus" progress lines and is handed to apt as its status descriptor during installation.
// Only a descriptor the process inherited (recorded at start, before the program opened
// anything) and that is still open qualifies: a closed number, or one that names one of the
// program's own files, gives no status file, and nothing is ever written to it.
//
//   StatusFile status = StatusFile::fromInherited(3);
//   TRY(WriteDownloadStatus(status, 1, 0, "", 42.5));   // "dlstatus:1:42.5000:\n"
#pragma once

#include <string_view>

#include "pkg/base/error.h"

namespace vt::upgrade {

class StatusFile {
public:
    StatusFile() = default;
    // The descriptor when it was inherited and is still open; else none.
    static StatusFile fromInherited(int fd);
    static StatusFile none() { return StatusFile(); }

    bool present() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // One write of the whole text.
    Result<void> write(std::string_view text) const;

private:
    explicit StatusFile(int fd) : fd_(fd) {}
    int fd_ = -1;  // not owned: the descriptor belongs to whoever passed it
};

// The line "dlstatus:%d:%.4f:%s\n"; without a status file nothing is written. The count is
// accepted and not used. Failure: "failed to write to status fd: %w".
Result<void> WriteDownloadStatus(const StatusFile& status, int index, int count, std::string_view message,
                                 double percentage);

}  // namespace vt::upgrade
