/*
 * Exercises the runner of outside programs with real children such as /bin/sh, cat and env, and
 * compares their captured output, their error text and the payloads on the error with exact
 * expectations. A small helper builds the Cmd for shell scripts, and pipes made by a test take the
 * place of descriptors the runner would otherwise capture or point at /dev/null. The buffer that
 * trims long output is also checked directly, without a process.
 */
#include "pkg/executil/executil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/base/fd.h"

namespace vt::executil {
namespace {

// The last fixed argument is the script's $0, so the entries of extra start at $1. It is part of
// the command text too, which is why expected errors read "exit 2 sh }".
Cmd sh(std::string script, std::vector<std::string> extra = {}) {
    Cmd c{.path = "/bin/sh", .args = {"-c", std::move(script), "sh"}};
    for (auto& e : extra) c.args.push_back(std::move(e));
    return c;
}

std::string tempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vt-exec-XXXXXX").string();
    char* d = ::mkdtemp(tmpl.data());
    EXPECT_NE(d, nullptr);
    return tmpl;
}

TEST(Run, ErrorTexts) {
    struct Case {
        std::string name;
        Cmd cmd;
        std::string text;
        int exitCode;
        int signal;
    };
    std::vector<Case> cases = {
        {"stderr line and status 2", sh("echo oops >&2; exit 2"),
         "command { /bin/sh -c echo oops >&2; exit 2 sh } failed, error: exit status 2, stderr: oops\n",
         2, 0},
        {"status 1 without stderr", Cmd{.path = "/bin/false"},
         "command { /bin/false } failed, error: exit status 1, no stderr", 1, 0},
        {"killed", sh("kill -KILL $$"),
         "command { /bin/sh -c kill -KILL $$ sh } failed, error: signal: killed, no stderr", -1, SIGKILL},
        {"terminated", sh("kill -TERM $$"),
         "command { /bin/sh -c kill -TERM $$ sh } failed, error: signal: terminated, no stderr", -1,
         SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run(c.cmd);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.text);
        auto* ee = as<ExitError>(r.error());
        ASSERT_NE(ee, nullptr);
        EXPECT_EQ(ee->state.exitCode, c.exitCode);
        EXPECT_EQ(ee->state.signal, c.signal);
        // Both payloads must be reachable from the one error: ExitError on the outer error,
        // ProcessState on the wrapped one, whose own text is just the ending.
        auto* st = as<ProcessState>(r.error());
        ASSERT_NE(st, nullptr);
        EXPECT_EQ(r.error().unwrap().text(), st->string());
    }
    EXPECT_TRUE(run(Cmd{.path = "/bin/true"}));
}

// The program ignores SIGPIPE; its children must not inherit that across exec: a child that
// writes into a pipe whose reader went away ends by the signal, as it would started by a shell.
TEST(Run, ChildrenGetTheDefaultSigpipeBack) {
    // An ignored signal survives exec unless it is reset for the child, so the setting stays in
    // force over both runs below and is put back before their results are judged.
    struct sigaction ignore{}, old{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    UniqueFd writeEnd(p[1]);
    ::close(p[0]);
    // yes writes without end and the read end is already closed, so its first write raises
    // SIGPIPE. With the signal ignored it would get EPIPE instead and exit with a status, leaving
    // state.signal at 0.
    Cmd yes{.path = "/usr/bin/yes", .stdoutFd = writeEnd.get()};
    auto r = run(yes);
    auto status = getOutput(Cmd{.path = "/bin/grep", .args = {"^SigIgn:", "/proc/self/status"}});
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_FALSE(r);
    auto* ee = as<ExitError>(r.error());
    ASSERT_NE(ee, nullptr) << r.error().text();
    EXPECT_EQ(ee->state.signal, SIGPIPE) << r.error().text();
    ASSERT_TRUE(status) << status.error().text();
    // find_first_not_of() takes a set of characters, none of them a hex digit, so it stops at the
    // first digit of the mask. Signal n is bit n - 1: SIGPIPE is 13, so bit 12, 0x1000.
    unsigned long long ignored = std::stoull(status->substr(status->find_first_not_of("SigIgn:\t ")), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << *status;
}

TEST(Run, CommandLineUsesSearchPath) {
    // A bare name is resolved through PATH and the error shows the path found. Its directory
    // differs between systems, so just the two ends are compared; "b c" appears without quotes.
    auto r = run(Cmd{.path = "false", .args = {"a", "b c"}});
    ASSERT_FALSE(r);
    auto* ee = as<ExitError>(r.error());
    ASSERT_NE(ee, nullptr);
    EXPECT_TRUE(ee->cmdStr.starts_with("/")) << ee->cmdStr;
    EXPECT_TRUE(ee->cmdStr.ends_with("/false a b c")) << ee->cmdStr;
}

// A program that never started has no ending to report, so these errors carry no ExitError and
// name the failed step instead: the lookup, the exec or the chdir.
TEST(Run, StartFailuresAreNotExitErrors) {
    auto r = run(Cmd{.path = "vt-no-such-program-here", .args = {"x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "exec: \"vt-no-such-program-here\": executable file not found in $PATH");
    EXPECT_EQ(as<ExitError>(r.error()), nullptr);

    auto r2 = getOutput(Cmd{.path = "/nonexistent/prog"});
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().text(), "fork/exec /nonexistent/prog: no such file or directory");
    EXPECT_TRUE(isErrno(r2.error(), ENOENT));
    EXPECT_EQ(as<ExitError>(r2.error()), nullptr);

    auto r3 = run(Cmd{.path = "/bin/true", .dir = "/nonexistent-dir"});
    ASSERT_FALSE(r3);
    EXPECT_EQ(r3.error().text(), "chdir /nonexistent-dir: no such file or directory");
}

TEST(ProcessState, CoreDumpedText) {
    ProcessState st{.exitCode = -1, .signal = SIGSEGV, .coreDumped = true};
    EXPECT_EQ(st.string(), "signal: segmentation fault (core dumped)");
    EXPECT_EQ((ProcessState{.exitCode = 0}).string(), "exit status 0");
    EXPECT_EQ(signalText(SIGABRT), "aborted");
}

TEST(Run, StandardStreamsDefaultToDevNull) {
    // Nothing of the child may reach the caller's standard output (a JSON envelope goes there).
    auto r = run(sh("a=$(readlink /proc/$$/fd/0 /proc/$$/fd/1); echo \"$a\" >&2; exit 1"));
    ASSERT_FALSE(r);
    EXPECT_EQ(as<ExitError>(r.error())->stderrText, "/dev/null\n/dev/null\n");

    auto out = getOutput(Cmd{.path = "/bin/cat"});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, "");
}

TEST(Run, RunCapturesWholeStderr) {
    std::string dir = tempDir();
    // 100 KiB is more than a Linux pipe holds by default (64 KiB), so the child can finish only if
    // the runner reads while it runs. It also exceeds the 2 * 32 KiB that getOutput() keeps.
    std::string big(100 * 1024, 'x');
    std::ofstream(dir + "/big") << big;
    auto r = run(sh("cat \"$1\" >&2; exit 3", {dir + "/big"}));
    ASSERT_FALSE(r);
    EXPECT_EQ(as<ExitError>(r.error())->stderrText, big);
    std::filesystem::remove_all(dir);
}

TEST(GetOutput, KeepsHeadAndTailOfStderr) {
    std::string dir = tempDir();
    std::string big;
    for (size_t i = 0; i < 100 * 1024; ++i) big += static_cast<char>('a' + i % 26);
    std::ofstream(dir + "/big") << big;
    std::string outOnFailure;
    auto r = getOutput(sh("echo partial; cat \"$1\" >&2; exit 3", {dir + "/big"}), outOnFailure);
    ASSERT_FALSE(r);
    EXPECT_EQ(outOnFailure, "partial\n");
    // Of 102400 bytes the first and the last 32768 stay, so 102400 - 65536 = 36864 are omitted.
    std::string want = big.substr(0, 32768) + "\n... omitting 36864 bytes ...\n" +
                       big.substr(big.size() - 32768);
    auto* ee = as<ExitError>(r.error());
    ASSERT_NE(ee, nullptr);
    EXPECT_EQ(ee->stderrText.size(), want.size());
    EXPECT_EQ(ee->stderrText, want);
    EXPECT_TRUE(r.error().text().ends_with(big.substr(big.size() - 100)));
    std::filesystem::remove_all(dir);
}

TEST(GetOutput, CallerStderrGivesNoStderrForm) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    UniqueFd rd(p[0]), wr(p[1]);
    Cmd c = sh("echo out; echo err >&2; exit 5");
    c.stderrFd = wr.get();
    std::string out;
    auto r = getOutput(c, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(out, "out\n");
    EXPECT_TRUE(r.error().text().ends_with("failed, error: exit status 5, no stderr"));
    // readAllFd() sees end of file only after the last write end closes. The child's copy went
    // with its exit; this one must go too, or the read would block.
    wr.reset();
    EXPECT_EQ(*readAllFd(rd.get()), "err\n");
}

TEST(HeadTailBuffer, SmallWritesAndExactLimit) {
    // With a limit of 4, "cdef" is split: "cd" completes the head and "ef" opens the tail, so
    // nothing is lost at 6 bytes. "ghij" then fills the tail and pushes "ef" out (2 omitted), and
    // "k" pushes out "g" (3 omitted).
    HeadTailBuffer b(4);
    b.write("ab");
    EXPECT_EQ(b.bytes(), "ab");
    b.write("cdef");
    EXPECT_EQ(b.bytes(), "abcdef");
    b.write("ghij");
    EXPECT_EQ(b.bytes(), "abcd\n... omitting 2 bytes ...\nghij");
    b.write("k");
    EXPECT_EQ(b.bytes(), "abcd\n... omitting 3 bytes ...\nhijk");
}

TEST(Run, EnvironmentReplacesWithoutDuplicates) {
    ::setenv("VT_EXEC_TEST_VAR", "old", 1);
    // One name is inherited as "old" and replaced; the other is given twice, and the later entry
    // must win.
    Cmd c{.path = "/usr/bin/env", .env = {"VT_EXEC_TEST_VAR=new", "VT_EXEC_ADDED=1", "VT_EXEC_ADDED=2"}};
    auto out = getOutput(c);
    ::unsetenv("VT_EXEC_TEST_VAR");
    ASSERT_TRUE(out) << out.error().text();
    auto count = [&](const std::string& s) {
        size_t n = 0;
        for (size_t pos = 0; (pos = out->find(s, pos)) != std::string::npos; ++pos) ++n;
        return n;
    };
    EXPECT_EQ(count("VT_EXEC_TEST_VAR="), 1u);
    EXPECT_EQ(count("VT_EXEC_TEST_VAR=new\n"), 1u);
    EXPECT_EQ(count("VT_EXEC_ADDED="), 1u);
    EXPECT_EQ(count("VT_EXEC_ADDED=2\n"), 1u);
    EXPECT_NE(out->find("PATH="), std::string::npos);
}

TEST(Run, OnlyHandedDescriptorsReachTheChild) {
    // A number that nothing else in the test process uses.
    UniqueFd keepWr(::fcntl(0, F_DUPFD_CLOEXEC, 190));
    ASSERT_TRUE(keepWr.valid());
    int pass[2];
    ASSERT_EQ(::pipe2(pass, O_CLOEXEC), 0);
    UniqueFd passRd(pass[0]), passWr(pass[1]);

    Cmd c = sh("echo handed >&3; ls /proc/self/fd");
    c.extraFds = {passWr.get()};
    auto out = getOutput(c);
    ASSERT_TRUE(out) << out.error().text();
    passWr.reset();
    EXPECT_EQ(*readAllFd(passRd.get()), "handed\n");
    // The leading newline lets the search match whole lines, the first one included, so that 190
    // is not found inside a longer number.
    std::string listing = "\n" + *out;
    EXPECT_EQ(listing.find("\n" + std::to_string(keepWr.get()) + "\n"), std::string::npos) << *out;
}

TEST(Run, WorkingDirectoryAndArgv0) {
    std::string dir = tempDir();
    // sh() does not fit here because it passes its own $0. With nothing after the script the shell
    // takes $0 from argv[0], the value under test.
    auto out = getOutput(Cmd{.path = "/bin/sh", .args = {"-c", "pwd; echo $0"}, .dir = dir, .argv0 = "zero"});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(*out, std::filesystem::canonical(dir).string() + "\nzero\n");
    std::filesystem::remove_all(dir);
}

TEST(CombinedOutput, InterleavesAndKeepsOutputOnFailure) {
    auto c = combinedOutput(sh("echo a; echo b >&2; exit 4"));
    EXPECT_EQ(c.output, "a\nb\n");
    ASSERT_FALSE(c.status);
    EXPECT_EQ(c.status.error().text(), "exit status 4");
    ASSERT_NE(as<ExitError>(c.status.error()), nullptr);
    EXPECT_EQ(as<ProcessState>(c.status.error())->exitCode, 4);

    auto ok = combinedOutput(sh("echo fine"));
    EXPECT_TRUE(ok.status);
    EXPECT_EQ(ok.output, "fine\n");
}

TEST(RunPassthrough, ReturnsStateAndUsesGivenDescriptors) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    UniqueFd rd(p[0]), wr(p[1]);
    Cmd c = sh("echo through; exit 7");
    c.stdoutFd = wr.get();
    // A non-zero exit is a normal result here, so st holds a value and the 7 is read from it.
    auto st = runPassthrough(c);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->exitCode, 7);
    wr.reset();
    EXPECT_EQ(*readAllFd(rd.get()), "through\n");
}

TEST(Run, NewMountNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    char self[64] = {};
    ASSERT_GT(::readlink("/proc/self/ns/mnt", self, sizeof self - 1), 0);
    Cmd c{.path = "/usr/bin/readlink", .args = {"/proc/self/ns/mnt"}, .newMountNamespace = true};
    auto out = getOutput(c);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_NE(*out, std::string(self) + "\n");
}

}  // namespace
}  // namespace vt::executil

namespace vt::executil {
namespace {

// The program raises its open file limit for deep walks; the programs it runs get the limit it
// started with.
TEST(Run, ChildrenGetTheStartingOpenFileLimit) {
    std::fflush(nullptr);
    // The limit is changed in a forked child so that the other tests keep theirs. The exit status
    // tells the step: 3 setting or raising failed, 4 the reported limits are wrong, 5 the program
    // saw another limit, 0 all held or the hard limit is too low to try.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit lim {};
        if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max < 512) ::_exit(0);  // nothing to raise to
        // Lowering the soft limit first gives a known start: raising must take it to the hard
        // limit, while 256 stays remembered and is what "ulimit -n" prints.
        lim.rlim_cur = 256;
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0 || !raiseOpenFileLimit()) ::_exit(3);
        if (openFileLimit() != lim.rlim_max || startOpenFileLimit() != 256) ::_exit(4);
        auto c = combinedOutput(Cmd{.path = "/bin/sh", .args = {"-c", "ulimit -n"}});
        ::_exit(c.status && c.output == "256\n" ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vt::executil
