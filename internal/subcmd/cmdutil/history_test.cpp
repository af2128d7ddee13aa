/*
 * Checks the text of a history entry, the log file it ends up in and the rewrite of GRUB_DEFAULT
 * lines. An entry depends on process-wide state, namely the start time in global::runSettings()
 * and the texts last given to SetLogInfo, so a test that compares an entry sets both first. The
 * tests that touch the log file need root and mount a tmpfs over /var/log in a private namespace.
 * One of them starts this same program again through a symlink, and the child's HistoryChild.Write
 * does the writing that the parent then checks.
 */
#include "internal/subcmd/cmdutil/history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/global/global.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::cmdutil {
namespace {

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body,
// before any namespace is entered.
#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

const std::string kLog(kHistoryLogFile);

TEST(HistoryEntry, LinesAndTimeForm) {
    const char* oldTz = std::getenv("TZ");
    // Copied because setenv may invalidate the pointer getenv returned; afterwards oldTz only
    // tells an unset variable from a set one.
    std::string savedTz = oldTz ? oldTz : "";
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    // The fraction is given in nanoseconds: 120000000 prints as ".12" without trailing zeros,
    // while the end time, with no fraction, prints none.
    global::runSettings().startTime = Time::fromUnix(1700000000, 120000000);
    SetLogInfo("", "");
    EXPECT_EQ(historyEntry("vantrel admin deploy", Time::fromUnix(1700000005)),
              "Start-Date: 2023-11-14 22:13:20.12 +0000 UTC\n"
              "Commandline: vantrel admin deploy\n"
              "End-Date: 2023-11-14 22:13:25 +0000 UTC\n\n");
    // With both texts set, their lines stand between the command line and the end date.
    SetLogInfo("abc", "abc.0");
    EXPECT_EQ(historyEntry("vantrel x", Time::fromUnix(1700000005)),
              "Start-Date: 2023-11-14 22:13:20.12 +0000 UTC\n"
              "Commandline: vantrel x\n"
              "Commit: abc\n"
              "Deploy: abc.0\n"
              "End-Date: 2023-11-14 22:13:25 +0000 UTC\n\n");
    // Each text is dropped on its own: an empty deployment leaves out its line although a commit
    // is set.
    SetLogInfo("inc", "");
    EXPECT_EQ(historyEntry("v", Time::fromUnix(1700000005)).find("Deploy:"), std::string::npos);
    SetLogInfo("", "");
    // An unset TZ must be unset again, since an empty one means UTC and not the system's local
    // time.
    if (oldTz) {
        ::setenv("TZ", savedTz.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

// Run by WriteHistoryLog below as a program of its own, started through a link of another name.
TEST(HistoryChild, Write) {
    // Without the variable, an ordinary run of all tests would append an entry to the machine's
    // real log.
    if (!std::getenv("VT_HISTORY_CHILD")) GTEST_SKIP() << "only as a child of History.WritesEntriesThroughALink";
    global::runSettings().startTime = Time::now();
    SetLogInfo("c0ffee", "c0ffee.3");
    WriteHistoryLog();
}

TEST(History, WritesEntriesThroughALink) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        ASSERT_TRUE(nstest::mountTmpfs("/var/log"));
        // The link lives on the fresh /var/log, not on a tmpfs over /tmp: the build tree (and so
        // this very program) may itself lie below /tmp.
        char exe[4096];
        // readlink does not terminate its result, so one byte is held back for the zero added
        // below.
        ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
        ASSERT_GT(n, 0);
        exe[n] = 0;
        ASSERT_EQ(::symlink(exe, "/var/log/other-name"), 0);
        ::umask(0);
        // The first round has to create the directory and the file, the second has to append to
        // them. With the umask cleared, the modes checked afterwards are exactly those the writer
        // asked for.
        for (int round = 0; round < 2; ++round) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::setenv("VT_HISTORY_CHILD", "1", 1);
                int devnull = ::open("/dev/null", O_WRONLY);
                ::dup2(devnull, 1);
                ::execl("/var/log/other-name", "other-name", "--gtest_filter=HistoryChild.Write", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            // A failed exec shows here as 127, but a skipped child test would also exit with 0;
            // only the text check below proves that entries were written.
            ASSERT_EQ(nstest::waitStatus(pid), 0);
        }
        struct stat st;
        ASSERT_EQ(::stat("/var/log/vantrel", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        ASSERT_EQ(::stat(kLog.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);

        std::string text = nstest::readFile(kLog);
        // The expected command line starts with the real program's base name, not with
        // "other-name" from argv[0].
        const std::string base = std::string(exe).substr(std::string(exe).rfind('/') + 1);
        // This test leaves the time zone alone, so offset and zone name are matched by form only.
        const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} \S+)";
        const std::string one = "Start-Date: " + time + "\n" + "Commandline: " + RE2::QuoteMeta(base) +
                                " --gtest_filter=HistoryChild\\.Write\n" + "Commit: c0ffee\nDeploy: c0ffee\\.3\n" +
                                "End-Date: " + time + "\n\n";
        // FullMatch covers the whole text, so the file must hold two entries and nothing else.
        EXPECT_TRUE(RE2::FullMatch(text, "(?s)" + one + one)) << text;
    });
}

TEST(History, UnwritableDirectoryIsOnlyAWarning) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        ASSERT_TRUE(nstest::mountTmpfs("/var/log", "mode=0755"));
        // A read-only mount stops root too, which permission bits would not.
        ASSERT_EQ(::system("mount -o remount,ro /var/log"), 0);
        WriteHistoryLog();  // must not crash or throw
        EXPECT_NE(::access(kLog.c_str(), F_OK), 0);
    });
}

