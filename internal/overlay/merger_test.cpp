/*
 * Checks layer merging against real overlay mounts: merging C into B has to leave the tree seen
 * through B over A equal to the one seen before through C over B over A. Most tests build layers
 * from Node lists, record what they show, call NewMerger and then Merge, and compare snapshots;
 * the rest look at B or C directly, where a mount would hide the difference. Recording has to come
 * before Merge, because Move takes entries out of C and B changes in the other modes too. Failure
 * tests provoke real errors with small tmpfs mounts and an immutable directory, then check what is
 * reported and what is left untouched.
 */
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "internal/overlay/overlay.h"
#include "internal/overlay/testutil.h"

namespace vt::overlay {
namespace {

using namespace vt::overlay::testing;

// One scenario: a is the lowest layer, b the one merged into, c the one merged from. Entries may
// name parents that no entry lists, as a/b/c/deep does, so build has to create those.
struct TreeCase {
    std::string name;
    // False means Merger is given an empty path for A, while the mounts use an empty directory in
    // its place. The list a is then left out of both views.
    bool hasA;
    std::vector<Node> a, b, c;
};

// Cases are picked for what a plain copy of C over B would get wrong. Take "directory over a
// whiteout over a lower directory": A holds d/a1 and d/a2, B hides d, C brings d/c1. The view
// before shows c1 alone, because overlay stops looking lower at the whiteout. If the merge merely
// swapped the whiteout for a plain directory, a1 and a2 would come back, so the new directory in B
// has to keep hiding A's.
std::vector<TreeCase> treeCases() {
    // Each row gives name, hasA, then the layers a, b and c. Attributes count as well as names: a
    // directory shown by several layers takes its metadata from the topmost one, so in the opaque
    // directory case user.new has to be there afterwards and user.old gone, while d/b1 stays
    // visible and d/a1 hidden.
    return {
        {"new entries over plain files", false, {},
         {file("keep", "keep"), file("f", "old"), dir("d"), file("d/old", "o")},
         {file("f", "new"), owned(withXattr(dir("d", 0700), "user.x", "1"), 1234, 5678), file("d/g", "g"),
          link("l", "f"), file("a/b/c/deep", "deep"), link("dangling", "../nowhere")}},
        {"whiteouts without a lowest layer", false, {},
         {file("gone", "x"), dir("gd"), file("gd/x", "x"), dir("gd/sub"), file("keep", "k"), link("gl", "keep")},
         {whiteout("gone"), whiteout("gd"), whiteout("nothing"), whiteout("gl")}},
        {"whiteouts over the lowest layer", true,
         {file("af", "a"), file("bd", "a"), file("both", "a"), dir("ad"), file("ad/x", "a")},
         {dir("bd"), file("bd/x", "b"), file("both", "b"), whiteout("ad")},
         {whiteout("af"), whiteout("bd"), whiteout("both"), whiteout("ad")}},
        {"directory over a whiteout over a lower directory", true,
         {dir("d"), file("d/a1", "a"), file("d/a2", "a")},
         {whiteout("d")},
         {withXattr(dir("d", 0750), "user.m", "v"), file("d/c1", "c")}},
        {"directory over an opaque directory", true,
         {dir("d"), file("d/a1", "a"), dir("plain"), file("plain/a", "a")},
         {withXattr(opaqueDir("d"), "user.old", "1"), file("d/b1", "b"), dir("plain"), file("plain/b", "b")},
         {withXattr(dir("d"), "user.new", "2"), file("d/c1", "c"), dir("plain"), file("plain/c", "c")}},
        {"directory over a file", true,
         {dir("withlower"), file("withlower/a", "a")},
         {file("d", "x"), file("withlower", "b")},
         {dir("d"), file("d/f", "f"), dir("withlower"), file("withlower/c", "c")}},
        {"opaque directory over a directory", true,
         {dir("o"), file("o/a1", "a"), dir("n"), file("n/a", "a")},
         {dir("o"), file("o/b1", "b"), dir("o/sub"), file("o/sub/b2", "b"), link("n", "o")},
         {opaqueDir("o"), owned(withXattr(withXattr(file("o/c1", "c", 04755), "trusted.t", "1"), "user.u", "2"), 1234, 5678),
          dir("o/sub", 0700), link("o/sub/l", "../c1"), chr("o/chr", 1, 3), blk("o/blk", 7, 0), fifo("o/fifo"),
          withXattr(sock("o/sock"), "trusted.s", "1"), whiteout("o/wh"), opaqueDir("o/nested"), file("o/nested/n1", "n"),
          opaqueDir("n"), file("n/c", "c")}},
        {"kinds replacing kinds", false, {},
         {dir("x"), file("x/y", "y"), link("l", "/etc"), file("s", "s"), dir("p"), file("p/q", "q"), chr("b", 1, 1)},
         {file("x", "now a file"), dir("l"), file("l/z", "z"), chr("s", 1, 5), fifo("p"), owned(sock("q"), 7, 8),
          blk("b", 8, 1), owned(file("su", "su", 04755), 1234, 5678), file("sg", "sg", 02755), dir("stick", 01777),
          withXattr(link("tl", "x"), "trusted.l", "v")}},
        {"directory metadata replaced", false, {},
         {withXattr(withXattr(dir("d"), "user.a", "1"), "user.b", "2"), file("d/f", "f")},
         {owned(withXattr(withXattr(dir("d", 0700), "user.b", "3"), "trusted.k", "v"), 42, 43), dir("d/e", 02770)}},
        {"sockets far down long paths", false, {},
         {dir(std::string(120, 'd'))},
         {dir(std::string(120, 'd')), withXattr(sock(std::string(120, 'd') + "/" + std::string(60, 's')), "trusted.s", "1"),
          owned(sock(std::string(120, 'd') + "/" + std::string(100, 'S')), 5, 6), opaqueDir("o" + std::string(120, 'o')),
          sock("o" + std::string(120, 'o') + "/" + std::string(100, 'x'))}},
        {"directories that B lacks, nothing inside needing the per-entry rules", true,
         {dir("n"), file("n/a", "a"), dir("n/sub"), file("n/sub/a", "a"), file("n/sub/over", "a")},
         {file("keep", "k")},
         {owned(withXattr(dir("n", 0750), "user.n", "1"), 12, 34), file("n/c", "c"), dir("n/sub"),
          file("n/sub/over", "c"), link("n/sub/l", "../c"), chr("n/sub/chr", 1, 3), fifo("n/sub/fifo"),
          sock("n/sub/sock"), opaqueDir("n/sub/op"), file("n/sub/op/x", "x"), whiteout("n/sub/op/w"),
          dir("fresh/a/b"), file("fresh/a/b/f", "f")}},
        {"directories that B lacks, with whiteouts inside", true,
         {dir("w"), file("w/x", "a"), dir("w/deep"), file("w/deep/y", "a"), dir("w/clean"), file("w/clean/z", "a")},
         {},
         {dir("w"), whiteout("w/x"), whiteout("w/nothing"), file("w/c", "c"), dir("w/deep"), dir("w/deep/more"),
          file("w/deep/more/f", "f"), whiteout("w/deep/nothing"), whiteout("w/deep/y"), dir("w/clean"), file("w/clean/c", "c")}},
        {"opaque directory where B has nothing", true,
         {dir("n"), file("n/a", "a")},
         {},
         {opaqueDir("n"), file("n/f", "f"), opaqueDir("top"), dir("top/x")}},
    };
}

// How one pass over the cases is run. Move is paired with a single filesystem only, since rename
// cannot cross from one to another.
struct RunConfig {
    MergeMode mode;
    bool crossFs;  // C on another filesystem than B
};

// Layers are listed topmost first. The snapshot is taken while the overlay is mounted, and the
// mount is gone on return, so the caller may change the layers; changing them under a live overlay
// has undefined results.
std::map<std::string, std::string> view(const std::string& mnt, const std::vector<std::string>& layers) {
    mountOverlay(mnt, layers);
    auto v = snapshot(mnt);
    ::umount(mnt.c_str());
    // The root's own metadata is left out of the comparison: with C mounted it comes from C,
    // afterwards from B, and the tests make no demand that the two agree.
    v.erase(".");
    return v;
}

// The entries where two views differ, one per line.
std::string diff(const std::map<std::string, std::string>& want, const std::map<std::string, std::string>& got) {
    std::string out;
    // This pass finds missing and changed entries, so the second one has to look only for keys
    // that want lacks. Equal maps give an empty string.
    for (const auto& [k, v] : want) {
        auto it = got.find(k);
        if (it == got.end()) out += "missing " + k + ": " + v + "\n";
        else if (it->second != v) out += "changed " + k + ": " + v + " -> " + it->second + "\n";
    }
    for (const auto& [k, v] : got) {
        if (!want.contains(k)) out += "added " + k + ": " + v + "\n";
    }
    return out;
}

TEST(Merger, ViewOfBOverAAfterTheMergeEqualsTheViewOfCOverBOverABefore) {
    // Besides the mounts, the trusted.* attributes and device nodes in the layers need privileges
    // that an ordinary user lacks.
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts";
    // Hard links cannot cross filesystems either, but that pairing is kept on purpose: the merge
    // still has to succeed there, by copying.
    std::vector<RunConfig> configs = {{MergeMode::HardLink, false}, {MergeMode::HardLink, true},
                                      {MergeMode::Copy, false},     {MergeMode::Copy, true},
                                      {MergeMode::Move, false}};
    inNamespace([&](const std::string& root) {
        // Numbers the run directories, so that each pair of configuration and case starts from
        // freshly built layers and not from what an earlier merge left.
        int n = 0;
        for (const auto& cfg : configs) {
            for (const auto& tc : treeCases()) {
                SCOPED_TRACE(tc.name + " / " + toString(cfg.mode) + (cfg.crossFs ? " across filesystems" : ""));
                std::string base = root + "/" + std::to_string(n++);
                mkdirs(base);
                std::string other = base + "/other";
                if (cfg.crossFs) mountTmpfs(other);
                // Only C goes onto the tmpfs. A and B stay together under base, so crossFs changes
                // nothing but the way from C to B.
                std::string A = base + "/A", B = base + "/B", C = (cfg.crossFs ? other : base) + "/C";
                // Stands in for A in the mounts of cases without one, so that the view afterwards
                // still has a lower layer below B.
                std::string E = base + "/E";
                mkdirs(E);
                build(A, tc.a);
                build(B, tc.b);
                build(C, tc.c);
                std::vector<std::string> lowest = tc.hasA ? std::vector<std::string>{A} : std::vector<std::string>{E};

                // Has to be taken before Merge, which rewrites B and in Move mode also takes
                // entries out of C.
                auto before = view(base + "/m1", {C, B, lowest[0]});
                auto merger = Merger::NewMerger(tc.hasA ? A : "", B, C, cfg.mode);
                ASSERT_TRUE(merger.has_value()) << merger.error().text();
                // Merge has to leave the process where it was. The long socket paths make this
                // worth checking: 120 + 1 + 100 characters is 221, more than the 108 bytes a Linux
                // socket address holds, so such a socket cannot be bound by its full path, and
                // working from inside its directory is a common way round that.
                char cwdBefore[4096], cwdAfter[4096];
                ASSERT_NE(::getcwd(cwdBefore, sizeof cwdBefore), nullptr);
                auto r = merger->Merge();
                // An expectation and not an assertion, so that a failed merge still gets its
                // differences printed below. The message is evaluated on failure only, which keeps
                // error() from being called on a success.
                EXPECT_TRUE(r.has_value()) << r.error().text();
                ASSERT_NE(::getcwd(cwdAfter, sizeof cwdAfter), nullptr);
                EXPECT_STREQ(cwdBefore, cwdAfter);
                // C is left out here: whatever it contributed now has to come from B.
                auto after = view(base + "/m2", {B, lowest[0]});
                EXPECT_EQ(before, after) << diff(before, after);
                // Only the first entry of C is probed, so each case needs a nonempty c; front() on
                // an empty vector is undefined.
                if (cfg.mode != MergeMode::Move) {
                    // C stays as it was.
                    EXPECT_TRUE(::access((C + "/" + tc.c.front().path).c_str(), F_OK) == 0 ||
                                tc.c.front().kind == Node::Whiteout);
                }
                // Detaches at once even if something still holds the mount busy, so that mounts do
                // not pile up over the cases.
                if (cfg.crossFs) ::umount2(other.c_str(), MNT_DETACH);
            }
        }
    });
}

// What B itself holds afterwards, beyond what the view shows.
TEST(Merger, LeavesWhiteoutsOnlyWhereTheyCoverSomethingAndCopiesSocketTimes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts";
    inNamespace([](const std::string& root) {
        std::string A = root + "/A", B = root + "/B", C = root + "/C";
        build(A, {file("inA", "a"), dir("d"), file("d/x", "a")});
        build(B, {file("inB", "b"), dir("d"), dir("plain")});
        // Each whiteout meets a different state below: inA exists in A only, inB in B only,
        // nowhere in neither, and d in both. A whiteout has to survive in B just where A holds the
        // name; elsewhere removing B's entry is enough. The one in plain sits in a directory that
        // B has and A lacks, so it too has nothing to cover.
        build(C, {whiteout("inA"), whiteout("inB"), whiteout("nowhere"), owned(withXattr(sock("s"), "trusted.k", "v"), 3, 4),
                  whiteout("d"), dir("plain"), whiteout("plain/nothing")});
        // The first element is the access time and the second the modification time. The 500
        // nanoseconds show whether the copy keeps more than whole seconds.
        struct timespec times[2] = {{1000, 0}, {2000, 500}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (C + "/s").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        // An attribute that belongs to overlay itself. The exact match on B's s below fails if the
        // merge carries it along with trusted.k.
        ASSERT_EQ(::lsetxattr((C + "/s").c_str(), "trusted.overlay.redirect", "x", 1, 0), 0);
        auto m = Merger::NewMerger(A, B, C, MergeMode::Copy);
        ASSERT_TRUE(m.has_value());
        auto r = m->Merge();
        ASSERT_TRUE(r.has_value()) << r.error().text();
        auto b = snapshot(B);
        // Modes are octal with the file type in front: 20000 is a character device, and one with
        // device number 0:0 is how overlay stores a whiteout.
        EXPECT_EQ(b["inA"], "mode=20644 uid=0 gid=0 rdev=0:0");  // covers A
        EXPECT_EQ(b.count("inB"), 0u);                           // nothing below to cover
        EXPECT_EQ(b.count("nowhere"), 0u);
        // B's own directory d has to give way to the whiteout: merely deleting it would let A's d
        // show through again.
        EXPECT_EQ(b["d"], "mode=20644 uid=0 gid=0 rdev=0:0");
        EXPECT_EQ(b.count("plain/nothing"), 0u);
        // The type bits 140000 stand for a socket. The whole description is compared, so an extra
        // attribute fails the test as much as a missing one.
        EXPECT_EQ(b["s"], "mode=140644 uid=3 gid=4 trusted.k=v");
        struct stat st;
        // Snapshot descriptions carry no times, so they are read from the socket itself.
        ASSERT_EQ(::lstat((B + "/s").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtim.tv_sec, 2000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 500);
        EXPECT_EQ(st.st_atim.tv_sec, 1000);
    });
}

TEST(Merger, MoveModeEmptiesCOfWhatItMoved) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts";
    inNamespace([](const std::string& root) {
        std::string B = root + "/B", C = root + "/C";
        build(B, {file("w", "b"), dir("o"), file("o/b", "b"), dir("d")});
        // Covers the ways an entry can leave C: w is a whiteout with no A to cover, d exists in B,
        // o is opaque and replaces B's o, and n is new to B.
        build(C, {whiteout("w"), dir("d"), file("d/f", "f"), opaqueDir("o"), file("o/c", "c"), dir("n"), file("n/g", "g")});
        auto m = Merger::NewMerger("", B, C, MergeMode::Move);
        ASSERT_TRUE(m.has_value());
        ASSERT_TRUE(m->Merge().has_value());
        // Looks at C directly, since what remains there does not show in any view of B.
        auto left = snapshot(C);
        EXPECT_EQ(left.count("w"), 0u);
        // The opaque directory leaves C as a whole although B has an o too, because nothing of B's
        // directory is to be kept.
        EXPECT_EQ(left.count("o"), 0u);
        EXPECT_EQ(left.count("d/f"), 0u);
        EXPECT_EQ(left.count("d"), 1u);  // merged into B's directory entry by entry: stays behind, emptied
        EXPECT_EQ(left.count("n"), 0u);  // B had none: moved whole
        EXPECT_EQ(readText(B + "/o/c"), "c");
        EXPECT_EQ(readText(B + "/d/f"), "f");
        EXPECT_EQ(readText(B + "/n/g"), "g");
        // B's old content of o has to be gone, not mixed with C's.
        EXPECT_NE(::access((B + "/o/b").c_str(), F_OK), 0);
    });
}

// Move mode, B without the directory: one rename where nothing below needs the per-entry rules
// (the directory keeps its inode and leaves C), the walk where something does; below a walked
// directory, subdirectories that need nothing move whole again.
TEST(Merger, MoveModeRenamesWholeDirectoriesOnlyWhereTheWalkWouldDoTheSame) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts";
    // The lists whole and walked name directories relative to the layer root. A walked one may
    // contain whole ones, as t contains t/clean.
    struct Case {
        std::string name;
        std::vector<Node> a, b, c;
        std::vector<std::string> whole;   // directories of C that B must now hold with their inode
        std::vector<std::string> walked;  // directories of C that must stay behind, emptied
    };
    // What forces the walk counts for each directory above it. In "a whiteout far down", t/a/b/x
    // has to be weighed against A, so t, t/a and t/a/b are walked, while t/clean has nothing of
    // the kind below it and moves with one rename. The whiteout under t/s/op in the first case
    // does not count, because an opaque directory moves whole with all it holds.
    std::vector<Case> cases = {
        {"plain tree with every kind of entry", {}, {},
         {owned(withXattr(dir("t", 0700), "trusted.keep", "1"), 5, 6), file("t/f", "f"), dir("t/s/u"),
          link("t/s/l", "x"), chr("t/s/dev", 1, 3), fifo("t/s/p"), sock("t/s/sock"), opaqueDir("t/s/op"),
          withXattr(dir("t/s/op/in"), "trusted.overlay.origin", "o"), whiteout("t/s/op/in/w")},
         {"t"}, {}},
        {"a whiteout far down", {dir("t"), dir("t/a"), dir("t/a/b"), file("t/a/b/x", "a")}, {},
         {dir("t"), dir("t/a/b"), whiteout("t/a/b/x"), dir("t/clean/deep"), file("t/clean/deep/f", "f"), file("t/g", "g")},
         {"t/clean"}, {"t", "t/a", "t/a/b"}},
        {"overlay attributes on a plain directory", {}, {},
         {dir("t"), withXattr(dir("t/imp"), "trusted.overlay.impure", "y"), file("t/imp/f", "f"), dir("t/ok"),
          file("t/ok/f", "f")},
         {"t/ok"}, {"t", "t/imp"}},
        {"B has the directory", {}, {dir("t")}, {dir("t"), dir("t/sub"), file("t/sub/f", "f")}, {"t/sub"}, {"t"}},
        {"B has a whiteout there", {dir("t"), file("t/a", "a")}, {whiteout("t")}, {dir("t"), dir("t/sub"), file("t/f", "f")},
         {"t/sub"}, {"t"}},
        // Siblings B lacks are scanned together: each keeps its own answer.
        {"siblings of one level", {dir("w"), file("w/x", "a")}, {dir("e")},
         {dir("a/deep/er"), file("a/deep/er/f", "f"), dir("w"), dir("w/in"), whiteout("w/x"), file("w/in/g", "g"),
          dir("c"), link("c/l", "a"), withXattr(dir("d/plain"), "trusted.overlay.origin", "o"), file("d/plain/f", "f"),
          dir("e/sub"), file("e/sub/f", "f"), file("e/g", "g"), dir("g"), dir("h/i/j")},
         {"a", "c", "e/sub", "g", "h", "w/in"}, {"d", "d/plain", "e", "w"}},
        // The walk moves an opaque directory below a plain one whole, whatever else it carries.
        {"opaque directory with more overlay attributes below", {}, {},
         {dir("t"), withXattr(opaqueDir("t/op"), "trusted.overlay.impure", "y"), file("t/op/f", "f"), dir("t/x")},
         {"t"}, {}},
    };
    inNamespace([&](const std::string& root) {
        int n = 0;
        for (const auto& tc : cases) {
            SCOPED_TRACE(tc.name);
            std::string base = root + "/" + std::to_string(n++);
            std::string A = base + "/A", B = base + "/B", C = base + "/C";
            build(A, tc.a);
            build(B, tc.b);
            build(C, tc.c);
            // Inode numbers are taken while the directories are still in C. B and C share a
            // filesystem, so a rename keeps the number, while a directory made anew in B beside
            // the old one gets another.
            std::map<std::string, ino_t> inodes;
            for (const auto& d : tc.whole) {
                struct stat st;
                ASSERT_EQ(::lstat((C + "/" + d).c_str(), &st), 0) << d;
                inodes[d] = st.st_ino;
            }
            // A is mounted and passed to Merger in each case here, even where its list is empty.
            auto before = view(base + "/m1", {C, B, A});
            auto m = Merger::NewMerger(A, B, C, MergeMode::Move);
            ASSERT_TRUE(m.has_value());
            auto r = m->Merge();
            ASSERT_TRUE(r.has_value()) << r.error().text();
            // Moving whole is only a shortcut, so the visible result has to be the same as for the
            // other cases.
            EXPECT_EQ(view(base + "/m2", {B, A}), before);
            for (const auto& [d, ino] : inodes) {
                struct stat st;
                // Both checks are needed: the same inode in B shows that the directory was moved,
                // and its absence from C that nothing of it stayed behind.
                ASSERT_EQ(::lstat((B + "/" + d).c_str(), &st), 0) << d;
                EXPECT_EQ(st.st_ino, ino) << d << " was rebuilt, not moved";
                EXPECT_NE(::access((C + "/" + d).c_str(), F_OK), 0) << d << " is still in C";
            }
            // Finding the directory still in C is the sign that it was merged entry by entry,
            // since a rename would have taken it away.
            for (const auto& d : tc.walked) EXPECT_TRUE(snapshot(C).contains(d)) << d << " left C";
            // Read from B directly because a mounted overlay hides its own attributes. The check
            // below skips each path containing "/op", so a new case that names a directory that
            // way escapes it.
            auto left = snapshot(B);
            for (const auto& [path, desc] : left) {
                // The walk leaves overlay attributes of plain directories out; an opaque
                // directory moves with its own.
                if (path.find("/op") == std::string::npos) {
                    EXPECT_EQ(desc.find("trusted.overlay.impure"), std::string::npos) << path << ": " << desc;
                    EXPECT_EQ(desc.find("trusted.overlay.origin"), std::string::npos) << path << ": " << desc;
                }
            }
        }
    });
}

// A mount below a directory of C keeps that directory from moving whole: the rename would
// carry the mount along instead of merging what it shows. Its siblings still move whole.
TEST(Merger, MoveModeWalksDirectoriesThatHoldAMount) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts";
    inNamespace([&](const std::string& root) {
        std::string B = root + "/B", C = root + "/C";
        build(B, {});
        // In t the mount has a file beside it, in v it is the only entry, and u has none and
        // serves as the control that still has to move whole.
        build(C, {dir("t/m"), file("t/f", "f"), dir("u"), file("u/g", "g"), dir("v/m")});
        // Mounted after build, so that the tmpfs covers m as C presents it when the merge begins.
        mountTmpfs(C + "/t/m");
        mountTmpfs(C + "/v/m");
        struct stat u;
        ASSERT_EQ(::lstat((C + "/u").c_str(), &u), 0);
        auto m = Merger::NewMerger("", B, C, MergeMode::Move);
        ASSERT_TRUE(m.has_value());
        auto r = m->Merge();
        ASSERT_TRUE(r.has_value()) << r.error().text();
        // The mount point has to exist on both sides: in C because it cannot be moved away with
        // the mount on it, and in B because the merge makes its own directory of that name.
        for (const char* d : {"t", "v"}) {
            SCOPED_TRACE(d);
            EXPECT_EQ(::access((C + "/" + d + "/m").c_str(), F_OK), 0) << "the directory with the mount left C";
            EXPECT_EQ(::access((B + "/" + d + "/m").c_str(), F_OK), 0);
        }
        EXPECT_EQ(readText(B + "/t/f"), "f");
        struct stat st;
        ASSERT_EQ(::lstat((B + "/u").c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, u.st_ino) << "u was rebuilt, not moved";
        ::umount2((C + "/t/m").c_str(), MNT_DETACH);
        ::umount2((C + "/v/m").c_str(), MNT_DETACH);
    });
}

// A missing C counts as nothing to merge, not as an error. Merge succeeds in each mode, and the
// statistics are still available and report zero.
TEST(Merger, MissingLayerCIsANoOp) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts";
    inNamespace([](const std::string& root) {
        std::string B = root + "/B";
        build(B, {file("f", "x")});
        // One snapshot serves all three modes: B is not rebuilt between them, so a change made by
        // any run shows in the comparison at the end.
        auto before = snapshot(B);
        for (auto mode : {MergeMode::HardLink, MergeMode::Copy, MergeMode::Move}) {
            auto m = Merger::NewMerger("", B, root + "/missing", mode);
            ASSERT_TRUE(m.has_value());
            EXPECT_TRUE(m->Merge().has_value());
            auto stats = m->SummaryStats(4096);
            ASSERT_TRUE(stats.has_value());
            EXPECT_EQ(stats->writtenSize, 0u);
            EXPECT_EQ(stats->deletedSize, 0u);
        }
        EXPECT_EQ(snapshot(B), before);
    });
}

// Needs no root and builds no layers, since the checks concern the arguments alone.
TEST(Merger, NewMergerRefusesBadArguments) {
    // The value None is refused although it has a name, and a number without a name is refused
    // with the number in its message. For the paths, B and C are required; an empty A is accepted,
    // as other tests rely on.
    struct Case {
        std::string a, b, c;
        MergeMode mode;
        std::string want;
    } cases[] = {
        {"", "/b", "/c", MergeMode::None, "invalid merge mode: None"},
        {"", "/b", "/c", static_cast<MergeMode>(4), "invalid merge mode: UnknownMergeMode(4)"},
        {"", "", "/c", MergeMode::Copy, "layerB is empty"},
        {"", "/b", "", MergeMode::Copy, "layerC is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        auto m = Merger::NewMerger(c.a, c.b, c.c, c.mode);
        ASSERT_FALSE(m.has_value());
        EXPECT_EQ(m.error().text(), c.want);
    }
    // Relative paths are resolved against the working directory when the merger is made, so a
    // later change of directory does not alter which layers it means. Dot-dot parts are folded
    // away: /c/../c becomes /c.
    auto m = Merger::NewMerger("rel/a", "rel/b", "/c/../c", MergeMode::Copy);
    ASSERT_TRUE(m.has_value());
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(m->layerA(), std::string(cwd) + "/rel/a");
    EXPECT_EQ(m->layerB(), std::string(cwd) + "/rel/b");
    EXPECT_EQ(m->layerC(), "/c");
    EXPECT_EQ(toString(FileType::OpaqueDir), "OpaqueDir");
    // An unnamed file type gives plain "Unknown", without the number that an unnamed merge mode
    // carries.
    EXPECT_EQ(toString(static_cast<FileType>(11)), "Unknown");
}

// A file of B that shares its inode with a file outside B is replaced, never written into.
TEST(Merger, FilesSharedByHardLinksAreNeverWrittenThrough) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts";
    inNamespace([](const std::string& root) {
        int n = 0;
        for (auto mode : {MergeMode::HardLink, MergeMode::Copy, MergeMode::Move}) {
            for (bool crossFs : {false, true}) {
                // Rename cannot cross filesystems, so this pairing is left out here as well.
                if (mode == MergeMode::Move && crossFs) continue;
                SCOPED_TRACE(toString(mode) + (crossFs ? " across filesystems" : ""));
                std::string base = root + "/" + std::to_string(n++);
                std::string other = base + "/other";
                mkdirs(base);
                if (crossFs) mountTmpfs(other);
                // The outside directory stays on B's filesystem in either setup, because the link
                // calls below cannot reach across one.
                std::string B = base + "/B", C = (crossFs ? other : base) + "/C", outside = base + "/repo";
                // Mode, owner and attributes differ from C's f, so the later comparison catches
                // metadata set through the shared inode as well as content written into it.
                build(outside, {owned(withXattr(file("obj1", "object one", 0444), "user.o", "1"), 0, 0),
                                file("obj2", "object two", 0444), file("obj3", "object three", 0444)});
                build(B, {dir("d"), dir("o")});
                // The three links cover three ways to replace a file: at the top of B, inside a
                // directory that both layers have, and inside one that an opaque directory
                // replaces.
                ASSERT_EQ(::link((outside + "/obj1").c_str(), (B + "/f").c_str()), 0);
                ASSERT_EQ(::link((outside + "/obj2").c_str(), (B + "/d/g").c_str()), 0);
                ASSERT_EQ(::link((outside + "/obj3").c_str(), (B + "/o/h").c_str()), 0);
                build(C, {owned(withXattr(file("f", "new one", 04700), "user.n", "2"), 1234, 1234),
                          dir("d", 0700), file("d/g", "new two"), opaqueDir("o"), file("o/h", "new three")});
                auto before = snapshot(outside);
                auto m = Merger::NewMerger("", B, C, mode);
                ASSERT_TRUE(m.has_value());
                auto r = m->Merge();
                EXPECT_TRUE(r.has_value()) << r.error().text();
                EXPECT_EQ(snapshot(outside), before);
                EXPECT_EQ(readText(B + "/f"), "new one");
                EXPECT_EQ(readText(B + "/d/g"), "new two");
                EXPECT_EQ(readText(B + "/o/h"), "new three");
                if (crossFs) ::umount2(other.c_str(), MNT_DETACH);
            }
        }
    });
}

// A directory step that fails leaves its subtree alone: a link in B is never passed through.
TEST(Merger, FailedDirectoryStepSkipsItsSubtreeAndFailsTheMerge) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts";
    inNamespace([](const std::string& root) {
        std::string B = root + "/B", C = root + "/C", outside = root + "/outside";
        build(outside, {file("victim", "untouched")});
        build(B, {file("z", "old")});
        // C has a real directory where B has this link. Merging C's entries by path without
        // replacing the link first would overwrite victim in outside.
        ASSERT_EQ(::symlink(outside.c_str(), (B + "/d").c_str()), 0);
        build(C, {dir("d"), file("d/victim", "overwritten"), file("d/new", "n"), dir("d/sub"), file("d/sub/x", "x"),
                  file("z", "z")});
        // An immutable B refuses the removal of the link.
        int fd = ::open(B.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        // Mode bits would not do, because root passes them; the immutable flag binds root as well.
        int flags = 0x10;  // FS_IMMUTABLE_FL
        // Where the flag cannot be set, the link could be removed and the merge would have no
        // reason to fail, so the test has nothing to show.
        if (::ioctl(fd, 0x40086602, &flags) != 0) {
            ::close(fd);
            GTEST_SKIP() << "immutable flag not supported here";
        }
        // The same layers serve all three modes, since the immutable B lets none of them replace d
        // or z.
        for (auto mode : {MergeMode::HardLink, MergeMode::Copy, MergeMode::Move}) {
            SCOPED_TRACE(toString(mode));
            // Made anew for each mode, so that warnings from an earlier one cannot satisfy the
            // checks.
            LogCapture warnings("internal/overlay");
            auto m = Merger::NewMerger("", B, C, mode);
            ASSERT_TRUE(m.has_value());
            auto r = m->Merge();
            ASSERT_FALSE(r.has_value());
            // Two failures are counted, d and z. The four entries below d are skipped, not tried,
            // so they add nothing to the count, while z shows that the walk goes on after d.
            EXPECT_NE(r.error().text().find("failed to merge 2 files of " + C + " into " + B + ", first: d: "),
                      std::string::npos)
                << r.error().text();
            EXPECT_TRUE(warnings.contains("Failed to merge file d: ")) << ::testing::PrintToString(warnings.lines);
            EXPECT_TRUE(warnings.contains("Failed to merge file z: ")) << ::testing::PrintToString(warnings.lines);
            EXPECT_FALSE(warnings.contains("d/victim")) << ::testing::PrintToString(warnings.lines);
            // The two entries are the root itself and victim: neither new nor sub was created
            // through the link.
            EXPECT_EQ(snapshot(outside).size(), 2u);
            EXPECT_EQ(readText(outside + "/victim"), "untouched");
        }
        // With the flag left on, nothing in B could be deleted when the test directory is cleaned
        // up.
        flags = 0;
        ::ioctl(fd, 0x40086602, &flags);
        ::close(fd);
    });
}

// Hard-link mode, opaque directory, C on another filesystem whose copy runs out of space:
// B's directory stays whole and the merge fails.
TEST(Merger, OpaqueDirectoryAcrossFilesystemsIsReplacedOnlyWhenComplete) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts";
    inNamespace([](const std::string& root) {
        std::string small = root + "/small", other = root + "/other";
        // The room is smaller than o/big: 256k is 262144 bytes, and the file has 1 << 20, which is
        // 1048576.
        mountTmpfs(small, "size=256k,mode=0755");
        mountTmpfs(other);
        std::string B = small + "/B", C = other + "/C";
        build(B, {dir("o"), file("o/keep", "b content")});
        // The small file fits and the big one does not, so the copy can fail when it is already
        // partly done. This is the state that must not show in B.
        build(C, {opaqueDir("o"), file("o/small", "c"), file("o/big", std::string(1 << 20, 'x'))});
        auto m = Merger::NewMerger("", B, C, MergeMode::HardLink);
        ASSERT_TRUE(m.has_value());
        auto r = m->Merge();
        ASSERT_FALSE(r.has_value());
        // The original error number has to survive in the merge's error, so that a caller can tell
        // a full disk from other failures.
        EXPECT_TRUE(isErrno(r.error(), ENOSPC)) << r.error().text();
        EXPECT_EQ(readText(B + "/o/keep"), "b content");
        auto left = snapshot(B);
        EXPECT_EQ(left.size(), 3u) << ::testing::PrintToString(left);  // ., o, o/keep: no temporary left

        // With room enough the same merge copies and marks the directory opaque.
        mountTmpfs(root + "/roomy");
        std::string B3 = root + "/roomy/B";
        build(B3, {dir("o"), file("o/keep", "b content")});
        // Started after the failed merge, so the fallback warning has to come from this one.
        LogCapture warnings("internal/overlay");
        auto m2 = Merger::NewMerger("", B3, C, MergeMode::HardLink);
        ASSERT_TRUE(m2.has_value());
        auto r2 = m2->Merge();
        ASSERT_TRUE(r2.has_value()) << r2.error().text();
        EXPECT_NE(::access((B3 + "/o/keep").c_str(), F_OK), 0);
        EXPECT_EQ(readText(B3 + "/o/small"), "c");
        char v[4] = {};
        // The call returns the length of the value, so 1 means the mark is there with a single
        // character. Without it, a layer below B could show through in o.
        EXPECT_EQ(::lgetxattr((B3 + "/o").c_str(), "trusted.overlay.opaque", v, sizeof v), 1);
        EXPECT_TRUE(warnings.contains("fallback to copy")) << ::testing::PrintToString(warnings.lines);
    });
}

