// The status descriptor a caller hands to a changing command (--status-fd): the deploy's and the
// snapshot commands' progress lines, the upgrade's "dlstatus" lines. Only a descriptor the
// process inherited makes one: a number the process did not inherit is a file of its own (a lock
// file, the log socket), which must never receive a line nor be closed here. A reader that went
// away is an error of the write, never the end of the process. fromInherited() is the one way
// every command takes its descriptor.
//
//   StatusFile status = StatusFile::fromInherited(3, "statusFd");   // none when not inherited
//   if (auto r = status.write("dlstatus:1:42.5000:\n"); !r) ...      // "write statusFd: broken pipe"
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vt::cmdutil {

class StatusFile {
public:
    // No status file: writes succeed and write nothing.
    StatusFile() = default;
    // The descriptor, not owned until close().
    StatusFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    StatusFile(const StatusFile&) = delete;
    StatusFile& operator=(const StatusFile&) = delete;
    // Before any write: the descriptor goes with it, the source is none afterwards.
    StatusFile(StatusFile&& o) noexcept;
    ~StatusFile() = default;

    // The descriptor numbered `fd` as the caller gave it, when the process inherited it and it
    // is still open; else none (a number that does not fit a descriptor too). A number that was
    // not passed in says so in the debug log.
    static StatusFile fromInherited(uint64_t fd, std::string name = "statusFd");

    bool present() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    // Writes the whole text in one call, with SIGPIPE held back for the calling thread.
    Result<void> write(std::string_view text) const;
    // Closes the descriptor (once); later writes fail.
    Result<void> close();

private:
    mutable std::mutex mu_;
    int fd_ = -1;
    std::string name_;
    bool closed_ = false;
};

}  // namespace vt::cmdutil
