#include "cmd/vantrel/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "internal/global/global.h"
#include "pkg/paths/paths.h"
#include "internal/subcmd/cmdutil/output.h"
#include "pkg/base/format.h"
#include "pkg/log/log.h"
#include "pkg/mount/nstest/nstest.h"

using namespace std::chrono_literals;

namespace {

// The component loggers exist from the start of the process, one object per name, before any
// of them has logged: a logger made on first use would miss the start-up reconfiguration, and a
// second object of one name would take a second syslog connection and miss the other's settings.
TEST(Loggers, EachNameIsMadeOnceAtStart) {
    std::map<std::string, int> count;
    for (auto* l : vt::log::allLoggers()) ++count[l->name()];
    for (const auto& [name, n] : count) EXPECT_EQ(n, 1) << name;
    // Those whose components this test program always links (which objects a test program
    // takes depends on what it references).
    for (const char* name : {"vantrel", "vantrel/subcmd/cmdutil", "vantrel/filelock", "vantrel/utils",
                             "vantrel/ostree", "vantrel/deploycfg", "vantrel/admin", "vantrel/upgrade"})
        EXPECT_EQ(count[name], 1) << name;
    EXPECT_EQ(&vt::log::sharedLogger("vantrel"), &vt::log::sharedLogger("vantrel"));
}

// Silences standard output and error while a block runs.
class Quiet {
public:
    Quiet() {
        fflush(nullptr);
        out_ = dup(1);
        err_ = dup(2);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        close(null);
    }
    ~Quiet() {
        dup2(out_, 1);
        dup2(err_, 2);
        close(out_);
        close(err_);
    }

private:
    int out_, err_;
};

void clearEnv() {
    for (const char* n : {"VANTREL_WAIT_LOCK", "VANTREL_WAIT_BOOT_LOCK", "YPQ_DEBUG_LEVEL", "YPQ_DEBUG",
                          "YPQ_DEBUG_MATCH", "YPQ_DEBUG_CONSOLE"})
        unsetenv(n);
}

// Runs `body` in a private mount namespace and a throwaway root (with an empty /run); its answer
// ("" for success) is checked there, and a failed child gives a text here too.
std::string withPrivateRun(const std::function<std::string()>& body) {
    int status = vt::nstest::runInPrivateNamespace([&] { EXPECT_EQ(body(), ""); });
    return status == 0 ? "" : "the namespace child ended with status " + std::to_string(status);
}

const char* const kPidFile = vt::paths::kAutoRefreshPidFile.data();

void writeFile(const char* path, const std::string& text) {
    int fd = open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0) return;
    (void)!write(fd, text.data(), text.size());
    close(fd);
}

}  // namespace

TEST(RootPreRun, RunSettings) {
    vt::cli::setTraverseRunHooks(true);
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<const char*, const char*>> env;
        bool wait, waitBoot;
        vt::Duration timeout;
        bool json;
    };
    const vt::Duration kMax = vt::Duration::max();
    std::vector<Case> cases = {
        {{}, {}, false, false, 10min, false},
        {{"--wait"}, {}, true, false, 10min, false},
        {{"--wait=false"}, {}, true, false, 10min, false},
        {{"-W"}, {}, false, true, 10min, false},
        {{"-wW", "-j"}, {}, true, true, 10min, true},
        {{}, {{"VANTREL_WAIT_LOCK", "1"}}, true, false, 10min, false},
        {{}, {{"VANTREL_WAIT_LOCK", "true"}}, false, false, 10min, false},
        {{}, {{"VANTREL_WAIT_LOCK", "01"}}, false, false, 10min, false},
        {{}, {{"VANTREL_WAIT_LOCK", "1 "}}, false, false, 10min, false},
        {{}, {{"VANTREL_WAIT_BOOT_LOCK", "1"}}, false, true, 10min, false},
        {{"-t", "30s"}, {}, false, false, 30s, false},
        {{"-t30s"}, {}, false, false, 30s, false},
        {{"--wait-timeout=1h30m"}, {}, false, false, 90min, false},
        {{"--wait-timeout=abc"}, {}, false, false, 10min, false},
        {{"--wait-timeout="}, {}, false, false, 10min, false},
        {{"--wait-timeout=-1s"}, {}, false, false, kMax, false},
        {{"--wait-timeout=-1"}, {}, false, false, 10min, false},
        {{"--wait-timeout=0"}, {}, false, false, 0s, false},
        {{"--json"}, {}, false, false, 10min, true},
        {{"completion", "--wait"}, {}, true, false, 10min, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(vt::sprintf("%v %v", c.args, c.env.empty() ? "" : c.env[0].second));
        clearEnv();
        for (const auto& [k, v] : c.env) setenv(k, v, 1);
        vt::global::runSettings() = {};
        vt::cmdutil::setJsonMode(false);
        auto root = vt::vantrel::newRootCommand();
        vt::Result<void> r;
        {
            Quiet q;
            r = root->execute(c.args);
        }
        ASSERT_TRUE(r) << r.error().text();
        const auto& s = vt::global::runSettings();
        EXPECT_EQ(s.lockWait.global == vt::global::WaitLock::Yes, c.wait);
        EXPECT_EQ(s.lockWait.boot == vt::global::WaitLock::Yes, c.waitBoot);
        EXPECT_EQ(s.lockWait.timeout, c.timeout);
        EXPECT_TRUE(s.startTime.has_value());
        EXPECT_TRUE(static_cast<bool>(s.lockWait.callback));
        EXPECT_EQ(vt::cmdutil::jsonMode(), c.json);
    }
    clearEnv();
    vt::cmdutil::setJsonMode(false);
}