// Entries new to B, in a directory B lacks and in one it has, land as C holds them in every mode:
// kind, mode (set-ID bits too), owner, attributes, content; a copy shares no inode with C, and
// two names of one file in C stay two files with that content.
TEST(Merger, NewEntriesOfEveryKindLandAsCHoldsThem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts";
    inNamespace([](const std::string& root) {
        int n = 0;
        for (auto mode : {MergeMode::HardLink, MergeMode::Copy, MergeMode::Move}) {
            SCOPED_TRACE(toString(mode));
            std::string base = root + "/" + std::to_string(n++);
            std::string A = base + "/A", B = base + "/B", C = base + "/C";
            // The directory old exists in A and B, fresh in neither. In Move mode fresh can
            // therefore travel as a whole, while the entries of old have to be placed one at a
            // time.
            build(A, {dir("old")});
            build(B, {dir("old")});
            std::vector<Node> entries = {
                owned(withXattr(withXattr(file("suid", "set-ID", 04755), "user.k", "v"), "trusted.t", "w"), 1234, 567),
                file("sgid-sticky", "g", 03710),
                file("empty", "", 0600),
                owned(link("link", "../nowhere"), 42, 43),
                fifo("fifo"),
                sock("sock"),
                blk("blk", 7, 3),
                file("twin1", "one inode, two names", 0640),
            };
            std::vector<Node> c;
            for (const char* d : {"fresh", "old"}) {
                c.push_back(dir(d));
                // Copied by value, because the path is changed for each directory and the list is
                // used again for the next.
                for (Node e : entries) {
                    e.path = std::string(d) + "/" + e.path;
                    c.push_back(e);
                }
            }
            build(C, c);
            // The second name is added once build has made the first, so that both share one inode
            // in C.
            for (const char* d : {"fresh", "old"})
                ASSERT_EQ(::link((C + "/" + d + "/twin1").c_str(), (C + "/" + d + "/twin2").c_str()), 0);
            // Taken before the merge, because Move leaves C without these entries. The same holds
            // for the inode read next.
            auto want = snapshot(C);
            struct stat cst;
            ASSERT_EQ(::stat((C + "/fresh/suid").c_str(), &cst), 0);

            auto m = Merger::NewMerger(A, B, C, mode);
            ASSERT_TRUE(m.has_value());
            auto r = m->Merge();
            ASSERT_TRUE(r.has_value()) << r.error().text();
            auto got = snapshot(B);
            for (const char* d : {"fresh", "old"}) {
                for (const char* e : {"suid", "sgid-sticky", "empty", "link", "fifo", "sock", "blk", "twin1", "twin2"}) {
                    std::string rel = std::string(d) + "/" + e;
                    SCOPED_TRACE(rel);
                    ASSERT_TRUE(got.contains(rel));
                    EXPECT_EQ(got[rel], want[rel]);
                }
                struct stat t1, t2;
                ASSERT_EQ(::stat((B + "/" + d + "/twin1").c_str(), &t1), 0);
                ASSERT_EQ(::stat((B + "/" + d + "/twin2").c_str(), &t2), 0);
                // A copy writes each name on its own, so the link between the twins is not kept.
                // The other modes are held to equal descriptions only.
                if (mode == MergeMode::Copy) EXPECT_NE(t1.st_ino, t2.st_ino);
            }
            struct stat bst;
            ASSERT_EQ(::stat((B + "/fresh/suid").c_str(), &bst), 0);
            // Copy needs a file of its own in B. A hard link shares C's inode and a move carries
            // it over, so in those modes the number has to be the same.
            if (mode == MergeMode::Copy) EXPECT_NE(bst.st_ino, cst.st_ino);
            else EXPECT_EQ(bst.st_ino, cst.st_ino);
        }
    });
}

