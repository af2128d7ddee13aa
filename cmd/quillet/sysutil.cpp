/*
 * Wraps the system calls the commands rely on: reading lines, finding and running programs, and
 * creating, opening, listing, removing and replacing files. Failures come back as error values,
 * many with the errno or exit status attached, so callers can test the cause without parsing text.
 * Running a program goes from the PATH lookup through spawn and reading to the wait, in that
 * order. Replacing a file builds on the directory and random-number helpers and ends in a rename,
 * so the target is never seen half written.
 */
#include "cmd/quillet/sysutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pkg/base/dir.h"
#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"

extern char** environ;

namespace vt::quillet {

LineScanner::LineScanner(int fd, std::string name, size_t maxLine)
    : fd_(fd), name_(std::move(name)), maxLine_(maxLine) {}

// Drops the consumed bytes before reading, which shifts the remaining text to offset 0; next has
// to correct its own offset afterwards. End of input is a success that only sets eof_, as an
// unterminated line may still be waiting in the buffer.
bool LineScanner::fill() {
    if (start_ > 0) {
        buf_.erase(0, start_);
        start_ = 0;
    }
    char chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            err_ = sysError("read", name_, errno);
            return false;
        }
        if (n == 0) {
            eof_ = true;
            return true;
        }
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
    }
}

// Hands out one line without its line feed and one carriage return before it. False means either
// the end or an error, and an error is kept, so later calls fail too.
bool LineScanner::next(std::string& line) {
    if (!err_.empty()) return false;
    // Marks how far the buffer has been searched, so a long line arriving in many chunks is not
    // scanned from its start each time.
    size_t searched = start_;
    for (;;) {
        size_t nl = buf_.find('\n', searched);
        // With maxLine_ 8, seven bytes and a line feed pass, while eight bytes fail below even if
        // the input ends there, since the length is tested before eof_.
        if (nl != std::string::npos && nl - start_ < maxLine_) {
            size_t len = nl - start_;
            if (len > 0 && buf_[nl - 1] == '\r') --len;
            line.assign(buf_, start_, len);
            start_ = nl + 1;
            return true;
        }
        // A line with its line feed must fit into the largest buffer.
        if (buf_.size() - start_ >= maxLine_) {
            err_ = Error("bufio.Scanner: token too long");
            return false;
        }
        if (eof_) {
            if (buf_.size() == start_) return false;
            size_t len = buf_.size() - start_;
            if (buf_.back() == '\r') --len;
            line.assign(buf_, start_, len);
            start_ = buf_.size();
            return true;
        }
        searched = buf_.size();
        size_t before = start_;
        if (!fill()) return false;
        // fill moved the text down by the old start_. With start_ 10 and 25 bytes buffered, the
        // search resumes at 15, the first new byte.
        searched -= before;
    }
}

// The code travels as a payload beside the text, so it survives for callers that treat one cause
// differently.
Error errnoError(int code) { return Error::withPayload(errnoText(code), Errno{code}); }

namespace {

// Whether the path is an executable regular file, as the lookup defines it.
Result<void> findExecutable(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return sysErr("stat", file);
    // Directories are turned away first because their execute bit means search permission and
    // would pass the next test.
    if (S_ISDIR(st.st_mode)) return Unexpected(errnoError(EISDIR));
    // Asks with the effective user and group, which exec goes by. Where the call is unsupported or
    // not permitted, any execute bit in the mode is enough.
    if (::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) != 0) {
        if (errno != ENOSYS && errno != EPERM) return Unexpected(errnoError(errno));
        if ((st.st_mode & 0111) == 0) return Unexpected(errnoError(EACCES));
    }
    return {};
}

Unexpected execError(const std::string& file, const Error& cause) {
    return Unexpected(Error::wrap(sprintf("exec: %s: %s", quote(file), cause.text()), cause));
}

}  // namespace

