// Runs the built vantrel from outside, each run in a private mount namespace with its own /run
// (and, where a case needs it, its own /etc), and judges output bytes and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The starting conditions of one run, applied in the child between fork and exec. The defaults
// give an empty /run, the host's own /etc and collected output, so a case names only what it
// changes.
struct Env {
    // Becomes an empty /run/ostree-booted, so the program has nothing but the file's presence to
    // go by.
    bool ostreeBooted = false;
    // Null creates neither the directory nor the file.
    const char* writableMarker = nullptr;  // content of /run/tarnwick/booted
    // Null keeps the host's /etc. Any string, even an empty one, hides the whole of /etc behind a
    // tmpfs that holds this one file.
    const char* config = nullptr;          // content of /etc/vantrel/vantrel.conf
    // Standard output: the collected file, the named file, or a pipe whose reader has gone.
    enum class Stdout { Collected, File, ClosedPipe } out = Stdout::Collected;
    // Used only with Stdout::File. It is opened without O_CREAT, so the path has to exist already.
    const char* stdoutFile = nullptr;
};

// What the parent sees of a run. Besides the program's own exit codes, status can hold 120 to 124
// when the setup in the child failed, 127 when exec failed, and 200 when the child did not exit
// normally.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Without VT_BUILD_DIR the path is relative to the working directory. The child never changes
// directory, so the check in SetUp and the exec resolve it alike.
std::string vantrelPath() {
    const char* b = getenv("VT_BUILD_DIR");
    return std::string(b ? b : ".") + "/cmd/vantrel/vantrel";
}

// Reads by explicit offset from zero, because the child wrote through a duplicate of this
// descriptor and left the shared file position at the end. A read error ends the loop like end of
// file and keeps what was read so far.
std::string readFd(int fd) {
    std::string s;
    char buf[8192];
    ssize_t n;
    off_t off = 0;
    while ((n = pread(fd, buf, sizeof buf, off)) > 0) {
        s.append(buf, static_cast<size_t>(n));
        off += n;
    }
    return s;
}

// Runs in the forked child, where a gtest assertion could not reach the parent; a failure
// therefore ends the child with status 120. Empty text writes zero bytes, which counts as success.
void writeFile(const std::string& path, const char* text) {
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) _exit(120);
    if (write(fd, text, strlen(text)) < 0) _exit(120);
    close(fd);
}

// Forks, builds the private surroundings in the child, executes the program there and collects its
// status and both streams in the parent. The mounts belong to the child's namespace and vanish
// with it, so there is nothing to clean up afterwards.
Outcome runVantrel(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
               const Env& setup) {
    // Plain files, not pipes, take the output: the parent can wait for the exit first and read
    // later, and a large output cannot block the child. They are unlinked at once and live on
    // through the descriptors that both processes hold.
    char o[] = "/tmp/vantrel_e2e_out_XXXXXX", e[] = "/tmp/vantrel_e2e_err_XXXXXX";
    int outFd = mkstemp(o), errFd = mkstemp(e);
    unlink(o);
    unlink(e);
    std::string exe = vantrelPath();
    pid_t pid = fork();
    if (pid == 0) {
        // The recursive change to private propagation has to come before the tmpfs mounts. On a
        // host whose root is mounted shared, they would otherwise spread out of the new namespace
        // and cover the real /run.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0)
            _exit(121);
        if (setup.ostreeBooted) writeFile("/run/ostree-booted", "");
        if (setup.writableMarker) {
            mkdir("/run/tarnwick", 0755);
            writeFile("/run/tarnwick/booted", setup.writableMarker);
        }
        if (setup.config) {
            // An /etc of its own, with the program and its libraries still reachable.
            if (mount("tmpfs", "/etc", "tmpfs", 0, nullptr) != 0) _exit(122);
            mkdir("/etc/vantrel", 0755);
            writeFile("/etc/vantrel/vantrel.conf", setup.config);
        }
        // Settings inherited from the caller's shell would change the messages under test. They
        // are cleared before the case's own variables are set, since the other order would wipe
        // those too.
        for (const char* n : {"VANTREL_WAIT_LOCK", "VANTREL_WAIT_BOOT_LOCK", "YPQ_DEBUG_LEVEL", "YPQ_DEBUG",
                              "YPQ_DEBUG_MATCH", "YPQ_DEBUG_CONSOLE"})
            unsetenv(n);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        // Standard input is at end of file from the start, so a run cannot hang waiting for a
        // terminal.
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(outFd, 1);
        // The two special targets replace the collected file set just above, so Outcome::out stays
        // empty for them.
        if (setup.out == Env::Stdout::File) {
            int f = open(setup.stdoutFile, O_WRONLY);
            if (f < 0) _exit(123);
            dup2(f, 1);
        } else if (setup.out == Env::Stdout::ClosedPipe) {
            // The pipe is made in the child, so closing p[0] here removes the only read end. The
            // program's first write is then certain to meet a broken pipe, with no timing
            // involved.
            int p[2];
            if (pipe(p) != 0) _exit(124);
            close(p[0]);
            dup2(p[1], 1);
        }
        dup2(errFd, 2);
        // The pointers borrow from args, which outlives the exec. The first entry is the bare
        // name, whatever path is executed.
        std::vector<char*> argv{const_cast<char*>("vantrel")};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        // Leaves without running the exit handlers or flushing the stdio buffers copied from the
        // test process, which would print its pending output twice.
        _exit(127);
    }
    Outcome r;
    int st = 0;
    waitpid(pid, &st, 0);
    // A death by signal becomes 200, apart from the setup codes. A run killed by SIGPIPE thus
    // reports 200 and fails a case that expects 1.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 200;
    r.out = readFd(outFd);
    r.err = readFd(errFd);
    close(outFd);
    close(errFd);
    return r;
}

