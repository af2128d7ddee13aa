/*
 * Exercises the namespace runner and its set-up helpers from both sides of the fork: a body makes
 * changes in the child, then the parent looks at the host's paths to see what came through.
 * Changes to system paths must be gone afterwards, while files in the caller's own temporary
 * directory must remain. Further tests make set-up steps fail on purpose, or call them in the test
 * process, and expect the process to end there.
 */
#include "pkg/mount/nstest/nstest.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace vt::nstest {
namespace {

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body, before
// any set-up.
#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

// lstat does not follow links, so a dangling symlink counts as existing.
bool exists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

// Keeps the permission, setuid, setgid and sticky bits; a path that cannot be examined gives 0.
mode_t modeOf(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// System paths a test makes or changes stay inside the child's root: the host sees none of them.
TEST(Namespace, SystemPathsStayInTheThrowawayRoot) {
    NEEDS_ROOT();
    const std::string top = "/nstest-probe-" + std::to_string(::getpid());
    const std::string tmpEntry = "/tmp/nstest-probe-" + std::to_string(::getpid());
    const mode_t tmpMode = modeOf("/tmp");
    EXPECT_EQ(runInPrivateNamespace([&] {
                  ASSERT_TRUE(mountTmpfs(top + "/boot"));
                  ASSERT_TRUE(makeDirs(top + "/persistent/ostree"));
                  ASSERT_TRUE(writeFile(tmpEntry, "x"));
                  ASSERT_EQ(::chmod("/tmp", 0700), 0);
                  EXPECT_TRUE(exists(top + "/persistent/ostree"));
                  // The host's system trees are shown read-only.
                  EXPECT_FALSE(writeFile("/etc/nstest-probe", "x"));
                  EXPECT_TRUE(exists("/proc/self/mountinfo"));
              }),
              0);
    EXPECT_FALSE(exists(top));
    EXPECT_FALSE(exists(tmpEntry));
    EXPECT_EQ(modeOf("/tmp"), tmpMode);
    EXPECT_FALSE(exists("/etc/nstest-probe"));
}

// The caller's own temporary directories are writable in the child, the source tree read-only.
TEST(Namespace, ShowsTheCallersTemporaryDirectoriesAndTheSourceTree) {
    NEEDS_ROOT();
    // Made before the fork because the runner collects the caller's directories then. The child's
    // clean-up skips it, as its owner is the parent's pid, so the file written there can still be
    // read afterwards.
    std::string dir = makeTempDir("nstest-own");
    ASSERT_FALSE(dir.empty());
    const char* source = std::getenv("VT_SOURCE_DIR");
    EXPECT_EQ(runInPrivateNamespace([&] {
                  EXPECT_TRUE(writeFile(dir + "/from-child", "hello"));
                  if (source) {
                      EXPECT_TRUE(exists(std::string(source) + "/CMakeLists.txt"));
                      EXPECT_FALSE(writeFile(std::string(source) + "/nstest-probe", "x"));
                  }
                  EXPECT_TRUE(exists(selfDir()));
              }),
              0);
    EXPECT_EQ(readFile(dir + "/from-child"), "hello");
    if (source) {
        EXPECT_FALSE(exists(std::string(source) + "/nstest-probe"));
    }
}

// A helper of the test's own whose ASSERT fails only returns; the set-up helper it called has
// already ended the child, so the body never goes on.
void mountOnAFileAsAVoidHelper(const std::string& file) { ASSERT_TRUE(mountTmpfs(file + "/below")); }

TEST(Namespace, AFailedSetUpEndsTheChild) {
    NEEDS_ROOT();
    std::string dir = makeTempDir("nstest-end");
    ASSERT_FALSE(dir.empty());
    struct Case {
        const char* name;
        std::function<void()> step;
    };
    // With marker-file a regular file, makeDirs accepts EEXIST for it, then fails on the component
    // below with ENOTDIR, which ends the child with status 2.
    const Case cases[] = {
        {"tmpfs below a file", [&] { mountOnAFileAsAVoidHelper(dir + "/marker-file"); }},
        {"bind of a missing directory", [&] { bindMount(dir + "/missing", dir, true); }},
        {"root below a file", [&] { enterSandboxRoot(dir + "/marker-file/root"); }},
    };
    ASSERT_TRUE(writeFile(dir + "/marker-file", ""));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        // The runner adds one nonfatal failure for a nonzero status; this macro absorbs it and
        // requires exactly one.
        EXPECT_NONFATAL_FAILURE(status = runInPrivateNamespace([&] {
                                    c.step();
                                    writeFile(dir + "/went-on", "x");
                                }),
                                "the namespace child ended with status 2");
        EXPECT_EQ(status, 2);
        EXPECT_FALSE(exists(dir + "/went-on"));
    }
}

TEST(NamespaceDeathTest, SetUpHelpersRefuseToRunInTheTestProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The check for a namespace child comes before any mkdir or mount, so the abort leaves no
    // directory behind.
    EXPECT_DEATH(mountTmpfs("/nstest-never"), "refusing to mount tmpfs on /nstest-never outside a namespace child");
    EXPECT_DEATH(enterSandboxRoot("/nstest-never"), "refusing to enter the root /nstest-never");
    EXPECT_FALSE(exists("/nstest-never"));
}

}  // namespace
}  // namespace vt::nstest
