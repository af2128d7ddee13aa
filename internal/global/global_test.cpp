/*
 * Checks the configuration loader and the start-up descriptor handling from outside, through the
 * public functions. The loader tests write small files to a temporary directory, load them with a
 * collecting callback and compare both the settings and the exact messages. What happens before
 * main() cannot be repeated in a running process, so the descriptor tests fork and execute the
 * test binary again, with an environment variable telling the new process to act as the child.
 * Children report through their exit status, 0 for success.
 */
#include "internal/global/global.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace {

// A fresh directory for one test, deleted with its contents when the object goes out of scope.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/global_test_XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf " + path).c_str()); }
    std::string write(const std::string& name, const std::string& text) const {
        std::string p = path + "/" + name;
        // The temporary stream closes at the end of this statement, so the file is complete on
        // disk before its path is returned.
        std::ofstream(p) << text;
        return p;
    }
};

struct Loaded {
    vt::global::Config cfg;
    std::vector<std::string> diag;
};

// Gathers the messages in order, one element per call of the callback, so tests can count them.
Loaded loadFrom(const std::string& first, const std::string& second) {
    Loaded l;
    l.cfg = vt::global::loadConfigFrom(first, second, [&](const std::string& s) { l.diag.push_back(s); });
    return l;
}

// The second path does not exist, so a text that fails to load shows up as two messages and not as
// a silent fallback. The directory may go on return because the settings are already in memory.
Loaded loadText(const std::string& text) {
    TempDir d;
    return loadFrom(d.write("a.conf", text), d.path + "/missing");
}

}  // namespace

TEST(GlobalConfig, NoFileGivesDefaultsAndTwoMessages) {
    TempDir d;
    Loaded l = loadFrom(d.path + "/a", d.path + "/b");
    // One message for each file that failed.
    ASSERT_EQ(l.diag.size(), 2u);
    // The words "from /root" are fixed text and do not follow the second path passed in.
    EXPECT_EQ(l.diag[0], "Failed to load config:failed to load config from " + d.path + "/a: open " + d.path +
                             "/a: no such file or directory, try to load config from /root.\n");
    EXPECT_EQ(l.diag[1], "Failed to load config:failed to load config from " + d.path + "/b: open " + d.path +
                             "/b: no such file or directory, fallback to default config.\n");
    EXPECT_EQ(l.cfg.maxBackupDeploys, 1);
    EXPECT_TRUE(l.cfg.autoRollbackOnFailure);
    EXPECT_TRUE(l.cfg.optSharedAcrossDeploys);
    EXPECT_EQ(l.cfg.autoRefreshSizeThreshold, 200);
    EXPECT_FALSE(l.cfg.skipSystemPackagesMigration);
    EXPECT_EQ(l.cfg.logLevel, "");
}

TEST(GlobalConfig, SecondFileWhenTheFirstFails) {
    TempDir d;
    std::string second = d.write("second.conf", "[global]\nmax-backup-deploys = 7\n");
    Loaded l = loadFrom(d.path + "/missing", second);
    ASSERT_EQ(l.diag.size(), 1u);
    EXPECT_NE(l.diag[0].find("try to load config from /root."), std::string::npos);
    EXPECT_EQ(l.cfg.maxBackupDeploys, 7);

    // A malformed first file counts as failing too.
    std::string bad = d.write("bad.conf", "[global]\nthis is not ini\n");
    // `l` is replaced as a whole, so the count below covers this load alone.
    l = loadFrom(bad, second);
    ASSERT_EQ(l.diag.size(), 1u);
    EXPECT_EQ(l.cfg.maxBackupDeploys, 7);
}

