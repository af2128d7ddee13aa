/*
 * Drives real loggers and reads back what they write, to check how levels are chosen, how a
 * message is built and how the console and syslog backends behave. Standard error is redirected
 * into a temporary file, and a datagram socket bound at /dev/log plays the syslog service inside a
 * private mount namespace, which is why those tests skip without root. The tests share
 * process-wide state (the YPQ_DEBUG variables, the configured level, the verbose switch), so they
 * reset the environment before making loggers and turn verbose off again. Code run in the
 * namespace answers with a text, where an empty one means success.
 */
#include "pkg/log/log.h"

#include "pkg/mount/nstest/nstest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>

namespace {

// Captures what a block writes to standard error.
class StderrCapture {
public:
    // Points descriptor 2 at a temporary file whose name is removed at once, so nothing is left in
    // /tmp and the data lives as long as the descriptor. A capture has to be ended with done(),
    // which is what puts the old standard error back.
    StderrCapture() {
        char tmpl[] = "/tmp/log_test_XXXXXX";
        tmp_ = mkstemp(tmpl);
        unlink(tmpl);
        saved_ = dup(2);
        dup2(tmp_, 2);
    }
    std::string done() {
        // Restored before the file is read, so that whatever is written from here on reaches the
        // real standard error.
        dup2(saved_, 2);
        close(saved_);
        std::string out;
        char buf[4096];
        ssize_t n;
        off_t off = 0;
        // Reads with an offset of its own: descriptor 2 was a duplicate of tmp_ and shared its
        // file position, which now stands behind the last write, so a plain read would find
        // nothing.
        while ((n = pread(tmp_, buf, sizeof buf, off)) > 0) {
            out.append(buf, static_cast<size_t>(n));
            off += n;
        }
        close(tmp_);
        return out;
    }

private:
    int tmp_, saved_;
};

// Runs `body` in a private mount namespace and a throwaway root; its answer ("" for success) is
// checked there, and a failed child gives a text here too.
std::string inNamespace(const std::function<std::string()>& body) {
    int status = vt::nstest::runInPrivateNamespace([&] { EXPECT_EQ(body(), ""); });
    return status == 0 ? "" : "the namespace child ended with status " + std::to_string(status);
}

struct Env {
    const char* name;
    const char* value;  // nullptr: absent
};

// Clears all four variables first, so a case sees only what it lists and nothing from the previous
// case or the calling shell. An empty value is set, not dropped, because the level rules tell the
// two apart: an empty YPQ_DEBUG gives debug, an absent one info.
void applyEnv(const std::vector<Env>& env) {
    for (const char* n : {"YPQ_DEBUG_LEVEL", "YPQ_DEBUG", "YPQ_DEBUG_MATCH", "YPQ_DEBUG_CONSOLE"}) unsetenv(n);
    for (const auto& e : env)
        if (e.value) setenv(e.name, e.value, 1);
}

// Kept out of line, like its caller below, so that both have frames of their own in the caller
// chain that ErrorsCarryTheirCallers compares. The marker must stay on the line of the call, since
// its line number is the expected one.
__attribute__((noinline)) void logAtError(vt::log::Logger& l) {
    l.errorf("failed %d", 1);  // LINE_ERROR
}
__attribute__((noinline)) void callsLogAtError(vt::log::Logger& l) {
    logAtError(l);  // LINE_CALLER
}

// Returns the line counted from 1, or -1 if the file cannot be opened or the marker is missing.
// The newline is part of the search text, so a marker counts only at the very end of a line, and
// the lookups by name further down do not match themselves.
int lineOf(const std::string& marker) {
    // Finds the line of a marker comment in this file.
    // __FILE__ may be relative to the build directory; the source tree is named by the test run.
    const char* source = getenv("VT_SOURCE_DIR");
    FILE* f = fopen(source ? (std::string(source) + "/pkg/log/log_test.cpp").c_str() : __FILE__, "r");
    if (!f) return -1;
    // One fgets counts as one line, so a line of this file must fit into 1023 characters, newline
    // included, or the numbers after it would shift.
    char buf[1024];
    int line = 0;
    while (fgets(buf, sizeof buf, f)) {
        ++line;
        if (strstr(buf, ("// " + marker + "\n").c_str())) {
            fclose(f);
            return line;
        }
    }
    fclose(f);
    return -1;
}

}  // namespace