TEST(RootPreRun, InvalidTimeoutIsAWarning) {
    clearEnv();
    vt::cli::setTraverseRunHooks(true);
    auto root = vt::vantrel::newRootCommand();
    fflush(nullptr);
    char tmpl[] = "/tmp/root_test_XXXXXX";
    int tmp = mkstemp(tmpl);
    unlink(tmpl);
    int saved = dup(2);
    dup2(tmp, 2);
    auto r = root->execute({"-v", "--wait-timeout=abc"});
    vt::log::setVerbose(false);
    dup2(saved, 2);
    close(saved);
    std::string text(8192, '\0');
    ssize_t n = pread(tmp, text.data(), text.size(), 0);
    close(tmp);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    ASSERT_TRUE(r);
    EXPECT_NE(text.find(": Invalid wait-timeout value \"abc\": time: invalid duration \"abc\" (example: 10m, 30s, 1h, "
                        "negative value for forever). Using default 10m\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("<warning> root.cpp:"), 0u) << text;
}

// What the entry makes of the tree's answer: a re-executed run's status passes on silently,
// through any wrapping; every other error goes to the error handler.
TEST(ExitStatus, ReExecutedRunPassesItsStatusOn) {
    struct Case {
        vt::Result<void> result;
        int status;
        bool says;  // something on standard output or error
    };
    const vt::Error reExec = vt::Error::withPayload("ended with status 7", vt::ExitStatus{7});
    const Case cases[] = {
        {{}, 0, false},
        {vt::Unexpected(reExec), 7, false},
        {vt::Unexpected(vt::errorf("failed to remount /usr in re-exec: %w", reExec)), 7, false},
        {vt::Unexpected(vt::Error::withPayload("ended with status 0", vt::ExitStatus{0})), 0, false},
        {vt::Unexpected(vt::errorf("plain failure")), 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.result ? "success" : c.result.error().text());
        vt::cmdutil::setJsonMode(false);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        fflush(nullptr);
        int out = dup(1), err = dup(2);
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[1]);
        int status = vt::vantrel::exitStatus(c.result);
        fflush(nullptr);
        dup2(out, 1);
        dup2(err, 2);
        close(out);
        close(err);
        std::string said(65536, '\0');
        ssize_t n = read(p[0], said.data(), said.size());
        close(p[0]);
        said.resize(n > 0 ? static_cast<size_t>(n) : 0);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(!said.empty(), c.says) << said;
    }
}

// Only a live process of this same program is signalled, at the first second only, and
// problems with the PID file are silent.
TEST(AutoRefreshPid, FirstWaitCallbackSignalsOnlyThisProgram) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    std::string answer = withPrivateRun([]() -> std::string {
        clearEnv();
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR1);
        sigprocmask(SIG_BLOCK, &set, nullptr);

        // A process of this program standing for a running automatic refresh, which takes the
        // signal.
        pid_t refresh = fork();
        if (refresh == 0) {
            struct sigaction sa{};
            sa.sa_handler = [](int) {};
            sigaction(SIGUSR1, &sa, nullptr);
            struct timespec ts{10, 0};
            _exit(sigtimedwait(&set, nullptr, &ts) == SIGUSR1 ? 0 : 1);
        }
        // A process of this program that SIGUSR1 would kill: any other run of the program.
        pid_t plain = fork();
        if (plain == 0) {
            sigprocmask(SIG_UNBLOCK, &set, nullptr);
            signal(SIGUSR1, SIG_DFL);
            pause();
            _exit(0);
        }
        // A process of another program that now holds a stale number.
        pid_t other = fork();
        if (other == 0) {
            sigprocmask(SIG_UNBLOCK, &set, nullptr);
            execl("/bin/sleep", "sleep", "30", nullptr);
            _exit(127);
        }
        usleep(100 * 1000);
        std::string failures;

        writeFile(kPidFile, std::to_string(other) + "\n");
        vt::vantrel::firstWaitCallback(1);
        usleep(200 * 1000);
        int st;
        if (waitpid(other, &st, WNOHANG) != 0) failures += "the other program was signalled\n";
        kill(other, SIGKILL);
        waitpid(other, &st, 0);

        writeFile(kPidFile, std::to_string(plain));
        vt::vantrel::firstWaitCallback(1);
        usleep(200 * 1000);
        if (waitpid(plain, &st, WNOHANG) != 0) failures += "a run that does not take SIGUSR1 was signalled\n";
        kill(plain, SIGKILL);
        waitpid(plain, &st, 0);

        writeFile(kPidFile, "  " + std::to_string(refresh) + "\n");
        vt::vantrel::firstWaitCallback(2);  // not the first second
        usleep(200 * 1000);
        if (waitpid(refresh, &st, WNOHANG) != 0) failures += "signalled after the first second\n";
        vt::vantrel::firstWaitCallback(1);
        if (waitpid(refresh, &st, 0) != refresh || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
            failures += "the refresh did not get SIGUSR1\n";

        // Nothing to signal and nothing said.
        vt::log::setVerbose(true);
        int saved = dup(2);
        char tmpl[] = "/tmp/root_test_cb_XXXXXX";
        int tmp = mkstemp(tmpl);
        unlink(tmpl);
        dup2(tmp, 2);
        for (const char* content : {"0", "-5", "junk", ""}) {
            writeFile(kPidFile, content);
            vt::vantrel::firstWaitCallback(1);
        }
        unlink(kPidFile);
        vt::vantrel::firstWaitCallback(1);
        dup2(saved, 2);
        vt::log::setVerbose(false);
        struct stat sb;
        fstat(tmp, &sb);
        if (sb.st_size != 0) failures += "messages for a PID file without a process\n";
        return failures;
    });
    EXPECT_EQ(answer, "");
}