// Labels a case in failure traces: {"--json", "-s"} becomes "--json -s".
std::string join(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
    return s;
}

// SetUp runs before each test, and a skip or a fatal failure in it keeps the test body from
// running. A missing program is thus reported once by its path, not as status 127 in case after
// case.
class VantrelE2E : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
        struct stat st;
        ASSERT_EQ(stat(vantrelPath().c_str(), &st), 0) << "build vantrel first: " << vantrelPath();
    }
};

}  // namespace

// In this table the answer is true only when /run/ostree-booted exists and no writable marker
// does. Either marker content, "overlay" or "remount", turns it to false, and the marker alone
// leaves it false.
TEST_F(VantrelE2E, ImmutableStatus) {
    struct Case {
        std::vector<std::string> args;
        Env setup;
        std::string out;
    };
    std::vector<Case> cases = {
        {{"--immutable-status"}, {}, "Immutable mode:false\n"},
        {{"--immutable-status"}, {.ostreeBooted = true}, "Immutable mode:true\n"},
        {{"-s"}, {.ostreeBooted = true, .writableMarker = "overlay"}, "Immutable mode:false\n"},
        {{"-s"}, {.ostreeBooted = true, .writableMarker = "remount"}, "Immutable mode:false\n"},
        {{"-s"}, {.writableMarker = "overlay"}, "Immutable mode:false\n"},
        // The answer stays a text line in JSON mode.
        {{"--json", "-s"}, {.ostreeBooted = true}, "Immutable mode:true\n"},
        {{"-s", "-j"}, {}, "Immutable mode:false\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.args));
        Outcome r = runVantrel(c.args, {}, c.setup);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        // Other text on standard error is tolerated, because the host's /etc is in use here and
        // its configuration may cause a warning.
        EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
    }
}

// Standard output that takes no bytes (a full disk, a reader that went away) fails the command
// with the error on standard error, text and JSON alike; a closed pipe never ends it by signal.
TEST_F(VantrelE2E, AFailedWriteOfStandardOutputFails) {
    struct Case {
        std::vector<std::string> args;
        Env setup;
        std::string err;
    };
    const std::string full = "Error: failed to write to standard output: write /dev/stdout: no space left on device\n";
    const std::string pipe = "Error: failed to write to standard output: write /dev/stdout: broken pipe\n";
    // /dev/full refuses each write with ENOSPC, which stands in for a full disk without filling
    // one.
    const Env toFull{.out = Env::Stdout::File, .stdoutFile = "/dev/full"};
    const Env toClosed{.out = Env::Stdout::ClosedPipe};
    std::vector<Case> cases = {
        {{"--immutable-status"}, toFull, full},
        {{"--json", "-s"}, toFull, full},
        {{"--help"}, toFull, full},
        {{"--immutable-status"}, toClosed, pipe},
        {{"--help"}, toClosed, pipe},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.args) + (c.setup.out == Env::Stdout::File ? " >/dev/full" : " into a closed pipe"));
        Outcome r = runVantrel(c.args, {}, c.setup);
        // Status 1 also shows that the closed pipe did not kill the program, as that would read
        // 200.
        EXPECT_EQ(r.status, 1) << r.err;
        // The error is the last line and the only one, after what the configuration's absence
        // may have said.
        ASSERT_GE(r.err.size(), c.err.size()) << r.err;
        // The size check above keeps this subtraction from wrapping around when standard error is
        // shorter than the expected text.
        EXPECT_EQ(r.err.substr(r.err.size() - c.err.size()), c.err) << r.err;
        // The first "Error:" has to sit exactly where the expected tail starts, which rules out an
        // earlier second error.
        EXPECT_EQ(r.err.find("Error:"), r.err.size() - c.err.size()) << r.err;
    }
}

