// The few file and process helpers quillet needs. quillet links nothing of vantrel beyond the
// foundation, configuration, logging and command-line layers, so these live here.
//
//   LineScanner sc(fd.get(), path);
//   std::string line;
//   while (sc.next(line)) ...
//   if (!sc.error().empty()) ...          // a line over the limit, a read failure
//
//   std::string out = TRY(runOutput({"systemctl", "show", ...}));
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/fd.h"
#include "pkg/base/strings.h"

namespace vt::quillet {

// The longest line the unit and drop-in readers accept.
inline constexpr size_t kMaxLine = 1024 * 1024;

// Surrounding Unicode white space removed, as the registry and drop-in formats define it.
using strings::trimSpace;

// Reads a descriptor line by line: a line ends at a line feed, a carriage return before it is
// dropped, a last line without a line feed still counts. A line of `maxLine` bytes or more stops
// the reading with "bufio.Scanner: token too long"; a read failure stops it with that failure.
class LineScanner {
public:
    LineScanner(int fd, std::string name, size_t maxLine = kMaxLine);
    bool next(std::string& line);
    // Empty after a clean end.
    const Error& error() const { return err_; }

private:
    bool fill();

    int fd_;
    std::string name_;
    size_t maxLine_;
    std::string buf_;
    size_t start_ = 0;
    bool eof_ = false;
    Error err_;
};

// The largest file the line readers take (a unit file, a drop-in, a cgroup file).
inline constexpr size_t kMaxTextFile = size_t{16} << 20;

// Opens a file that a line reader reads to its end: it must be a regular file (a FIFO or a
// device would block or never end) of at most `cap` bytes. It is opened with O_NONBLOCK, and
// with O_NOFOLLOW unless links are allowed (unit files may be links, as systemd allows).
// Errors read "open <path>: ...", "read <path>: not a regular file" and
// "read <path>: file is larger than <cap> bytes".
Result<UniqueFd> openTextFile(const std::string& path, FollowLinks follow, size_t cap = kMaxTextFile);

// An error that is just the text of an errno, as a failed system call without an object reads.
Error errnoError(int code);

// Resolves a program name: a name with "/" is taken as a path, any other is searched in PATH.
// It must be an executable file. Errors read as `exec: "name": executable file not found in $PATH`.
Result<std::string> lookPath(const std::string& file);

// The exit state of a child as text: "exit status 2", "signal: killed".
std::string exitStateText(int waitStatus);

// Runs a program found on PATH with stdin from /dev/null and its standard error discarded, and
// gives its standard output. A start failure is returned as is, a non-zero exit as its state.
Result<std::string> runOutput(const std::vector<std::string>& argv);
// The same with standard output discarded too.
Result<void> runQuiet(const std::vector<std::string>& argv);

// A random number for temporary file names.
uint32_t randomNumber();

// mkdir -p with the mode for every directory made (the umask applies).
Result<void> mkdirAll(const std::string& dir, mode_t mode);

// Removes a file or an empty directory; the error reads "remove <path>: <cause>".
Result<void> removePath(const std::string& path);

// Whether the path can be examined (following symbolic links) and is not a directory.
bool fileExists(const std::string& path);

// The names in a directory, sorted in byte order, with whether each is a directory (not
// following symbolic links).
struct DirEntry {
    std::string name;
    bool isDir = false;
};
Result<std::vector<DirEntry>> readDirSorted(const std::string& dir);

// Replaces `target` through a temporary file in `dir` named prefix + random number + suffix,
// created 0600, written, closed, set to `mode` and renamed over the target. The temporary file
// never outlives the call. Each failing step is reported as `errPrefix` + "mkdir %s: %w",
// "tempfile: %w", "write tempfile: %w", "close tempfile: %w", "chmod tempfile: %w" or
// "rename to %s: %w".
struct AtomicWrite {
    std::string dir;
    std::string tempPrefix;
    std::string tempSuffix;
    std::string target;
    std::string text;
    mode_t mode = 0644;
    std::string errPrefix;
};
Result<void> replaceFile(const AtomicWrite& w);

}  // namespace vt::quillet