TEST(LogLevels, ParseAndNames) {
    EXPECT_EQ(*vt::log::parseLogLevel("debug"), vt::log::Priority::Debug);
    EXPECT_EQ(*vt::log::parseLogLevel("disable"), vt::log::Priority::Disable);
    // The parser knows fewer words than the enum: "panic" is refused although Priority::Panic
    // exists.
    EXPECT_EQ(vt::log::parseLogLevel("panic").error().text(), "unknown log level: panic");
    EXPECT_FALSE(vt::log::parseLogLevel("DEBUG"));
    EXPECT_EQ(vt::log::priorityText(vt::log::Priority::Warning), "warning");
    EXPECT_EQ(vt::log::priorityText(static_cast<vt::log::Priority>(9)), "unknown(9)");
}

// The rules run with a private, empty /var/cache so that a marker file on the host cannot change
// them, and once more with the marker present.
TEST(LogLevels, EnvironmentRules) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    using P = vt::log::Priority;
    struct Case {
        std::vector<Env> env;
        std::string configured;
        bool marker;
        std::string logger;
        P want;
    };
    // The rows pin down precedence. A set YPQ_DEBUG_LEVEL beats the configured level, and even an
    // empty one keeps YPQ_DEBUG=1 from having an effect. YPQ_DEBUG and the marker file give debug
    // only while no level is configured: with "error" configured, YPQ_DEBUG=0 still yields error.
    // A YPQ_DEBUG_MATCH pattern disables the loggers it does not match, and a pattern that fails
    // to compile matches none; a matching logger gets debug unless a level is given elsewhere.
    std::vector<Case> cases = {
        {{}, "", false, "vantrel", P::Info},
        {{}, "debug", false, "vantrel", P::Debug},
        {{}, "bogus", false, "vantrel", P::Info},
        {{{"YPQ_DEBUG_LEVEL", "warning"}}, "debug", false, "vantrel", P::Warning},
        {{{"YPQ_DEBUG_LEVEL", ""}}, "", false, "vantrel", P::Info},
        {{{"YPQ_DEBUG_LEVEL", "panic"}}, "", false, "vantrel", P::Info},
        {{{"YPQ_DEBUG", ""}}, "", false, "vantrel", P::Debug},
        {{{"YPQ_DEBUG", "0"}}, "error", false, "vantrel", P::Error},
        {{{"YPQ_DEBUG_LEVEL", ""}, {"YPQ_DEBUG", "1"}}, "", false, "vantrel", P::Info},
        {{}, "", true, "vantrel", P::Debug},
        {{}, "warning", true, "vantrel", P::Warning},
        {{{"YPQ_DEBUG_MATCH", "admin"}}, "", false, "vantrel/admin", P::Debug},
        {{{"YPQ_DEBUG_MATCH", "admin"}}, "", false, "vantrel", P::Disable},
        {{{"YPQ_DEBUG_MATCH", "^vantrel$"}}, "error", false, "vantrel", P::Error},
        {{{"YPQ_DEBUG_MATCH", "adm"}, {"YPQ_DEBUG_LEVEL", "warning"}}, "", false, "vantrel/admin", P::Warning},
        {{{"YPQ_DEBUG_MATCH", ""}}, "", false, "tarnwick", P::Debug},
        {{{"YPQ_DEBUG_MATCH", "["}}, "", false, "vantrel/admin", P::Disable},
    };
    std::string answer = inNamespace([&]() -> std::string {
        vt::nstest::mountTmpfs("/var/cache");
        std::string failures;
        // Standard error stays redirected for the rest of the body; wrong rows are collected in
        // failures and come back as the answer, so one run shows them all.
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);  // the bad pattern's diagnostic line
        for (size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            // All inputs are set or cleared for each row, the marker file included, so no row
            // depends on the one before it.
            applyEnv(c.env);
            vt::log::setConfiguredLevel(c.configured);
            if (c.marker) {
                close(open(vt::log::kDebugMarkerFile, O_CREAT | O_WRONLY, 0644));
            } else {
                unlink(vt::log::kDebugMarkerFile);
            }
            P got = vt::log::getDefaultLogLevel(c.logger);
            if (got != c.want)
                failures += vt::sprintf("case %d: got %s, want %s\n", i, vt::log::priorityText(got),
                                        vt::log::priorityText(c.want));
        }
        return failures;
    });
    EXPECT_EQ(answer, "");
}

