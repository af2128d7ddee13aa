/*
 * Checks the path lists on plain strings first, then runs the resolving, cleaning and mounting
 * functions against real directories and mounts. The tests that touch the filesystem need root and
 * run inside inSandbox, so their absolute paths such as /up and /d belong to a throwaway root.
 * Each cleaning test fills a tmpfs with makeUpper, calls cleanDirs and compares what listDir still
 * finds. The fstab test prepares directories, a loop device and some mounts, lets MountFstab work
 * through a written fstab, and reads the outcome back from the mount table.
 */
#include "internal/subcmd/writable/pathlist.h"

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/subcmd/writable/testutil.h"

namespace vt::writable {
namespace {

using namespace vt::writable::testing;
using List = std::vector<std::string>;

TEST(WritablePathList, FilterChildPaths) {
    struct Case {
        List in, want;
    };
    // The filter depends on order and on whole path components. "/var/lib" goes because "/var" was
    // kept before it, while "/variable" stays although it begins with the same characters.
    const Case cases[] = {
        {{"/var", "/var/lib", "/opt"}, {"/var", "/opt"}},
        {{"/var/lib", "/var"}, {"/var/lib", "/var"}},  // a later parent does not remove its child
        {{"/var", "/var", "/var/lib/x"}, {"/var"}},
        {{"/var", "/variable"}, {"/var", "/variable"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.in));
        EXPECT_EQ(filterChildPaths(c.in), c.want);
    }
}

TEST(WritablePathList, TopLevelAndJoining) {
    // Only "/usr" passes. The check takes entries as they are written, so "/usr/" fails for its
    // trailing slash, and the bare root, a relative name and an empty entry are reported too.
    EXPECT_EQ(CheckDirNotToplevel({"/", "/usr/lib", "/usr/", "usr", "/usr", ""}), (List{"/", "/usr/lib", "/usr/", "usr", ""}));
    // Joining also cleans: "/a/" loses its slash and "/c/../d" becomes "/r/d". The relative "b" is
    // taken as lying under the root.
    EXPECT_EQ(convertToAbsPath("/r", {"/a/", "b", "/c/../d"}), (List{"/r/a", "/r/b", "/r/d"}));
    EXPECT_EQ(convertToAbsPath("", {"/a/", "/c/../d"}), (List{"/a", "/d"}));
}

TEST(WritablePathList, UniquePathsResolvesAndDrops) {
    NEEDS_ROOT();
    inSandbox([] {
        ASSERT_TRUE(nstest::makeDirs("/d/usr/lib"));
        ASSERT_EQ(::symlink("/d/usr/lib", "/d/link"), 0);
        // Four of the seven entries are spellings of the same directory, by trailing slash, link
        // or dot components, and collapse into one. The relative, the empty and the missing entry
        // are dropped.
        EXPECT_EQ(uniquePaths({"/d/usr/lib", "/d/usr/lib/", "d/usr/lib", "", "/d/missing", "/d/link", "/d/usr/./lib/../lib"}),
                  List{"/d/usr/lib"});
        // A child next to its parent survives here, since removing children is left to
        // filterChildPaths.
        EXPECT_EQ(uniquePaths({"/d/usr", "/d/usr/lib"}), (List{"/d/usr", "/d/usr/lib"}));
        // Validation reads entries without following links.
        EXPECT_EQ(CheckDirInvalid({"/d/usr/lib", "/d/link", "/d/missing"}), (List{"/d/link", "/d/missing"}));
    });
}

// Builds D: a/{b/{f, deep/g}, x.txt, c/}, b/, top.txt, ln -> a.
void makeUpper(const std::string& d) {
    for (auto sub : {"/a/b/deep", "/a/c", "/b"}) ASSERT_TRUE(nstest::makeDirs(d + sub));
    for (auto f : {"/a/b/f", "/a/b/deep/g", "/a/x.txt", "/top.txt"}) ASSERT_TRUE(nstest::writeFile(d + f, "x"));
    ASSERT_EQ(::symlink("a", (d + "/ln").c_str()), 0);
}

TEST(WritablePathList, CleanDirsKeepsExactlyTheKeptDirectories) {
    NEEDS_ROOT();
    inSandbox([] {
        struct Case {
            const char* name;
            List keep;
            // listDir gives an empty list for a directory it cannot open, so {} covers both an
            // emptied directory and a removed one.
            List top, inA, inB;  // what stays in D, D/a and D/a/b
        };
        const std::string d = "/up";
        // In the third case the kept "ln" is a symbolic link and not a directory, so it saves
        // neither itself nor the directory "a" it points to. In the first case "a" stays only as
        // the way to "a/b" and loses "x.txt" and "c".
        const Case cases[] = {
            {"a nested keep entry", {d + "/a/b"}, {"a"}, {"b"}, {"deep", "f"}},
            {"D itself", {d}, {"a", "b", "ln", "top.txt"}, {"b", "c", "x.txt"}, {"deep", "f"}},
            {"a keep entry missing in D, one outside D", {d + "/nope", "/elsewhere", d + "/ln"}, {}, {}, {}},
            {"a kept sibling and a kept child", {d + "/b", d + "/a/c"}, {"a", "b"}, {"c"}, {}},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // Each case gets a fresh tmpfs, unmounted at its end, so nothing left by one case can
            // satisfy the next.
            ASSERT_TRUE(nstest::mountTmpfs(d));
            makeUpper(d);
            auto r = cleanDirs(d, c.keep);
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(listDir(d), c.top);
            EXPECT_EQ(listDir(d + "/a"), c.inA);
            EXPECT_EQ(listDir(d + "/a/b"), c.inB);
            ASSERT_EQ(::umount(d.c_str()), 0);
        }
        // A missing directory is nothing to do.
        EXPECT_TRUE(cleanDirs("/no/such/dir", {}));
    });
}

TEST(WritablePathList, CleanDirsNeverEntersAnotherFilesystem) {
    NEEDS_ROOT();
    inSandbox([] {
        const std::string d = "/up";
        ASSERT_TRUE(nstest::mountTmpfs(d));
        makeUpper(d);
        // This second tmpfs covers "a/c". With nothing to keep, everything else must go, yet "a"
        // and "a/c" have to stay as the path to the mount, and cleanDirs still reports success.
        ASSERT_TRUE(nstest::mountTmpfs(d + "/a/c"));
        ASSERT_TRUE(nstest::writeFile(d + "/a/c/other-fs.txt", "x"));
        auto r = cleanDirs(d, {});
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(listDir(d), List{"a"});
        EXPECT_EQ(listDir(d + "/a"), List{"c"});
        EXPECT_EQ(listDir(d + "/a/c"), List{"other-fs.txt"});
    });
}

TEST(WritablePathList, MountFstabMountsBelowItsRootAndSkipsWhatItShould) {
    NEEDS_ROOT();
    inSandbox([] {
        std::string uuid = makeExt4Image("/tmp/disk.img", {"x"});
        ASSERT_FALSE(uuid.empty());
        LoopDevice loop("/tmp/disk.img");
        ASSERT_TRUE(loop.ok());
        const std::string r = "/d";
        for (auto dir : {"/etc", "/mnt/a", "/mnt/dev", "/mnt/mp", "/mnt/bind", "/mnt/bind2", "/mnt/label", "/mnt/z",
                         "/mnt/already", "/srv/data", "/outside"})
            ASSERT_TRUE(nstest::makeDirs(r + dir));
        ASSERT_EQ(::symlink("/outside", (r + "/mnt/escape").c_str()), 0);
        ASSERT_TRUE(nstest::writeFile(r + "/srv/data/file", "data"));
        // The device is mounted beforehand, so the UUID entry for /mnt/dev must be passed over
        // instead of mounting it a second time.
        ASSERT_EQ(::mount(loop.path().c_str(), (r + "/mnt/already").c_str(), "ext4", 0, nullptr), 0);
        ASSERT_TRUE(nstest::mountTmpfs(r + "/mnt/mp"));
        // Good entries stand between ones that must be skipped or must fail: too few fields, a
        // mount point already in use, swap, a missing bind source, a target that is a link, and an
        // unknown label. The last tmpfs line proves that the walk reaches the end of the file.
        ASSERT_TRUE(nstest::writeFile(r + "/etc/fstab",
                                      "# comment line\n"
                                      "tmpfs /mnt/a tmpfs size=1m 0 0\n"
                                      "short line\n"
                                      "UUID=" + uuid + " /mnt/dev ext4 defaults 0 0\n"
                                      "tmpfs /mnt/mp tmpfs defaults 0 0\n"
                                      "/swapfile none swap sw 0 0\n"
                                      "/srv/missing /mnt/bind none bind 0 0\n"
                                      "/srv/data /mnt/bind2 none bind 0 0\n"
                                      "/srv/data /mnt/escape none bind 0 0\n"
                                      "LABEL=vt-no-such-label /mnt/label ext4 defaults 0 0\n"
                                      "tmpfs /mnt/z tmpfs defaults 0 0\n"));
        auto res = MountFstab(r + "/etc/fstab", IgnoreFailures::Yes);
        ASSERT_TRUE(res) << res.error().text();
        // In file order; the bind of a directory of the root's own tmpfs shows as tmpfs.
        EXPECT_EQ(mountsBelow(r, "tmpfs"), (List{"/d/mnt/mp", "/d/mnt/a", "/d/mnt/bind2", "/d/mnt/z"}));
        EXPECT_EQ(mountsBelow(r, "ext4"), List{"/d/mnt/already"});  // the device is mounted already
        EXPECT_EQ(slurp(r + "/mnt/bind2/file"), "data");
        EXPECT_TRUE(listDir("/outside").empty());
        EXPECT_TRUE(listDir(r + "/mnt/bind").empty());

        // Without ignoring, the first failing entry is the answer.
        unmountBelow(r + "/mnt");
        // The failing label now comes first, so a tmpfs on /mnt/z would show that the walk had
        // gone on after the error.
        ASSERT_TRUE(nstest::writeFile(r + "/etc/fstab", "LABEL=vt-no-such-label /mnt/label ext4 defaults 0 0\n"
                                                         "tmpfs /mnt/z tmpfs defaults 0 0\n"));
        res = MountFstab(r + "/etc/fstab", IgnoreFailures::No);
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().text().rfind("failed to get block devices", 0), 0u) << res.error().text();
        EXPECT_TRUE(mountsBelow(r, "tmpfs").empty());
        ASSERT_TRUE(nstest::writeFile(r + "/etc/fstab", "/srv/data /mnt/escape none bind 0 0\n"));
        res = MountFstab(r + "/etc/fstab", IgnoreFailures::No);
        ASSERT_FALSE(res);
        // Both paths in the message carry the root, as the bind source /srv/data is also looked up
        // below /d.
        EXPECT_EQ(res.error().text(),
                  "refusing to mount /d/srv/data on /d/mnt/escape: not a path beneath /d without symbolic links");
        // An fstab that cannot be read fails whatever is ignored.
        EXPECT_FALSE(MountFstab(r + "/etc/missing/fstab", IgnoreFailures::Yes));
    });
}

}  // namespace
}  // namespace vt::writable