// A bare call and --help differ in the stream: the first puts the usage on standard error, the
// second on standard output, and both succeed.
TEST_F(VantrelE2E, NoArgumentsPrintsUsageOnStderr) {
    Outcome r = runVantrel({}, {}, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage:\n  vantrel [flags]\n  vantrel [command]\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("  admin       Manage a host immutable system booted with ostree\n"), std::string::npos);
    EXPECT_NE(r.err.find("  snapshot    Manage snapshots in the system.\n"), std::string::npos);
    EXPECT_EQ(r.err.find("completion"), std::string::npos) << "completion is hidden";
    EXPECT_NE(r.err.find("(default \"10m0s\")"), std::string::npos);

    Outcome h = runVantrel({"--help"}, {}, {});
    EXPECT_EQ(h.status, 0);
    // A search backwards from position 0 can match only at the very start, so a result of 0 means
    // that the output begins with this text.
    EXPECT_EQ(h.out.rfind("This tool can be used to install extended applications, configure writable directories, "
                          "snapshot management and other functions\n\nUsage:",
                          0),
              0u)
        << h.out;
}

// Failures: text on stderr with "Error: ", or the envelope once the root hook has set JSON mode.
TEST_F(VantrelE2E, Failures) {
    struct Case {
        std::vector<std::string> args;
        std::string out;       // exact
        // Empty accepts any ending, as in the envelope case, where the error text is on standard
        // output.
        std::string errTail;   // the end of stderr
        bool usage;            // stderr carries a usage text
    };
    // Asking for JSON is not enough to get the envelope: an unknown command or a bad flag after
    // --json is still reported as text. Only the plain "--json admin" row gets it, and its usage
    // text still goes to standard error.
    std::vector<Case> cases = {
        {{"bogus"}, "", "Error: unknown command \"bogus\" for \"vantrel\"\n", false},
        {{"--json", "bogus"}, "", "Error: unknown command \"bogus\" for \"vantrel\"\n", false},
        {{"-j", "--nope"}, "", "Error: unknown flag: --nope\n", false},
        {{"--json", "admin", "-s"}, "", "Error: unknown shorthand flag: 's' in -s\n", false},
        {{"-t"}, "", "Error: flag needs an argument: 't' in -t\n", false},
        {{"admin"}, "", "Error: subcommand is required\n", true},
        {{"admin", "frobnicate"}, "", "Error: unknown command \"frobnicate\" for \"vantrel admin\"\n", true},
        {{"snapshot"}, "", "Error: subcommand is required\n", true},
        {{"snapshot", "x", "y"}, "", "Error: unknown command \"x\" for \"vantrel snapshot\"\n", true},
        {{"--json", "admin"},
         "{\"code\":1,\"message\":\"failed\",\"error\":{\"code\":\"000003\",\"message\":[\"operation failed, please "
         "try again.\",\"Error: subcommand is required\"]},\"data\":null}\n",
         "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.args));
        Outcome r = runVantrel(c.args, {}, {});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(r.err.ends_with(c.errTail)) << r.err;
        if (c.usage) {
            EXPECT_NE(r.err.find("Usage:\n  vantrel "), std::string::npos) << r.err;
        }
    }
}

// What the root hook does, seen on stderr with --verbose.
TEST_F(VantrelE2E, RootHookMessages) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        // Null leaves the host's /etc in place, so those rows search for a pattern and do not
        // compare the whole of standard error.
        const char* config;
        std::string pattern;  // searched in stderr
        bool present;
    };
    // The rows with false matter as much as the others. YPQ_DEBUG counts as set even when empty, a
    // YPQ_DEBUG_LEVEL of info wins over a configured debug, a match on "admin" silences the root
    // messages, and without -v no debug line appears. For VANTREL_WAIT_LOCK the value 1 is
    // announced and "true" is not.
    std::vector<Case> cases = {
        {{"-v", "--wait-timeout=abc"}, {}, nullptr,
         R"(<warning> root\.cpp:\d+: Invalid wait-timeout value "abc": time: invalid duration "abc" \(example: 10m, 30s, 1h, negative value for forever\)\. Using default 10m\n)",
         true},
        {{"-v"}, {{"YPQ_DEBUG", ""}}, nullptr, R"(<debug> root\.cpp:\d+: Wait timeout: 10m0s\n)", true},
        {{"-v", "-t", "-1s"}, {{"YPQ_DEBUG_LEVEL", "debug"}}, nullptr, R"(<debug> root\.cpp:\d+: Wait timeout: -1s\n)", true},
        {{"-v"}, {}, nullptr, R"(Wait timeout)", false},
        {{"-v"}, {{"VANTREL_WAIT_LOCK", "1"}}, nullptr,
         R"(<info> root\.cpp:\d+: VANTREL_WAIT_LOCK environment variable is set to 1, enabling wait\n)", true},
        {{"-v"}, {{"VANTREL_WAIT_BOOT_LOCK", "1"}}, nullptr,
         R"(<info> root\.cpp:\d+: VANTREL_WAIT_BOOT_LOCK environment variable is set to 1, enabling wait-boot\n)", true},
        {{"-v"}, {{"VANTREL_WAIT_LOCK", "true"}}, nullptr, R"(VANTREL_WAIT_LOCK)", false},
        // The configured level reaches the loggers in the hook.
        {{"-v"}, {}, "[global]\nlog-level = debug\n", R"(<debug> root\.cpp:\d+: Wait timeout: 10m0s\n)", true},
        {{"-v"}, {{"YPQ_DEBUG_LEVEL", "info"}}, "[global]\nlog-level = debug\n", R"(Wait timeout)", false},
        {{"-v"}, {{"YPQ_DEBUG", ""}, {"YPQ_DEBUG_MATCH", "admin"}}, nullptr, R"(Wait timeout)", false},
        {{"-v"}, {{"YPQ_DEBUG_CONSOLE", ""}, {"YPQ_DEBUG", ""}}, nullptr,
         R"([A-Z][a-z]{2} [1-9]\d? \d\d:\d\d:\d\d \S+ vantrel\[\d+\]: <debug> root\.cpp:\d+: Wait timeout: 10m0s\n)", true},
        {{}, {{"YPQ_DEBUG_CONSOLE", ""}, {"YPQ_DEBUG", ""}}, nullptr, R"(<debug>)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(join(c.args) + (c.env.empty() ? "" : " with " + c.env[0].first));
        Outcome r = runVantrel(c.args, c.env, {.config = c.config});
        EXPECT_EQ(r.status, 0) << r.err;
        // Comparing with present lets one line check both the messages that must appear and those
        // that must not.
        EXPECT_EQ(RE2::PartialMatch(r.err, c.pattern), c.present) << r.err;
    }
}