// A pattern that does not compile counts as no match and leaves a line on standard error. A good
// one is searched for anywhere in the name, so "admin" matches "vantrel/admin" while "^admin" does
// not.
TEST(LogLevels, BadMatchPatternIsReported) {
    StderrCapture cap;
    EXPECT_FALSE(vt::log::matchLogger("vantrel", "["));
    std::string text = cap.done();
    EXPECT_TRUE(RE2::FullMatch(text, R"(log\.cpp:\d+: match variable \$YPQ_DEBUG_MATCH failed error parsing regexp: missing closing \]: `\[`\n)"))
        << text;
    EXPECT_TRUE(vt::log::matchLogger("vantrel/admin", "admin"));
    EXPECT_FALSE(vt::log::matchLogger("vantrel/admin", "^admin"));
}

TEST(LogConsole, VerboseLinesAndSyslogHeader) {
    // Both resets come before newLogger, which takes the level from them; the test counts on info,
    // where infof is written and debugf dropped.
    applyEnv({});
    vt::log::setConfiguredLevel("");
    vt::log::Logger& l = vt::log::newLogger("vantrel/console-test");
    {
        StderrCapture cap;
        l.infof("quiet");
        EXPECT_EQ(cap.done(), "") << "no console backend without --verbose";
    }
    vt::log::setVerbose(true);
    EXPECT_FALSE(l.addBackendConsole()) << "a second console backend is refused";
    std::string text;
    int line;
    {
        StderrCapture cap;
        // The logging call must stay directly below this line, or the expected number no longer
        // fits.
        line = __LINE__ + 1;
        l.infof("hello %s", "world");
        l.debugf("dropped at info");
        text = cap.done();
    }
    EXPECT_EQ(text, vt::sprintf("<info> log_test.cpp:%d: hello world\n", line));

    // Being present is enough, even when empty, to give console lines the header matched below,
    // with the time, the logger name and the PID.
    setenv("YPQ_DEBUG_CONSOLE", "", 1);
    vt::log::setVerbose(false);
    vt::log::setVerbose(true);  // the mode is fixed when the backend is made
    {
        StderrCapture cap;
        l.warningf("careful");
        text = cap.done();
    }
    unsetenv("YPQ_DEBUG_CONSOLE");
    vt::log::setVerbose(false);
    // The day of the month is not padded here, unlike in the syslog record checked in
    // RecordsReachTheLocalSocket, where a one-digit day takes two columns.
    EXPECT_TRUE(RE2::FullMatch(text, R"([A-Z][a-z]{2} [1-9]\d? \d\d:\d\d:\d\d \S+ vantrel/console-test\[)" +
                                         std::to_string(getpid()) + R"(\]: <warning> log_test\.cpp:\d+: careful\n)"))
        << text;
    // The host may or may not run a syslog service, so none or one backend is accepted, but no
    // console backend may be left.
    EXPECT_EQ(l.backendTypes().size(), l.backendTypes().empty() ? 0u : 1u);
    for (const auto& t : l.backendTypes()) EXPECT_EQ(t, "syslog");
}

TEST(LogMessage, ErrorsCarryTheirCallers) {
    applyEnv({});
    // Switched on before the logger is made, so the test also relies on newLogger giving a new
    // logger the console backend.
    vt::log::setVerbose(true);
    vt::log::Logger& l = vt::log::newLogger("vantrel/chain-test");
    std::string text;
    {
        StderrCapture cap;
        callsLogAtError(l);  // LINE_TEST
        l.warningf("no chain");
        text = cap.done();
    }
    vt::log::setVerbose(false);
    int lineError = lineOf("LINE_ERROR"), lineCaller = lineOf("LINE_CALLER"), lineTest = lineOf("LINE_TEST");
    // A missing source or marker gives -1; stopping here avoids a misleading comparison of line
    // numbers.
    ASSERT_GT(lineError, 0);
    std::string head = vt::sprintf("<error> log_test.cpp:%d: failed 1\n  ->  log_test.cpp:%d\n  ->  log_test.cpp:%d",
                                   lineError, lineCaller, lineTest);
    // Only the start is compared, because the chain goes on into the frames that called the test,
    // and those depend on the build.
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    size_t warn = text.find("<warning>");
    ASSERT_NE(warn, std::string::npos);
    EXPECT_TRUE(RE2::FullMatch(text.substr(warn), R"(<warning> log_test\.cpp:\d+: no chain\n)")) << text;
}

