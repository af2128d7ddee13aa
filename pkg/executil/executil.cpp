/*
 * Starts programs with fork and execve, sets up their descriptors, collects their output and
 * reports how they ended. prepare() turns a Cmd into a Launch, runCaptured() puts pipes into its
 * standard slots, spawn() forks, drain() reads the pipes to their end and waitPid() reaps the
 * child. start() goes from prepare() straight to spawn() and hands the pid to a Process, which
 * kills and reaps a child nobody waited for. With capture the order is fixed: the parent closes
 * its write ends, then drains, then waits.
 */
#include "pkg/executil/executil.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pkg/base/fd.h"
#include "pkg/base/format.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace vt::executil {

namespace {

// Limit for each half of a HeadTailBuffer: up to 32 KiB from the start of standard error and as
// much from its end are kept.
constexpr size_t kStderrLimit = 32 * 1024;
// Sizes the array the child keeps on its stack, where it must not allocate; spawn() refuses longer
// lists before it forks.
constexpr size_t kMaxChildFds = 64;

// The stage of the child's set-up that failed, sent with its errno over the status pipe.
enum class ChildStage : int { Fds = 1, Chdir = 2, Unshare = 3, Exec = 4 };

// Sent as raw bytes between two copies of the same process, so it must stay plain data without
// pointers.
struct ChildReport {
    int stage = 0;
    int err = 0;
};

// One execute bit of any class is enough; whether this user may run the file is only found out by
// execve.
bool isExecutable(const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The program as exec will run it: a name without "/" is searched in PATH.
Result<std::string> lookPath(const std::string& name) {
    // A name with a slash is not checked here; if the file is missing, spawn() reports the failed
    // exec.
    if (name.find('/') != std::string::npos) return name;
    const char* env = ::getenv("PATH");
    std::string pathVar = env ? env : "";
    size_t start = pathVar.empty() ? 1 : 0;  // an empty PATH names no directory at all
    // With "<=" a trailing colon still gives one last, empty element: for "/bin:" (size 5) the
    // second round starts at 5, finds an empty directory name and searches ".".
    while (start <= pathVar.size()) {
        size_t end = pathVar.find(':', start);
        if (end == std::string::npos) end = pathVar.size();
        std::string dir = pathVar.substr(start, end - start);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        if (isExecutable(candidate)) return candidate;
        start = end + 1;
    }
    return errorf("exec: %q: executable file not found in $PATH", name);
}

// An entry without "=" counts as its own name.
std::string envName(const std::string& entry) {
    size_t eq = entry.find('=');
    return eq == std::string::npos ? entry : entry.substr(0, eq);
}

// The inherited environment with the command's entries replacing those of the same name;
// every name appears once, the last assignment winning.
std::vector<std::string> buildEnv(const std::vector<std::string>& extra) {
    std::vector<std::string> all;
    for (char** e = environ; e && *e; ++e) all.emplace_back(*e);
    all.insert(all.end(), extra.begin(), extra.end());
    std::vector<std::string> out;
    std::vector<std::string> seen;
    // Going backwards meets the last assignment of a name first, and the command's entries stand
    // after the inherited ones. From A=1, B=2 and the extra A=3 this keeps A=3 and B=2, which the
    // final reverse turns into B=2, A=3.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        std::string name = envName(*it);
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
        seen.push_back(name);
        out.push_back(*it);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// Puts single blanks between the words and quotes nothing, so an argument that contains a blank
// looks like two.
std::string joinCommand(const std::string& program, const std::vector<std::string>& args) {
    std::string s = program;
    for (const auto& a : args) {
        s += ' ';
        s += a;
    }
    return s;
}

// Runs in the forked child. errno is saved before anything can change it, and _exit leaves the
// parent's exit handlers and stdio buffers alone. The parent goes by the report, not by the code
// 127.
[[noreturn]] void childFail(int reportFd, ChildStage stage) {
    ChildReport r{static_cast<int>(stage), errno};
    ssize_t n;
    do {
        n = ::write(reportFd, &r, sizeof r);
    } while (n < 0 && errno == EINTR);
    ::_exit(127);
}

// Everything the child needs, prepared before fork: after fork only system calls run.
struct Launch {
    std::string program;
    std::vector<std::string> argvStore;
    std::vector<std::string> envStore;
    // argv and envp point into the two stores and are filled by spawn(); the stores must not
    // change after that.
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::vector<int> sources;  // caller's descriptor for child fd 0, 1, 2, 3, ...
    std::string dir;
    bool newMountNamespace = false;
};

// Returns the pid only once exec has succeeded; a child that fails earlier is reaped here and its
// error returned. It appends to argv and envp, so a Launch serves for one call.
Result<pid_t> spawn(Launch& l) {
    UniqueFd devNull;
    // All slots marked kDevNull share one descriptor, opened when the first is found and held open
    // until after the fork.
    for (int& fd : l.sources) {
        if (fd != kDevNull) continue;
        if (!devNull) devNull = TRY(openFd("/dev/null", O_RDWR));
        fd = devNull.get();
    }
    int report[2];
    // Close-on-exec is the success signal: a working execve closes the child's write end, and the
    // parent reads end of file without any data.
    if (::pipe2(report, O_CLOEXEC) != 0) return sysErr0("pipe2");
    UniqueFd reportRead(report[0]);
    UniqueFd reportWrite(report[1]);

    for (auto& s : l.argvStore) l.argv.push_back(s.data());
    l.argv.push_back(nullptr);
    for (auto& s : l.envStore) l.envp.push_back(s.data());
    l.envp.push_back(nullptr);

    if (l.sources.size() > kMaxChildFds) return errorf("too many descriptors for a child: %d", l.sources.size());
    const int nTargets = static_cast<int>(l.sources.size());
    const int writeFd = reportWrite.get();
    // The child gets the descriptor limit the program started with, not the raised one.
    struct rlimit childLimit {};
    bool restoreLimit = false;
    // Only the soft limit is replaced. The value is worked out before fork, which leaves the child
    // a single setrlimit call.
    if (::getrlimit(RLIMIT_NOFILE, &childLimit) == 0 && childLimit.rlim_cur != startOpenFileLimit()) {
        childLimit.rlim_cur = startOpenFileLimit();
        restoreLimit = true;
    }
    pid_t pid = ::fork();
    if (pid < 0) return sysErr0("fork");
    if (pid == 0) {
        // Move every source above the target range first, so that no dup2 overwrites a
        // source that a later target still needs.
        int minFd = std::max(nTargets, 3);
        // The report descriptor moves out of the target range as well, or a dup2 below could
        // overwrite it and failures would go unreported.
        int safeWrite = ::fcntl(writeFd, F_DUPFD_CLOEXEC, minFd);
        if (safeWrite < 0) childFail(writeFd, ChildStage::Fds);
        int high[kMaxChildFds];
        for (int i = 0; i < nTargets; ++i) {
            // With sources {1, 0, 2}, a direct dup2(1, 0) would destroy descriptor 0 before target
            // 1 had copied it. Copies from minFd upwards cannot collide with a target.
            high[i] = ::fcntl(l.sources[static_cast<size_t>(i)], F_DUPFD_CLOEXEC, minFd);
            if (high[i] < 0) childFail(safeWrite, ChildStage::Fds);
        }
        for (int i = 0; i < nTargets; ++i) {
            // high[i] is at least minFd and so never equals i. That matters because dup2 clears
            // close-on-exec on the new descriptor, but does nothing when both numbers are equal.
            if (::dup2(high[i], i) < 0) childFail(safeWrite, ChildStage::Fds);
        }
        // Descriptors inherited without O_CLOEXEC (from whoever started us) stay out too.
        if (::syscall(SYS_close_range, nTargets, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            // Fallback for kernels that refuse the call: descriptors up to 4095 are marked one by
            // one. Both ways only mark them, so safeWrite still works until exec.
            for (int fd = nTargets; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        // A blocked signal mask and ignored signals survive execve, so the child gets an empty
        // mask and the default SIGPIPE action.
        sigset_t all;
        sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        // This comes before execve, so a relative program path is resolved against l.dir.
        if (!l.dir.empty() && ::chdir(l.dir.c_str()) != 0) childFail(safeWrite, ChildStage::Chdir);
        if (l.newMountNamespace && ::unshare(CLONE_NEWNS) != 0)
            childFail(safeWrite, ChildStage::Unshare);
        // A failure here is ignored and the program then runs with the parent's limit.
        if (restoreLimit) (void)::setrlimit(RLIMIT_NOFILE, &childLimit);
        ::execve(l.program.c_str(), l.argv.data(), l.envp.data());
        // Reached only when execve failed, since on success it does not return.
        childFail(safeWrite, ChildStage::Exec);
    }

    // The parent's own write end has to go first, otherwise the read below would never see end of
    // file.
    reportWrite.reset();
    devNull.reset();
    ChildReport r;
    size_t got = 0;
    // Three outcomes: no bytes mean that exec worked, a full report names the failed stage, and
    // anything between means that the child ended while reporting.
    while (got < sizeof r) {
        ssize_t n = ::read(reportRead.get(), reinterpret_cast<char*>(&r) + got, sizeof r - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == 0) return pid;  // exec closed the report pipe: the program runs

    int status;
    // The child failed before exec and no caller learns its pid, so it is reaped here to leave no
    // zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (got < sizeof r) return errorf("failed to start %s: incomplete report from child", l.program);
    switch (static_cast<ChildStage>(r.stage)) {
        case ChildStage::Chdir:
            // r.err is the child's errno; the parent's own value has nothing to do with the
            // failure.
            return sysErr("chdir", l.dir, r.err);
        case ChildStage::Unshare:
            return sysErr0("unshare", r.err);
        case ChildStage::Fds:
            return sysErr0("dup2", r.err);
        case ChildStage::Exec:
        default:
            return sysErr("fork/exec", l.program, r.err);
    }
}

// Blocks until this very child ends, starting again when a signal interrupts the wait.
Result<ProcessState> waitPid(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) break;
        if (r < 0 && errno == EINTR) continue;
        return sysErr0("wait");
    }
    ProcessState st;
    st.pid = pid;
    // Without WUNTRACED, waitpid does not return for a stopped child, so the status is either an
    // exit or a fatal signal.
    if (WIFEXITED(status)) {
        st.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        st.signal = WTERMSIG(status);
        st.coreDumped = WCOREDUMP(status);
    }
    return st;
}

Result<Launch> prepare(const Cmd& cmd) {
    Launch l;
    l.program = TRY(lookPath(cmd.path));
    // The program sees its name as the caller wrote it, not the path found in PATH, unless argv0
    // is set.
    l.argvStore.push_back(cmd.argv0.empty() ? cmd.path : cmd.argv0);
    l.argvStore.insert(l.argvStore.end(), cmd.args.begin(), cmd.args.end());
    l.envStore = buildEnv(cmd.env);
    // The index is the descriptor number in the child: 0 to 2 are the standard ones, and extraFds
    // continue from 3.
    l.sources = {cmd.stdinFd, cmd.stdoutFd, cmd.stderrFd};
    l.sources.insert(l.sources.end(), cmd.extraFds.begin(), cmd.extraFds.end());
    l.dir = cmd.dir;
    l.newMountNamespace = cmd.newMountNamespace;
    return l;
}

// A sink that collects what the child writes to one pipe.
struct Sink {
    // Empty once the pipe has ended; drain() then leaves the sink out.
    UniqueFd fd;
    std::string* whole = nullptr;
    HeadTailBuffer* headTail = nullptr;
};

// Reads every pipe to its end. Read errors other than EINTR end that pipe: the child's
// status is still what counts.
void drain(std::vector<Sink>& sinks) {
    char buf[65536];
    // All pipes are polled together. Reading one to its end first could hang: a child blocked on
    // the other, full pipe would never close the first.
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Sink*> owners;
        for (auto& s : sinks) {
            if (!s.fd) continue;
            fds.push_back(pollfd{s.fd.get(), POLLIN, 0});
            owners.push_back(&s);
        }
        if (fds.empty()) return;
        int n = ::poll(fds.data(), fds.size(), -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            for (auto* o : owners) o->fd.reset();
            return;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            // Any event leads to a read, not just POLLIN: a closed pipe may report only POLLHUP,
            // and the read of 0 bytes is what retires it.
            if (fds[i].revents == 0) continue;
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                owners[i]->fd.reset();
                continue;
            }
            std::string_view data(buf, static_cast<size_t>(got));
            if (owners[i]->whole) owners[i]->whole->append(data);
            if (owners[i]->headTail) owners[i]->headTail->write(data);
        }
    }
}

// The read end comes first. Close-on-exec keeps both ends out of other programs, which could
// otherwise hold the pipe open and delay its end.
Result<std::pair<UniqueFd, UniqueFd>> makePipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return sysErr0("pipe2");
    return std::pair<UniqueFd, UniqueFd>{UniqueFd(p[0]), UniqueFd(p[1])};
}

// Wraps two errors: the inner carries the ProcessState, the outer the ExitError with command and
// standard error, so callers can get at either without parsing the text.
Error exitError(const std::string& cmdStr, const ProcessState& st, std::string stderrText) {
    Error inner = Error::withPayload(st.string(), st);
    std::string text =
        stderrText.empty()
            ? sprintf("command { %s } failed, error: %s, no stderr", cmdStr, st.string())
            : sprintf("command { %s } failed, error: %s, stderr: %s", cmdStr, st.string(), stderrText);
    return Error::withPayload(std::move(text), ExitError{cmdStr, st, std::move(stderrText)}, &inner);
}

// Runs with standard output and/or standard error captured into the given sinks.
struct Capture {
    std::string* out = nullptr;         // standard output, whole
    std::string* errWhole = nullptr;    // standard error, whole
    HeadTailBuffer* errHeadTail = nullptr;
    bool combined = false;              // standard error into the stdout sink
};

Result<ProcessState> runCaptured(const Cmd& cmd, Launch& l, const Capture& cap) {
    std::vector<Sink> sinks;
    UniqueFd outWrite, errWrite;
    if (cap.out) {
        auto [r, w] = TRY(makePipe());
        l.sources[1] = w.get();
        // One pipe for both descriptors keeps the child's writes in the order they were made.
        if (cap.combined) l.sources[2] = w.get();
        // sources holds just the number, so the owner has to stay alive until spawn() has forked.
        outWrite = std::move(w);
        sinks.push_back(Sink{std::move(r), cap.out, nullptr});
    }
    if (cap.errWhole || cap.errHeadTail) {
        auto [r, w] = TRY(makePipe());
        l.sources[2] = w.get();
        errWrite = std::move(w);
        sinks.push_back(Sink{std::move(r), cap.errWhole, cap.errHeadTail});
    }
    (void)cmd;
    pid_t pid = TRY(spawn(l));
    // While the parent holds a write end, drain() would never reach end of file.
    outWrite.reset();
    errWrite.reset();
    drain(sinks);
    // Waiting comes after draining because a child blocked on a full pipe could not exit.
    return waitPid(pid);
}

}  // namespace

// Gives fixed English words that do not depend on the locale; a number without a case, such as 40,
// becomes "signal 40".
std::string signalText(int sig) {
    switch (sig) {
        case SIGHUP: return "hangup";
        case SIGINT: return "interrupt";
        case SIGQUIT: return "quit";
        case SIGILL: return "illegal instruction";
        case SIGTRAP: return "trace/breakpoint trap";
        case SIGABRT: return "aborted";
        case SIGBUS: return "bus error";
        case SIGFPE: return "floating point exception";
        case SIGKILL: return "killed";
        case SIGUSR1: return "user defined signal 1";
        case SIGSEGV: return "segmentation fault";
        case SIGUSR2: return "user defined signal 2";
        case SIGPIPE: return "broken pipe";
        case SIGALRM: return "alarm clock";
        case SIGTERM: return "terminated";
        case SIGSTKFLT: return "stack fault";
        case SIGCHLD: return "child exited";
        case SIGCONT: return "continued";
        case SIGSTOP: return "stopped (signal)";
        case SIGTSTP: return "stopped";
        case SIGTTIN: return "stopped (tty input)";
        case SIGTTOU: return "stopped (tty output)";
        case SIGURG: return "urgent i/o condition";
        case SIGXCPU: return "cpu time limit exceeded";
        case SIGXFSZ: return "file size limit exceeded";
        case SIGVTALRM: return "virtual timer expired";
        case SIGPROF: return "profiling timer expired";
        case SIGWINCH: return "window changed";
        case SIGIO: return "i/o possible";
        case SIGPWR: return "power failure";
        case SIGSYS: return "bad system call";
        default: return sprintf("signal %d", sig);
    }
}

std::string ProcessState::string() const {
    // The signal is looked at first, as the exit code says nothing about a child that was killed.
    if (signal != 0) {
        std::string s = "signal: " + signalText(signal);
        if (coreDumped) s += " (core dumped)";
        return s;
    }
    return sprintf("exit status %d", exitCode);
}

std::string commandLine(const Cmd& cmd) {
    // A program not found in PATH is shown under the name given, so this function has no failure
    // of its own.
    auto resolved = lookPath(cmd.path);
    return joinCommand(resolved ? *resolved : cmd.path, cmd.args);
}

// Keeps the first limit_ bytes in prefix_ and the last limit_ in suffix_, used as a ring. With a
// limit of 4, "abcdefghij" gives "abcd", skips "ef" and stores "ghij"; a further "kl" makes the
// ring "klij" with suffixOff_ 2 and skipped_ 4.
void HeadTailBuffer::write(std::string_view p) {
    auto fill = [this](std::string& dst, std::string_view& src) {
        size_t room = limit_ - std::min(limit_, dst.size());
        size_t n = std::min(room, src.size());
        dst.append(src.substr(0, n));
        src.remove_prefix(n);
    };
    fill(prefix_, p);
    // All but the last limit_ bytes of this piece would be overwritten at once, so they are only
    // counted.
    if (p.size() > limit_) {
        size_t over = p.size() - limit_;
        p.remove_prefix(over);
        skipped_ += over;
    }
    fill(suffix_, p);
    // Reached with data left only when the ring is full. suffixOff_ marks its oldest byte, and
    // each byte replaced counts as skipped.
    while (!p.empty()) {
        size_t n = std::min(p.size(), limit_ - suffixOff_);
        suffix_.replace(suffixOff_, n, p.substr(0, n));
        p.remove_prefix(n);
        skipped_ += n;
        suffixOff_ += n;
        if (suffixOff_ == limit_) suffixOff_ = 0;
    }
}

std::string HeadTailBuffer::bytes() const {
    if (suffix_.empty()) return prefix_;
    // Nothing skipped means that the ring never wrapped, so its bytes are already in order.
    if (skipped_ == 0) return prefix_ + suffix_;
    std::string out = prefix_;
    out += sprintf("\n... omitting %d bytes ...\n", skipped_);
    // The oldest part runs from suffixOff_ to the end, the newest stands before it: "klij" with
    // offset 2 is written out as "ijkl".
    out.append(suffix_, suffixOff_);
    out.append(suffix_, 0, suffixOff_);
    return out;
}

Result<void> run(const Cmd& cmd) {
    Launch l = TRY(prepare(cmd));
    std::string errText;
    Capture cap;
    // The captured pipe takes the place of cmd.stderrFd whatever it was; standard output still
    // goes to cmd.stdoutFd.
    cap.errWhole = &errText;
    ProcessState st = TRY(runCaptured(cmd, l, cap));
    if (st.success()) return {};
    return Unexpected(exitError(joinCommand(l.program, cmd.args), st, std::move(errText)));
}

Result<std::string> getOutput(const Cmd& cmd, std::string& outputOnFailure) {
    Launch l = TRY(prepare(cmd));
    std::string out;
    HeadTailBuffer errBuf(kStderrLimit);
    Capture cap;
    cap.out = &out;
    // Standard error is captured only if the caller left it at kDevNull. Otherwise it goes to the
    // caller's descriptor, and an error text ends with "no stderr".
    if (cmd.stderrFd == kDevNull) cap.errHeadTail = &errBuf;
    ProcessState st = TRY(runCaptured(cmd, l, cap));
    if (st.success()) return out;
    // Set only when the program ran and failed; on success, or when it could not be started, the
    // caller's string stays as it was.
    outputOnFailure = std::move(out);
    return Unexpected(exitError(joinCommand(l.program, cmd.args), st, errBuf.bytes()));
}

Result<std::string> getOutput(const Cmd& cmd) {
    std::string ignored;
    return getOutput(cmd, ignored);
}

// The output is kept even when the program fails. The error text is then just the status, such as
// "exit status 1", and its ExitError has no standard error because that is already in the output.
Combined combinedOutput(const Cmd& cmd) {
    Combined c;
    auto l = prepare(cmd);
    if (!l) {
        c.status = Unexpected(l.error());
        return c;
    }
    Capture cap;
    cap.out = &c.output;
    cap.combined = true;
    auto st = runCaptured(cmd, *l, cap);
    if (!st) {
        c.status = Unexpected(st.error());
    } else if (!st->success()) {
        Error inner = Error::withPayload(st->string(), *st);
        c.status = Unexpected(Error::withPayload(
            st->string(), ExitError{joinCommand(l->program, cmd.args), *st, ""}, &inner));
    }
    return c;
}

Result<ProcessState> runPassthrough(const Cmd& cmd) {
    Process p = TRY(start(cmd));
    return p.wait();
}

// Returns while the program is running. The caller has to keep the Process and wait on it, since
// destroying it kills the child.
Result<Process> start(const Cmd& cmd) {
    Launch l = TRY(prepare(cmd));
    Process p;
    p.pid_ = TRY(spawn(l));
    return p;
}

// The source is left with -1, so exactly one object answers for the child.
Process::Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}

// A child still held by the target is killed and reaped before the new pid is taken over.
Process& Process::operator=(Process&& o) noexcept {
    if (this != &o) {
        this->~Process();
        pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
}

// SIGKILL cannot be caught or ignored, so the wait that follows comes to an end. Only the direct
// child is signalled, not programs it started.
Process::~Process() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

Result<ProcessState> Process::wait() {
    if (pid_ <= 0) return errorf("exec: Wait was already called");
    // The pid is given up before waiting: once reaped, the number may belong to another process,
    // which the destructor must not kill. A second call gets the error above.
    pid_t pid = std::exchange(pid_, -1);
    return waitPid(pid);
}

}  // namespace vt::executil