TEST(GlobalConfig, ValuesWarningsAndFallbacks) {
    struct Case {
        std::string text;
        std::function<void(const vt::global::Config&)> check;
        std::string warning;  // empty: none
    };
    using C = const vt::global::Config&;
    // Out-of-range numbers are clamped without a warning, and only text that does not parse gives
    // one. The prefix sets the base: 0x10 is 16 and 010 is 8. The refresh threshold has no bounds,
    // so -3 stays.
    std::vector<Case> cases = {
        {"max-backup-deploys = 0", [](C c) { EXPECT_EQ(c.maxBackupDeploys, 1); }, ""},
        {"max-backup-deploys = -5", [](C c) { EXPECT_EQ(c.maxBackupDeploys, 1); }, ""},
        {"max-backup-deploys = 100", [](C c) { EXPECT_EQ(c.maxBackupDeploys, 99); }, ""},
        {"max-backup-deploys = 0x10", [](C c) { EXPECT_EQ(c.maxBackupDeploys, 16); }, ""},
        {"max-backup-deploys = 010", [](C c) { EXPECT_EQ(c.maxBackupDeploys, 8); }, ""},
        {"max-backup-deploys = ten", [](C c) { EXPECT_EQ(c.maxBackupDeploys, 1); },
         "warning: invalid value \"ten\" for global config key \"max-backup-deploys\": strconv.ParseInt: parsing "
         "\"ten\": invalid syntax; using default value \"1\"\n"},
        {"max-backup-deploys =", [](C c) { EXPECT_EQ(c.maxBackupDeploys, 1); }, ""},
        {"max-backup-deploys = \"  \"", [](C c) { EXPECT_EQ(c.maxBackupDeploys, 1); }, ""},
        {"auto-rollback-on-failure = off", [](C c) { EXPECT_FALSE(c.autoRollbackOnFailure); }, ""},
        {"auto-rollback-on-failure = maybe", [](C c) { EXPECT_TRUE(c.autoRollbackOnFailure); },
         "warning: invalid value \"maybe\" for global config key \"auto-rollback-on-failure\": parsing \"maybe\": "
         "invalid syntax; using default value \"true\"\n"},
        {"auto-refresh-size-threshold = -3", [](C c) { EXPECT_EQ(c.autoRefreshSizeThreshold, -3); }, ""},
        {"Max-Backup-Deploys = 5\nOPT-SHARED-ACROSS-DEPLOYS = false",
         [](C c) {
             // Keys match by exact case, so both lines count as unknown keys: they are ignored
             // without a message and the defaults stay.
             EXPECT_EQ(c.maxBackupDeploys, 1);
             EXPECT_TRUE(c.optSharedAcrossDeploys);
         },
         ""},
        {"log-level = debug\nostree-preferred-domains = a.example,b.example\nskip-system-packages-migration = yes\n"
         "keep-failed-boot-entry = 1\nmerge-modification-enabled = on\nrefresh-full-merge-enabled = TRUE",
         [](C c) {
             EXPECT_EQ(c.logLevel, "debug");
             EXPECT_EQ(c.ostreePreferredDomains, "a.example,b.example");
             EXPECT_TRUE(c.skipSystemPackagesMigration);
             EXPECT_TRUE(c.keepFailedBootEntry);
             EXPECT_TRUE(c.mergeModificationEnabled);
             EXPECT_TRUE(c.refreshFullMergeEnabled);
         },
         ""},
        {"log-level =", [](C c) { EXPECT_EQ(c.logLevel, ""); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Loaded l = loadText("[global]\n" + c.text + "\n");
        c.check(l.cfg);
        if (c.warning.empty()) {
            // The streamed l.diag[0] is evaluated only when the expectation fails, that is when
            // there is an element to show.
            EXPECT_TRUE(l.diag.empty()) << l.diag[0];
        } else {
            ASSERT_EQ(l.diag.size(), 1u);
            EXPECT_EQ(l.diag[0], c.warning);
        }
    }
}

TEST(GlobalConfig, KeysOutsideTheGlobalSectionAreIgnored) {
    // The first key stands before any section header and the second in another section; each value
    // differs from its default, so a leak would show.
    Loaded l = loadText("max-backup-deploys = 5\n[other]\nauto-rollback-on-failure = false\n");
    EXPECT_TRUE(l.diag.empty());
    EXPECT_EQ(l.cfg.maxBackupDeploys, 1);
    EXPECT_TRUE(l.cfg.autoRollbackOnFailure);
}

TEST(GlobalConfig, DiagnosticWriterPrefixesTheDate) {
    // Empties the stdio buffers first, so that no pending output lands in the temporary file once
    // descriptor 2 points to it.
    fflush(nullptr);
    char tmpl[] = "/tmp/global_diag_XXXXXX";
    int tmp = mkstemp(tmpl);
    // The name goes at once; the open descriptor keeps the file alive until it is closed.
    unlink(tmpl);
    int saved = dup(2);
    dup2(tmp, 2);
    vt::global::diagPrint("Failed to load config:x, fallback to default config.\n");
    // Restored before the checks, so that whatever is written to standard error from here on
    // reaches its usual target.
    dup2(saved, 2);
    close(saved);
    char buf[256] = {0};
    // Reads from offset 0 because the write moved the offset that `tmp` shares with descriptor 2.
    // The byte held back keeps `buf` terminated for the message below.
    ssize_t n = pread(tmp, buf, sizeof buf - 1, 0);
    close(tmp);
    ASSERT_GT(n, 0);
    // The match covers the whole output, so a second newline or a repeated prefix would fail.
    EXPECT_TRUE(RE2::FullMatch(std::string(buf, static_cast<size_t>(n)),
                               R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Failed to load config:x, fallback to default config\.\n)"))
        << buf;
}

TEST(GlobalRun, SettingsStartUnset) {
    // This is the process-wide object, so the test holds only while nothing else in this process
    // has changed it.
    const auto& s = vt::global::runSettings();
    EXPECT_EQ(s.lockWait.global, vt::global::WaitLock::No);
    EXPECT_EQ(s.lockWait.boot, vt::global::WaitLock::No);
    EXPECT_EQ(s.lockWait.timeout, vt::Duration::max());
    EXPECT_FALSE(s.lockWait.callback);
    EXPECT_FALSE(s.startTime);
}

// Run as a child with descriptor 7 passed in: only what the parent passed counts as inherited.
TEST(GlobalFds, InheritedDescriptors) {
    // Child role, entered after the exec below; the record was already taken before main().
    if (getenv("GLOBAL_TEST_FD_CHILD")) {
        vt::global::recordInheritedFds();  // already done at start: no effect
        int own = open("/dev/null", O_RDONLY | O_CLOEXEC);
        // 7 came through the exec, while `own` was opened after the record and 8 was not open when
        // the program started.
        bool ok = vt::global::isInheritedFd(0) && vt::global::isInheritedFd(7) && !vt::global::isInheritedFd(own) &&
                  !vt::global::isInheritedFd(8);
        _exit(ok ? 0 : 3);
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = open("/dev/null", O_RDONLY);
        // A copy made by dup2 has close-on-exec clear, so 7 survives the exec.
        dup2(fd, 7);
        close(fd);
        // If the test process itself was given an 8, the exec now closes it; if not, the call just
        // fails.
        fcntl(8, F_SETFD, FD_CLOEXEC);
        setenv("GLOBAL_TEST_FD_CHILD", "1", 1);
        // A fork alone would keep the parent's record. Only a new program image runs the start-up
        // constructor again, and the filter limits it to this test.
        execl("/proc/self/exe", "global_test", "--gtest_filter=GlobalFds.InheritedDescriptors", nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A configuration that is a FIFO, a link to a device or a huge file must neither hang nor
// exhaust memory: it fails like an unreadable file and the defaults hold.
TEST(GlobalConfig, SpecialFilesFailAtOnce) {
    TempDir d;
    // Opening a FIFO for reading normally blocks until a writer comes, and none does here.
    ASSERT_EQ(mkfifo((d.path + "/fifo.conf").c_str(), 0600), 0);
    ASSERT_EQ(symlink("/dev/zero", (d.path + "/zero.conf").c_str()), 0);
    {
        std::ofstream big(d.path + "/big.conf");
        // The limit is 16 << 20 = 16777216 bytes, and the comment line alone exceeds it. The valid
        // setting comes first, so a loader that merely cut the file short would give 5 and not the
        // default 1.
        big << "[global]\nmax-backup-deploys = 5\n# " << std::string((16 << 20) + 1, 'x') << "\n";
    }
    struct Case {
        std::string file, reason;
    };
    for (const Case& c : {Case{"fifo.conf", "not a regular file"}, Case{"zero.conf", "not a regular file"},
                          Case{"big.conf", "file is larger than 16777216 bytes"}}) {
        SCOPED_TRACE(c.file);
        // Each case has its own process, so a hang or a crash ends the child and not the whole
        // test run.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(10);  // a read that blocks ends the child with SIGALRM
            Loaded l = loadFrom(d.path + "/" + c.file, d.path + "/missing");
            // Two messages: the special file was refused, then the fallback was missing. The
            // reason must be in the first.
            bool ok = l.diag.size() == 2 && l.diag[0].find(c.reason) != std::string::npos &&
                      l.cfg.maxBackupDeploys == 1;
            if (!ok && !l.diag.empty()) fprintf(stderr, "%s", l.diag[0].c_str());
            _exit(ok ? 0 : 3);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by the alarm did not exit normally and fails here with its signal number.
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// Run as a child whose caller closed every standard descriptor: at start they were opened on
// /dev/null, so the program's own files never take those numbers.
TEST(GlobalFds, ClosedStandardDescriptorsGetDevNull) {
    if (getenv("GLOBAL_TEST_STDFD_CHILD")) {
        bool ok = true;
        for (int fd = 0; fd <= 2; ++fd) {
            char buf[64] = {};
            // readlink adds no terminator; the zeroed buffer and the byte held back provide it.
            ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
            // Close-on-exec must be clear too, or programs started from here would again begin
            // with these numbers closed.
            ok = ok && n > 0 && std::string(buf) == "/dev/null" && (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0;
        }
        // An open takes the lowest free number, so a result above 2 shows that 0, 1 and 2 are all
        // occupied.
        int own = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
        _exit(ok && own > 2 ? 0 : 3);
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("GLOBAL_TEST_STDFD_CHILD", "1", 1);
        // Closed in the child just before the exec, so the new image starts without them and its
        // constructor has to fill them.
        close(0);
        close(1);
        close(2);
        execl("/proc/self/exe", "global_test", "--gtest_filter=GlobalFds.ClosedStandardDescriptorsGetDevNull",
              nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // 3 means a check in the child failed, 127 that the exec failed or that /dev/null could not be
    // opened at start.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