namespace {

// A datagram socket bound at /dev/log in a private namespace stands for the syslog service.
int bindSyslogServer() {
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, "/dev/log");
    // Call this only once a private tmpfs covers /dev, because the name is removed before binding.
    // The removal also lets the test bind a second time: closing a socket leaves its name behind,
    // and bind would then fail.
    unlink("/dev/log");
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    return s;
}

// Takes one datagram, that is one record, cut at 8192 bytes. A timeout and an error both give an
// empty text, which the tests read as no record.
std::string receive(int s, int seconds = 5) {
    char buf[8192];
    struct timeval tv{seconds, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ssize_t n = recv(s, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

TEST(LogSyslog, RecordsReachTheLocalSocket) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    std::string answer = inNamespace([]() -> std::string {
        vt::nstest::mountTmpfs("/dev");
        applyEnv({});
        // The socket has to exist before the first newLogger of the run, since the service is
        // looked for only once.
        int server = bindSyslogServer();
        if (server < 0) return "bind /dev/log failed";
        vt::log::Logger& l = vt::log::newLogger("vantrel/filelock");
        if (l.backendTypes() != std::vector<std::string>{"syslog"}) return "no syslog backend";
        vt::log::Logger& other = vt::log::newLogger("vantrel/other");
        if (other.backendTypes() != std::vector<std::string>{"syslog"}) return "no syslog backend for a second logger";
        other.removeBackend("syslog");  // the connection stays the process's
        l.warningf("lock %s busy", "/var/lib/vantrel/lock");
        std::string rec = receive(server);
        std::string pid = std::to_string(getpid());
        // The number in angle brackets is the syslog facility times 8 plus the severity. Daemon is
        // 3, so a warning (4) gives 28, and below an error (3) gives 27, debug (7) gives 31 and
        // info (6) gives 30.
        if (!RE2::FullMatch(rec, R"(<28>[A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d vantrel/filelock\[)" + pid +
                                     R"(\]: log_test\.cpp:\d+: lock /var/lib/vantrel/lock busy\n)"))
            return "unexpected record: " + rec;
        l.errorf("bad");
        rec = receive(server);
        if (rec.rfind("<27>", 0) != 0 || rec.find("\n  ->  ") == std::string::npos) return "error record: " + rec;
        l.debugf("dropped");
        l.setLevel(vt::log::Priority::Debug);
        l.debugf("kept");
        rec = receive(server);
        if (rec.rfind("<31>", 0) != 0) return "debug record: " + rec;

        // The service restarts: the next write reconnects once and goes through.
        close(server);
        server = bindSyslogServer();
        if (server < 0) return "rebind failed";
        l.infof("after restart");
        rec = receive(server);
        if (rec.rfind("<30>", 0) != 0 || rec.find("after restart") == std::string::npos)
            return "after reconnect: " + rec;
        return "";
    });
    EXPECT_EQ(answer, "");
}

// Without a service the first logger of a run finds none, and no later one knocks again (a run
// that logs nothing would otherwise pay a failed connection for each of its loggers); a forked
// child is a run of its own.
TEST(LogSyslog, TriedOncePerRun) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    std::string answer = inNamespace([]() -> std::string {
        vt::nstest::mountTmpfs("/dev");
        applyEnv({});
        vt::log::Logger& none = vt::log::newLogger("vantrel/nosyslog");
        if (!none.backendTypes().empty()) return "a syslog backend without a service";
        int server = bindSyslogServer();
        if (server < 0) return "bind /dev/log failed";
        vt::log::Logger& later = vt::log::newLogger("vantrel/later");
        if (!later.backendTypes().empty()) return "a second try in the same run";
        later.warningf("not sent");
        none.warningf("not sent either");
        // Silence is the expected answer, so the full timeout is spent here; one second keeps the
        // test short.
        if (std::string rec = receive(server, 1); !rec.empty()) return "a record reached the service: " + rec;

        pid_t child = fork();
        if (child == 0) {
            vt::log::Logger& own = vt::log::newLogger("vantrel/child");
            own.warningf("from the child");
            // _exit skips the exit handlers and static destructors that the child inherited from
            // the test program.
            _exit(own.backendTypes() == std::vector<std::string>{"syslog"} ? 0 : 1);
        }
        int status = 0;
        // The child can be gone before its record is read, as the datagram waits in the server
        // socket's queue.
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child made no connection of its own";
        if (receive(server).find("from the child") == std::string::npos) return "the child's record is missing";
        return "";
    });
    EXPECT_EQ(answer, "");
}