TEST_F(VantrelE2E, ConfigurationMessages) {
    // The host may have a configuration file; only a run with an /etc of its own is exact.
    Outcome own = runVantrel({"-s"}, {}, {.config = "[global]\nmax-backup-deploys = ten\n"});
    // A bad configuration value costs a warning and falls back to the default; the command itself
    // still succeeds.
    EXPECT_EQ(own.status, 0);
    // The pattern is anchored at both ends, so the warning must be the whole of standard error.
    EXPECT_TRUE(RE2::PartialMatch(
        own.err,
        R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d warning: invalid value "ten" for global config key "max-backup-deploys": strconv\.ParseInt: parsing "ten": invalid syntax; using default value "1"\n$)"))
        << own.err;
}

TEST_F(VantrelE2E, CompletionScriptIsValidBash) {
    // The shell returns the status of the last command in the pipe, so this judges the script's
    // syntax only. An empty script would pass too, which is why the second run checks the
    // program's status and the content.
    std::string cmd = vantrelPath() + " completion 2>/dev/null | bash -n";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    Outcome r = runVantrel({"completion"}, {}, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("complete -o default -F _vantrel 'vantrel'"), std::string::npos);
    EXPECT_NE(r.out.find("'vantrel admin')"), std::string::npos);
    EXPECT_NE(r.out.find("--wait-timeout"), std::string::npos);
}

// The large libraries are loaded when a command first calls them: a run that needs none of
// them, as --help and --immutable-status, loads none (the loader's own trace names every object
// it loads), and its output is the same.
TEST_F(VantrelE2E, LoadsLargeLibrariesOnFirstUse) {
#ifndef VT_LAZY_LIBS
    GTEST_SKIP() << "this build links the large libraries at the start";
#endif
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"-s"}}) {
        SCOPED_TRACE(join(args));
        // The loader writes its trace to standard error, so only the status and standard output
        // are compared between the two runs.
        Outcome plain = runVantrel(args, {}, {});
        Outcome traced = runVantrel(args, {{"LD_DEBUG", "files"}}, {});
        EXPECT_EQ(traced.status, plain.status);
        EXPECT_EQ(traced.out, plain.out);
        // Proves that the trace was produced at all; without it the absence checks below would
        // pass on empty text.
        EXPECT_TRUE(RE2::PartialMatch(traced.err, R"(file=libc\.so\.6)")) << "no loader trace: " << traced.err;
        // The names are prefixes without the version suffix: "file=libcurl" also matches a trace
        // line for libcurl.so.4.
        for (const char* lib : {"libostree-1", "libgio-2.0", "libgobject-2.0", "libglib-2.0", "libcurl", "libarchive",
                                "libfuse3", "libsystemd", "libcrypto"})
            EXPECT_EQ(traced.err.find(std::string("file=") + lib), std::string::npos) << lib << " loaded";
    }
}