Result<std::string> lookPath(const std::string& file) {
    // A name with a slash is a path already and skips PATH.
    if (file.find('/') != std::string::npos) {
        auto r = findExecutable(file);
        if (!r) return execError(file, r.error());
        return file;
    }
    const char* env = std::getenv("PATH");
    std::string list = env ? env : "";
    size_t pos = 0;
    for (;;) {
        size_t colon = list.find(':', pos);
        std::string dir = list.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
        // An empty entry means the current directory: "/a::/b" is searched as "/a", "." and "/b".
        // An unset PATH behaves as a single empty entry. A match in "." ends the search with an
        // error, even if "/b" has the program as well.
        if (dir.empty()) dir = ".";
        std::string candidate = path::join(dir, file);
        if (findExecutable(candidate)) {
            // A program found through a relative PATH entry depends on the working directory.
            if (!path::isAbs(candidate))
                return execError(file, Error("cannot run executable found relative to current directory"));
            return candidate;
        }
        if (colon == std::string::npos) break;
        pos = colon + 1;
    }
    return execError(file, Error("executable file not found in $PATH"));
}

std::string exitStateText(int status) {
    if (WIFEXITED(status)) return sprintf("exit status %d", WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        std::string name = strsignal(WTERMSIG(status));
        // Lowers the first letter, so "Killed" is reported as "signal: killed".
        if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
        return "signal: " + name;
    }
    return sprintf("exit status %d", status);
}

namespace {

// Standard input and error are /dev/null, so the child can neither wait for typing nor print.
// Output is collected only on request, and any ending other than exit status 0 is an error.
Result<std::string> runProgram(const std::vector<std::string>& argv, bool captureOut) {
    if (argv.empty()) return errorf("no program to run");
    std::string prog = TRY(lookPath(argv[0]));

    int fds[2] = {-1, -1};
    if (captureOut && ::pipe2(fds, O_CLOEXEC) != 0) return sysErr0("pipe");
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    ScopeGuard freeActions([&] { posix_spawn_file_actions_destroy(&actions); });
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (captureOut) {
        // The copy on descriptor 1 loses the close-on-exec flag, while both original pipe ends
        // close at exec.
        posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns the error code instead of setting errno. The child inherits this
    // environment and sees argv[0] as typed, not the path found.
    int rc = ::posix_spawn(&pid, prog.c_str(), &actions, nullptr, args.data(), environ);
    if (rc != 0) return sysErr("fork/exec", prog, rc);
    // The parent's write end must close before the read, or the read would never reach the end of
    // the output.
    writeEnd.reset();

    Result<std::string> readResult = std::string();
    // Reading comes before waiting: a child that fills the pipe blocks until someone reads and
    // would never exit. A read error is held back until the child is reaped, and a failed exit
    // takes precedence over it.
    if (captureOut) readResult = readAllFd(readEnd.get(), "stdout");

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return sysErr0("wait");
    }
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        // A child ended by a signal has no exit code and is reported as -1.
        return typedError(exitStateText(status), ExitStatus{WIFEXITED(status) ? WEXITSTATUS(status) : -1});
    }
    if (!readResult) return Unexpected(readResult.error());
    return std::move(*readResult);
}

}  // namespace

Result<std::string> runOutput(const std::vector<std::string>& argv) { return runProgram(argv, true); }

Result<void> runQuiet(const std::vector<std::string>& argv) {
    TRY(runProgram(argv, false));
    return {};
}

uint32_t randomNumber() {
    uint32_t v = 0;
    if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
        // Repeats are tolerable for replaceFile, which tries another name when one is taken.
        v = static_cast<uint32_t>(::getpid()) * 2654435761u ^ static_cast<uint32_t>(::time(nullptr));
    }
    return v;
}

Result<void> mkdirAll(const std::string& dir, mode_t mode) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return sysErr("mkdir", dir, ENOTDIR);
    }
    std::string parent = path::dir(dir);
    // Recursion stops at the nearest existing ancestor. With only /a present, /a/b/c first creates
    // /a/b and then itself. Existing directories keep their mode.
    if (parent != dir) TRY(mkdirAll(parent, mode));
    if (::mkdir(dir.c_str(), mode) != 0) {
        int e = errno;
        // Another process may have created the directory since the stat above; that counts as
        // success.
        if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return sysErr("mkdir", dir, e);
    }
    return {};
}

