// The one runner of outside programs. A program gets an exact argument vector (never a
// shell), the inherited environment with named entries replaced, /dev/null for standard input
// and output unless the caller hands over descriptors, and a captured standard error that
// ends up in the error of a failed run.
//
//   executil::Cmd cmd{.path = "/usr/bin/ostree", .args = {"refs", "--repo=" + repo}};
//   std::string out = TRY_WRAP(executil::getOutput(cmd), "failed to list refs: %w");
//
//   // "command { /usr/bin/false } failed, error: exit status 1, no stderr"
//   if (auto* ee = vt::as<executil::ExitError>(err)) use(ee->state.exitCode);
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace vt::executil {

// A descriptor value that stands for /dev/null in Cmd.
inline constexpr int kDevNull = -1;

struct Cmd {
    // The program: a path, or a bare name looked up in PATH.
    std::string path{};
    // The arguments after the program name (argv[1], ...).
    std::vector<std::string> args{};
    // "NAME=value" entries that replace inherited variables of the same name or are added.
    std::vector<std::string> env{};
    // The child's working directory; empty keeps the caller's.
    std::string dir{};
    // Descriptors of the caller that become the child's 0, 1 and 2 (kDevNull: /dev/null).
    // Pass 0, 1 or 2 to hand the terminal through. run() and getOutput() replace the ones
    // they capture.
    int stdinFd = kDevNull;
    int stdoutFd = kDevNull;
    int stderrFd = kDevNull;
    // Descriptors handed to the child as 3, 4, ... in this order.
    std::vector<int> extraFds{};
    // The child starts in a new mount namespace of its own (unshare(CLONE_NEWNS) before exec).
    bool newMountNamespace = false;
    // argv[0] as the child sees it; empty: the program as given.
    std::string argv0{};
};

// How a process ended.
struct ProcessState {
    pid_t pid = 0;
    int exitCode = -1;  // -1 when a signal ended it
    int signal = 0;
    bool coreDumped = false;

    bool success() const { return signal == 0 && exitCode == 0; }
    // "exit status 2", "signal: killed", "signal: segmentation fault (core dumped)".
    std::string string() const;
};

// The payload of a failed run: the command line, how the program ended and its standard
// error. The error that carries it wraps an error with the ending text and a ProcessState
// payload, so as<ProcessState>() finds the status as well.
struct ExitError {
    std::string cmdStr;
    ProcessState state;
    std::string stderrText;
};

// The command line as the error texts show it: the resolved program and the arguments,
// joined by single blanks, unquoted.
std::string commandLine(const Cmd& cmd);

// The text of a signal in lower case ("killed", "terminated"), or "signal N".
std::string signalText(int sig);

// Runs the program with its standard error captured in full (whatever stderrFd says) and
// waits. A non-zero exit or a death by signal is an ExitError: "command { %s } failed,
// error: %s, stderr: %s", or "command { %s } failed, error: %s, no stderr". A program that
// cannot be started gives that failure, not an ExitError.
Result<void> run(const Cmd& cmd);

// Like run(), and returns the standard output. Standard error is captured only when the
// caller left stderrFd at kDevNull, keeping the first and the last 32 KiB with an omission
// line between them; otherwise it goes where stderrFd says and a failure has no stderr text.
Result<std::string> getOutput(const Cmd& cmd);
// The same, keeping the standard output also when the program failed.
Result<std::string> getOutput(const Cmd& cmd, std::string& outputOnFailure);

// What a run that captures standard output and standard error together gives: the combined
// bytes, and on failure the bare ending text ("exit status 1", with ProcessState and
// ExitError payloads) or the start failure.
struct Combined {
    std::string output;
    Result<void> status;
};
Combined combinedOutput(const Cmd& cmd);

// Starts the program with the descriptors exactly as Cmd says and waits for it. Only a
// failure to start is an error; the caller judges the ProcessState (interactive runs that
// pass the terminal through and pass on the exit status).
Result<ProcessState> runPassthrough(const Cmd& cmd);

// A running child whose standard output the caller reads from a pipe, for example progress.
class Process {
public:
    Process() = default;
    Process(Process&& o) noexcept;
    Process& operator=(Process&& o) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    // Kills and reaps a child that was not waited for.
    ~Process();

    pid_t pid() const { return pid_; }
    // Waits for the child (once).
    Result<ProcessState> wait();

private:
    friend Result<Process> start(const Cmd& cmd);
    pid_t pid_ = -1;
};

// Starts the program with the descriptors exactly as Cmd says, without waiting.
Result<Process> start(const Cmd& cmd);

// Go's prefix-and-suffix saver: keeps the first and the last `limit` bytes written.
class HeadTailBuffer {
public:
    explicit HeadTailBuffer(size_t limit = 32 * 1024) : limit_(limit) {}
    void write(std::string_view data);
    // The head, then "\n... omitting N bytes ...\n" when bytes were dropped, then the tail.
    std::string bytes() const;

private:
    size_t limit_;
    std::string prefix_;
    std::string suffix_;  // a ring of at most limit_ bytes once full
    size_t suffixOff_ = 0;
    size_t skipped_ = 0;
};

}  // namespace vt::executil
