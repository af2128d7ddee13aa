// Trees deeper than the open file limit allows: the merger fails naming the depth, and a raised
// limit lets it merge them; at the deepest level it takes, it runs without a sanitizer report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/overlay/overlay.h"
#include "pkg/base/fd.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::overlay {
namespace {

// A chain of `depth` directories "d" below `root` with a file "f" at the bottom, made by
// descriptor: its path is longer than a path may be.
void makeChain(const std::string& root, size_t depth) {
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (size_t i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
        int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0) << i;
        fd = next;
    }
    int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(::write(f, "x", 1), 1);
    ::close(f);
    ::close(fd);
}

// Whether the chain of `depth` directories below `root` ends in the file "f".
bool chainEndsInFile(const std::string& root, size_t depth) {
    UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (size_t i = 0; fd && i < depth; ++i) fd.reset(::openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    return fd && ::fstatat(fd.get(), "f", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

void setSoftLimit(rlim_t soft) {
    struct rlimit lim {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
    lim.rlim_cur = soft;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
}

TEST(DeepTrees, FailNamingTheDepthOrMergeOnceTheLimitIsRaised) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    nstest::runInPrivateNamespace([] {
        ASSERT_TRUE(nstest::mountTmpfs("/tmp/deep"));
        const std::string B = "/tmp/deep/b", C = "/tmp/deep/c";
        ASSERT_TRUE(nstest::makeDirs(B) && nstest::makeDirs(C));
        makeChain(C, 300);
        if (::testing::Test::HasFatalFailure()) return;

        // 300 levels of three descriptors each do not fit into 256.
        setSoftLimit(256);
        {
            auto m = Merger::NewMerger("", B, C, MergeMode::Copy);
            ASSERT_TRUE(m) << m.error().text();
            auto r = m->Merge();
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().text().find(": the tree is 49 levels deep, more than the 48 the open file limit (256) allows"),
                      std::string::npos)
                << r.error().text();
        }

        // With the limit raised as the program does at start, the same tree merges whole.
        ASSERT_TRUE(raiseOpenFileLimit());
        EXPECT_EQ(startOpenFileLimit(), 256u);
        auto m = Merger::NewMerger("", B, C, MergeMode::Copy);
        ASSERT_TRUE(m);
        auto r = m->Merge();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_TRUE(chainEndsInFile(B, 300));
    });
}

// The deepest tree the merger takes, when the limit allows it, runs without exhausting the stack.
TEST(DeepTrees, DeepestTreeMergesWithinTheStack) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    nstest::runInPrivateNamespace([] {
        ASSERT_TRUE(raiseOpenFileLimit());
        size_t depth = std::min<size_t>(4096, (openFileLimit() - 64) / 4);
        ASSERT_TRUE(nstest::mountTmpfs("/tmp/deep"));
        const std::string B = "/tmp/deep/b", C = "/tmp/deep/c";
        ASSERT_TRUE(nstest::makeDirs(B) && nstest::makeDirs(C));
        makeChain(C, depth);
        if (::testing::Test::HasFatalFailure()) return;
        auto m = Merger::NewMerger("", B, C, MergeMode::Copy);
        ASSERT_TRUE(m);
        auto r = m->Merge();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_TRUE(chainEndsInFile(B, depth));
    });
}

}  // namespace
}  // namespace vt::overlay