Result<void> removePath(const std::string& p) {
    if (::unlink(p.c_str()) == 0) return {};
    int e = errno;
    if (::rmdir(p.c_str()) == 0) return {};
    // ENOTDIR from rmdir only says the path is no directory, so the unlink error is the useful
    // one. For a directory with entries, rmdir's own error is reported instead.
    if (errno != ENOTDIR) e = errno;
    return sysErr("remove", p, e);
}

Result<UniqueFd> openTextFile(const std::string& p, FollowLinks follow, size_t cap) {
    // O_NONBLOCK stops a FIFO from blocking the open before the type check can reject it. The
    // checks use the open descriptor, so they concern the very file the caller will read.
    int flags = O_RDONLY | O_NONBLOCK | (follow == FollowLinks::No ? O_NOFOLLOW : 0);
    UniqueFd fd = TRY(openFd(p, flags));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return sysErr("stat", p);
    if (S_ISDIR(st.st_mode)) return sysErr("read", p, EISDIR);
    if (!S_ISREG(st.st_mode)) return errorf("read %s: not a regular file", p);
    if (static_cast<uint64_t>(st.st_size) > cap) return errorf("read %s: file is larger than %d bytes", p, cap);
    return fd;
}

bool fileExists(const std::string& p) {
    struct stat st {};
    // Follows links, so a dangling link counts as absent, as does a path that cannot be examined.
    return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::vector<DirEntry>> readDirSorted(const std::string& dir) {
    DirStream d = TRY(DirStream::open(dir));
    std::vector<DirEntry> out;
    while (const dirent* e = TRY(d.next())) {
        std::string name = e->d_name;
        bool isDir = e->d_type == DT_DIR;
        // Some file systems leave the type unknown. The lookup does not follow links, so a link to
        // a directory is no directory here, just as when d_type reports it; a failed lookup also
        // gives false.
        if (e->d_type == DT_UNKNOWN) {
            struct stat st {};
            isDir = ::fstatat(d.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        out.push_back({std::move(name), isDir});
    }
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
}

Result<void> replaceFile(const AtomicWrite& w) {
    const std::string& pre = w.errPrefix;
    TRY_WRAP(mkdirAll(w.dir, 0755), "%smkdir %s: %w", pre, w.dir);

    std::string tmp;
    UniqueFd fd;
    for (int attempt = 0;; ++attempt) {
        // The temporary file lives in w.dir because rename cannot cross file systems, so the
        // target must be on the same one.
        tmp = path::join(w.dir, w.tempPrefix + std::to_string(randomNumber()) + w.tempSuffix);
        // O_EXCL makes the name ours alone, and mode 0600 keeps others out until the text is
        // complete.
        int raw = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (raw >= 0) {
            fd.reset(raw);
            break;
        }
        int e = errno;
        if (e == EEXIST && attempt < 10000) continue;
        Error cause = sysError("createtemp", path::join(w.dir, w.tempPrefix + "*" + w.tempSuffix), e);
        return errorf("%stempfile: %w", pre, cause);
    }
    ScopeGuard removeTmp([&] { ::unlink(tmp.c_str()); });

    TRY_WRAP(writeAll(fd.get(), w.text, tmp), "%swrite tempfile: %w", pre);
    // Closing can report a late write error, so it is checked before the target is touched.
    TRY_WRAP(fd.close(tmp), "%sclose tempfile: %w", pre);
    // chmod ignores the umask, so the file gets exactly the requested mode.
    if (::chmod(tmp.c_str(), w.mode) != 0) return errorf("%schmod tempfile: %w", pre, sysError("chmod", tmp, errno));
    if (::rename(tmp.c_str(), w.target.c_str()) != 0) {
        Error cause = sysError("rename " + tmp, w.target, errno);
        return errorf("%srename to %s: %w", pre, w.target, cause);
    }
    // After the rename the temporary name is no longer ours to delete.
    removeTmp.dismiss();
    return {};
}

}  // namespace vt::quillet
