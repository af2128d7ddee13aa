/*
 * Checks the dry-run byte counts and the free-space rule against real layer trees, mostly on
 * filesystems mounted for the test, which is why those tests skip without root. Expected sizes are
 * worked out by hand from what is built into B and C, then compared with what a Merger reports for
 * each mode. The last test calls the free-space rule directly with made-up estimators, so it needs
 * neither mounts nor root.
 */
#include <sys/statfs.h>

#include "internal/errtypes/errtypes.h"
#include "internal/overlay/overlay.h"
#include "internal/overlay/testutil.h"

namespace vt::overlay {
namespace {

using namespace vt::overlay::testing;

// Directory sizes differ between filesystems, so the expectations measure them rather than name
// them. lstat keeps a link from being followed.
uint64_t ownSize(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return static_cast<uint64_t>(st.st_size);
}

// Rounds up to whole 4096-byte blocks: 1 gives 4096, 4097 gives 8192, and 0 stays 0.
uint64_t align(uint64_t n) { return (n + 4095) / 4096 * 4096; }

TEST(SummaryStats, CountsWhatTheMergeWouldWriteAndRemoveAndChangesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts";
    inNamespace([](const std::string& root) {
        std::string B = root + "/B", C = root + "/C";
        build(B, {file("repl", std::string(5000, 'b')), dir("wd"), file("wd/x", "1"), file("wf", "1"),
                  whiteout("ww"), dir("o"), file("o/f", std::string(4097, 'o')), dir("same"), dir("bdir"),
                  file("bdir/in", "x")});
        // Against B, this replaces a file (repl), whites out a directory, a file, a whiteout and a
        // missing name (wd, wf, ww, wnone), hides a directory behind an opaque one (o), and puts a
        // pipe where a directory was (bdir).
        build(C, {file("one", "1"), link("l10", "0123456789"), file("repl", "r"), whiteout("wd"), whiteout("wf"),
                  whiteout("ww"), whiteout("wnone"), opaqueDir("o"), file("o/c", "c"), dir("o/n"), dir("same"),
                  dir("newdir"), file("newdir/f", std::string(4096, 'n')), fifo("bdir")});
        // In a tree's total, files are rounded but directories count their plain st_size: the one
        // byte of wd/x takes a block, the 4097 bytes of o/f take two.
        uint64_t duWd = ownSize(B + "/wd") + 4096;
        uint64_t duO = ownSize(B + "/o") + 8192;
        uint64_t duCO = ownSize(C + "/o") + 4096 + ownSize(C + "/o/n");
        // In order: repl (5000 rounds to 8192), wd, wf, o and bdir. The replaced bdir counts its
        // own size only, without bdir/in; ww and wnone add nothing.
        uint64_t deleted = align(5000) + duWd + 4096 + duO + align(ownSize(B + "/bdir"));
        // Hard-link and move mode write no file data within one filesystem, so only the blocks for
        // same and newdir remain, 8192 bytes. In copy mode the link l10 counts its 10 bytes
        // unrounded.
        struct Case {
            MergeMode mode;
            uint64_t written;
        } cases[] = {
            // one, l10, repl, o (du), same and newdir (a block each), newdir/f
            {MergeMode::Copy, 4096 + 10 + 4096 + duCO + 4096 + 4096 + 4096},
            {MergeMode::HardLink, 4096 + 4096},
            {MergeMode::Move, 4096 + 4096},
        };
        // Taken once before the loop, so a change made by one mode's dry run would also show in
        // the next.
        auto beforeB = snapshot(B), beforeC = snapshot(C);
        for (const auto& c : cases) {
            SCOPED_TRACE(toString(c.mode));
            auto m = Merger::NewMerger("", B, C, c.mode);
            ASSERT_TRUE(m.has_value());
            auto s = m->SummaryStats(4096);
            ASSERT_TRUE(s.has_value()) << s.error().text();
            EXPECT_EQ(s->writtenSize, c.written);
            EXPECT_EQ(s->deletedSize, deleted);
            auto f = m->SummaryFilesSize(4096);
            ASSERT_TRUE(f.has_value());
            EXPECT_EQ(*f, c.written);
            EXPECT_FALSE(m->summarySize());
            // The block size outlasts the dry run, unlike the flag and the counts.
            EXPECT_EQ(m->blockSize(), 4096u);
            EXPECT_EQ(snapshot(B), beforeB);
            EXPECT_EQ(snapshot(C), beforeC);
        }
        // Without rounding the counts are plain byte sizes.
        auto m = Merger::NewMerger("", B, C, MergeMode::Copy);
        ASSERT_TRUE(m.has_value());
        auto s = m->SummaryStats(0);
        ASSERT_TRUE(s.has_value());
        // Each rounded part of the earlier sum is swapped for its true length: 4096 becomes 1 for
        // wd/x and for wf, 8192 becomes 4097 for o/f and 5000 for repl. Directory sizes were never
        // rounded inside wd and o, so they stay.
        EXPECT_EQ(s->deletedSize, 5000 + (duWd - 4096 + 1) + 1 + (duO - 8192 + 4097) + ownSize(B + "/bdir"));

        // The same merger then merges for real.
        ASSERT_TRUE(m->Merge().has_value());
        // These hold only if the dry run's flag was cleared; o/f must be gone because C's o is
        // opaque.
        EXPECT_EQ(readText(B + "/one"), "1");
        EXPECT_EQ(readText(B + "/o/c"), "c");
        EXPECT_NE(::access((B + "/o/f").c_str(), F_OK), 0);
    });
}

// A link that cannot be made is copied: on another filesystem hard-link mode writes bytes.
TEST(SummaryStats, HardLinkModeAcrossFilesystemsCountsTheCopies) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts";
    inNamespace([](const std::string& root) {
        // The separate mount gives C another device than B, and a hard link cannot span two.
        mountTmpfs(root + "/other");
        std::string B = root + "/B", C = root + "/other/C";
        build(B, {});
        build(C, {file("f", "1"), link("l", "abc")});
        auto m = Merger::NewMerger("", B, C, MergeMode::HardLink);
        ASSERT_TRUE(m.has_value());
        auto s = m->SummaryStats(4096);
        ASSERT_TRUE(s.has_value());
        // The one-byte file takes a block, the link the three bytes of its target.
        EXPECT_EQ(s->writtenSize, 4096u + 3u);
    });
}

TEST(CheckFreeSpace, PassesAtExactlyTheEstimatePlusTheReserveAndFailsOneByteShort) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts";
    inNamespace([](const std::string& root) {
        std::string target = root + "/target", source = root + "/source";
        mountTmpfs(target, "size=16m,mode=0755");
        // C gets its own mount so that building it leaves the target's free space as measured
        // below.
        mountTmpfs(source);
        std::string B = target + "/B";
        build(B, {});
        struct statfs sf;
        ASSERT_EQ(::statfs(target.c_str(), &sf), 0);
        ASSERT_EQ(sf.f_bsize, 4096);
        uint64_t free = sf.f_bfree * 4096;
        // Keeps need above 8192, so the subtraction for the sparse file cannot wrap.
        ASSERT_GT(free, kMinFreeSpace + 8192);
        uint64_t need = free - kMinFreeSpace;
        // A sparse regular file counts its rounded size; links count their exact target length.
        uint64_t regular = need - 4096;
        for (int extra : {0, 1}) {
            SCOPED_TRACE(extra ? "one byte short" : "exactly enough");
            std::string C = source + "/C" + std::to_string(extra);
            // The targets total 4096 bytes, or 4097 with the extra one, which brings the sum to
            // need or need + 1. The sparse file adds exactly its length, since free and the
            // reserve are both multiples of 4096.
            build(C, {link("l1", std::string(2048, 'a')), link("l2", std::string(2048 + extra, 'b'))});
            int fd = ::open((C + "/sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(regular)), 0);
            ::close(fd);
            auto m = Merger::NewMerger("", B, C, MergeMode::Copy);
            ASSERT_TRUE(m.has_value());
            ASSERT_EQ(*m->SummaryFilesSize(4096), need + extra);
            LogCapture warnings("internal/overlay");
            auto r = m->CheckFreeSpace(target);
            if (extra == 0) {
                EXPECT_TRUE(r.has_value()) << r.error().text();
                EXPECT_TRUE(warnings.lines.empty());
                continue;
            }
            ASSERT_FALSE(r.has_value());
            auto* full = as<errtypes::DiskFullError>(r.error());
            ASSERT_NE(full, nullptr) << r.error().text();
            EXPECT_EQ(full->Path, target);
            EXPECT_EQ(r.error().text(), "disk full, path: " + target);
            EXPECT_TRUE(warnings.contains(sprintf(
                "Insufficient disk space: need %d bytes, have %d bytes (with 10485760 bytes minimum remaining)",
                need + 1, free)))
                << ::testing::PrintToString(warnings.lines);
        }
    });
}

TEST(CheckFreeSpace, ReportsItsOwnFailuresAsOrdinaryErrors) {
    auto noEstimator = checkFreeSpace("/", nullptr);
    ASSERT_FALSE(noEstimator.has_value());
    EXPECT_EQ(noEstimator.error().text(), "parameter estimator cannot be nil");

    // The estimator would succeed; the error shows that the statistics are read first.
    auto badPath = checkFreeSpace("/nonexistent/vt-overlay", [](uint64_t) -> Result<uint64_t> { return 0; });
    ASSERT_FALSE(badPath.has_value());
    EXPECT_EQ(badPath.error().text(),
              "failed to get filesystem statistics for /nonexistent/vt-overlay: statfs /nonexistent/vt-overlay: no such "
              "file or directory");
    EXPECT_EQ(as<errtypes::DiskFullError>(badPath.error()), nullptr);

    auto badEstimate = checkFreeSpace("/", [](uint64_t) -> Result<uint64_t> { return errorf("boom"); });
    ASSERT_FALSE(badEstimate.has_value());
    EXPECT_EQ(badEstimate.error().text(), "failed to estimate operation size: boom");

    // More than the filesystem holds: no wrap-around in the subtraction.
    auto huge = checkFreeSpace("/", [](uint64_t) -> Result<uint64_t> { return UINT64_MAX - 5; });
    // Unguarded, free - (UINT64_MAX - 5) would wrap to free + 6 and look like ample space.
    ASSERT_FALSE(huge.has_value());
    EXPECT_NE(as<errtypes::DiskFullError>(huge.error()), nullptr);

    uint64_t seenBlock = 0;
    auto fine = checkFreeSpace("/", [&](uint64_t bs) -> Result<uint64_t> {
        seenBlock = bs;
        return 0;
    });
    // Even a need of 0 fails when the root filesystem has less than the reserve free, so both
    // outcomes are accepted, but no other error.
    EXPECT_TRUE(fine.has_value() || as<errtypes::DiskFullError>(fine.error()));
    EXPECT_GT(seenBlock, 0u);
}

}  // namespace
}  // namespace vt::overlay