TEST(Merger, EntriesThatFailAreCountedAndFailTheMergeAfterTheWalk) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for mounts";
    inNamespace([](const std::string& root) {
        std::string small = root + "/small";
        // Neither 200000-byte file fits into 64k, while the one-byte file does.
        mountTmpfs(small, "size=64k,mode=0755");
        std::string B = small + "/B", C = root + "/C";
        build(B, {});
        build(C, {file("a-big", std::string(200000, 'x')), file("b-big", std::string(200000, 'y')), file("c", "c")});
        LogCapture warnings("internal/overlay");
        auto m = Merger::NewMerger("", B, C, MergeMode::Copy);
        ASSERT_TRUE(m.has_value());
        auto r = m->Merge();
        ASSERT_FALSE(r.has_value());
        // Both failures are counted, but only the first one's text and error number are passed on.
        // The check relies on a-big being reached before b-big.
        EXPECT_NE(r.error().text().find("failed to merge 2 files of " + C + " into " + B + ", first: a-big: "),
                  std::string::npos)
            << r.error().text();
        EXPECT_TRUE(isErrno(r.error(), ENOSPC));
        // Shows that the walk went on after two failures and that the failed copies gave their
        // space back: a partial a-big still filling the tmpfs would leave no room for c.
        EXPECT_EQ(readText(B + "/c"), "c");
        EXPECT_TRUE(warnings.contains("Failed to merge file a-big: failed to copy from ")) << ::testing::PrintToString(warnings.lines);
    });
}

}  // namespace
}  // namespace vt::overlay