TEST(ResetYpqGrubDefault, Cases) {
    struct Case {
        const char* name;
        const char* before;
        bool changed;
        const char* after;
    };
    // A rewritten line loses its indentation and trailing comment, and a missing final newline is
    // added; a file without a line to change stays as it was.
    const Case cases[] = {
        {"saved", "GRUB_TIMEOUT=5\nGRUB_DEFAULT=saved\n", true, "GRUB_TIMEOUT=5\nGRUB_DEFAULT=0\n"},
        {"indented with comment", "  GRUB_DEFAULT = 2 # second\n", true, "GRUB_DEFAULT=0\n"},
        {"commented", "# GRUB_DEFAULT=2\n  #GRUB_DEFAULT=3\n", false, "# GRUB_DEFAULT=2\n  #GRUB_DEFAULT=3\n"},
        {"already zero", "GRUB_DEFAULT=0\n", false, "GRUB_DEFAULT=0\n"},
        {"two lines", "GRUB_DEFAULT=1\nX=1\n\tGRUB_DEFAULT=saved\n", true, "GRUB_DEFAULT=0\nX=1\nGRUB_DEFAULT=0\n"},
        {"no final newline", "A=1\nGRUB_DEFAULT=4", true, "A=1\nGRUB_DEFAULT=0\n"},
        {"other keys", "GRUB_DEFAULTS=1\nMY_GRUB_DEFAULT=2\n", false, "GRUB_DEFAULTS=1\nMY_GRUB_DEFAULT=2\n"},
    };
    char dir[] = "/tmp/ypq-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/11_ypq.cfg";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(nstest::writeFile(file, c.before, 0600));
        auto r = ResetYpqGrubDefault(file);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, c.changed);
        EXPECT_EQ(nstest::readFile(file), c.after);
        struct stat st;
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);  // an existing file keeps its mode
    }
    auto missing = ResetYpqGrubDefault(std::string(dir) + "/missing.cfg");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    auto isDir = ResetYpqGrubDefault(dir);
    ASSERT_FALSE(isDir);
    // rfind with position 0 tests for a prefix, which leaves the system's own error text open.
    EXPECT_EQ(isDir.error().text().rfind("failed to read file " + std::string(dir) + ": ", 0), 0u) << isDir.error().text();
    ::unlink(file.c_str());
    ::rmdir(dir);
}

}  // namespace
}  // namespace vt::cmdutil
