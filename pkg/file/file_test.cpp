/*
 * Checks the file helpers against real directories: temporary names and owners, removal, sockets,
 * device nodes, disk usage, inode flags, walks, replacement by rename, and directory access that
 * refuses symbolic links. Apart from the pure path-text test, each test hands a callback to
 * fstest::onEachFs and builds its tree below the Scratch directory it is given. The pattern is to
 * build a tree, often with an outside directory holding a canary, run the helper, then look at the
 * result with lstat-based checks that do not follow links. Error texts are compared word for word,
 * so rewording a message in the helpers breaks tests here. Some tests change process-wide state
 * such as the umask, the working directory, a shared logger's level or the clean-up warning sink,
 * so they are not independent of what else runs in the process.
 */
#include "pkg/file/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <set>

#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/file/fs_testing.h"
#include "pkg/log/capture_testing.h"
#include "pkg/log/log.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::file {
namespace {

using fstest::Scratch;

// The temporary stream is closed at the end of the statement, so the content is visible to the
// next line. Failure is silent: with a missing parent nothing is created and no check fails here.
// An existing file is truncated, and a link at the path is followed.
void put(const std::string& p, const std::string& content = "x") { std::ofstream(p) << content; }

// Uses lstat so that a dangling link counts as existing, which the link tests depend on. Any
// failure of lstat reads as "not there", not just ENOENT.
bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Gives an empty string when getcwd fails. The socket test compares the value before and after a
// call to see that the working directory was restored.
std::string cwd() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? buf : "";
}

// Pure text checks, with no file system behind them. Exactly one element below "/" counts as top
// level, so "/" itself, "/usr/lib" and the relative "usr" do not.
TEST(PathTexts, TopLevelAndExtension) {
    struct Case {
        std::string path;
        bool topLevel;
    };
    for (const auto& c : std::vector<Case>{{"/", false}, {"/usr", true}, {"/usr/lib", false}, {"usr", false}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(isTopLevelDir(c.path), c.topLevel);
    }
    // The cut is at the last dot of the last element: "b.tar.gz" loses ".gz" alone, the dot in
    // "/a.d/b" belongs to the directory and is ignored, and ".bashrc" becomes empty because its
    // only dot comes first.
    std::vector<std::pair<std::string, std::string>> names = {
        {"/a/b.tar.gz", "b.tar"}, {"/a.d/b", "b"}, {"/x/.bashrc", ""}, {"plain", "plain"}, {"/v1.2/f.c", "f"}};
    for (const auto& [p, want] : names) {
        SCOPED_TRACE(p);
        EXPECT_EQ(fileNameWithoutExtension(p), want);
    }
}

TEST(TempDir, RemovedOnEveryWayOutUnlessReleased) {
    // ASSERT macros return from the enclosing function, which here is the callback. A failed
    // ASSERT therefore ends the work on this Scratch and not the test body around onEachFs, and
    // the callback has to return void.
    fstest::onEachFs([](const Scratch& s) {
        std::string made;
        {
            // The star marks where the varying part goes, so both the text before it and the text
            // after it must survive in the name.
            auto t = TempDir::create(s.dir, "tmp-*-x");
            // The text streamed into a gtest macro is evaluated only when the check fails, so
            // error() is not called on a successful result.
            ASSERT_TRUE(t) << t.error().text();
            made = t->path();
            EXPECT_TRUE(path::base(made).starts_with("tmp-"));
            EXPECT_TRUE(made.ends_with("-x"));
            // A subdirectory with a file in it makes a plain rmdir insufficient: the removal at
            // the end of the scope has to be recursive.
            ASSERT_EQ(::mkdir((made + "/sub").c_str(), 0755), 0);
            put(made + "/sub/f");
            // Ownership passes to `moved`, which is destroyed first at the end of the scope. The
            // emptied `*t` must then do nothing, as two owners of one path would remove it twice.
            TempDir moved = std::move(*t);
            EXPECT_TRUE(t->path().empty());
            EXPECT_EQ(moved.path(), made);
        }
        EXPECT_FALSE(exists(made));

        auto kept = TempDir::create(s.dir, "keep-*");
        ASSERT_TRUE(kept);
        // The path must be taken from release(), because the owner forgets it at that moment.
        // Assigning an empty TempDir afterwards ends the old owner's hold, and the directory has
        // to outlive that.
        std::string keptPath = kept->release();
        kept = TempDir();
        EXPECT_TRUE(exists(keptPath));

        // Constructing from a path adopts a directory that already exists, here the one released
        // above. An explicit remove() clears the path, which leaves nothing for the destructor.
        TempDir adopted(keptPath);
        EXPECT_TRUE(adopted.remove());
        EXPECT_FALSE(exists(keptPath));
        EXPECT_TRUE(adopted.path().empty());

        // The parent is not created on demand: a missing one fails with ENOENT.
        auto bad = TempDir::create(s.dir + "/missing", "t-*");
        ASSERT_FALSE(bad);
        EXPECT_TRUE(isErrno(bad.error(), ENOENT));
    });
}

// What a TempDir writes about its removal: its user's texts on its user's logger, at its user's
// place in the source, the debug line before the removal and the warning only when it fails; a
// released or moved-from owner writes nothing and removes nothing.
TEST(TempDir, ReportsItsRemovalInItsUsersTexts) {
    fstest::onEachFs([](const Scratch& s) {
        // A logger of the test's own name, so that the captured lines can come only from the
        // owners that are told to report to it.
        log::Logger& logger = log::sharedLogger("vantrel/file-test");
        // Debug must be enabled, as the line announcing the removal is written at that level and
        // the cases expect it.
        logger.setLevel(log::Priority::Debug);
        using log::Priority;
        // How the owner's life ends. Scope lets the destructor remove and report, Release gives
        // the directory up, MovedFrom hands it to a second owner before the scope ends, and
        // NoReport skips reportTo so that a failure has to go to the clean-up warning sink.
        enum class End { Scope, Release, MovedFrom, NoReport };
        struct Case {
            std::string name;
            RemovalReport report;
            bool busy;  // a mount below it makes the removal fail
            End end;
            // "{dir}" stands for the directory, "{err}" for the error of the failed removal.
            std::vector<std::pair<Priority, std::string>> want;
        };
        // In a report with ReportPath::No and just a `failed` text, the expected warning carries
        // the error alone and no debug line comes first. With kWorkDirReport the directory is
        // named in both lines. The "%v" in `failed` is where the error text ends up.
        const std::vector<Case> cases = {
            {"removal reported", kWorkDirReport, false, End::Scope, {{Priority::Debug, "Remove tmp dir: {dir}"}}},
            {"a failed removal warned",
             kWorkDirReport,
             true,
             End::Scope,
             {{Priority::Debug, "Remove tmp dir: {dir}"}, {Priority::Warning, "Failed to remove tmp dir {dir} : {err}"}}},
            {"the error alone, no debug line",
             {.failed = "failed to remove temp checkout dir: %v", .path = ReportPath::No},
             true,
             End::Scope,
             {{Priority::Warning, "failed to remove temp checkout dir: {err}"}}},
            {"a removal that goes well writes no warning",
             {.failed = "failed to remove temp deploy dir: %v", .path = ReportPath::No},
             false,
             End::Scope,
             {}},
            {"released keeps", kWorkDirReport, false, End::Release, {}},
            {"moved-from does nothing", kWorkDirReport, false, End::MovedFrom, {{Priority::Debug, "Remove tmp dir: {dir}"}}},
            {"without a report, the clean-up warning", kWorkDirReport, true, End::NoReport, {}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<std::string> cleanupWarnings;
            // The sink holds a reference to cleanupWarnings, which lives for one pass of the loop,
            // so it has to be taken out again before the pass ends.
            setCleanupWarnSink([&](const std::string& what, const Error& e) { cleanupWarnings.push_back(what + ": " + e.text()); });
            std::string dir, busy;
            // Declared outside the inner block so that it outlives the TempDir in there. The lines
            // of interest are written by the destructor at the closing brace of that block.
            log::testing::Capture seen(&logger, log::testing::Capture::Levels::All);
            {
                auto made = TempDir::create(s.dir, "tmp-*");
                ASSERT_TRUE(made) << made.error().text();
                // Moves the owner out of the Result, so `t` is the one whose end is observed.
                // `made` is destroyed after it as a moved-from owner and must add no line.
                TempDir t = std::move(*made);
                if (c.end != End::NoReport) t.reportTo(logger, c.report);
                // Remembered now because the path is gone from `t` after a release or a move,
                // while the expected texts and the final check still need it.
                dir = t.path();
                put(dir + "/f");
                if (c.busy) {
                    // A directory with a file system mounted on it cannot be removed from outside
                    // the mount: the kernel answers EBUSY. That gives a removal failure that holds
                    // for root too, which a permission bit would not.
                    busy = dir + "/busy";
                    ASSERT_TRUE(nstest::mountTmpfs(busy));
                }
                if (c.end == End::Release) {
                    EXPECT_EQ(t.release(), dir);
                }
                if (c.end == End::MovedFrom) {
                    // The report has to travel with the ownership. Nothing may be logged while the
                    // emptied `t` is overwritten; the one expected debug line comes when `other`
                    // is destroyed at the end of this block.
                    TempDir other = std::move(t);
                    t = TempDir();  // the moved-from owner's end
                    EXPECT_TRUE(seen.lines.empty());
                    EXPECT_TRUE(exists(dir));
                }
            }
            // Built for every case, though with no mount `busy` is empty and the text is
            // meaningless. That does no harm, as "{err}" occurs only in cases that have the mount.
            const std::string err = "unlinkat " + busy + ": device or resource busy";
            // Has to be an ASSERT: the loop below indexes seen.lines and seen.priorities by the
            // positions of c.want.
            ASSERT_EQ(seen.lines.size(), c.want.size()) << seen.text();
            for (size_t i = 0; i < c.want.size(); ++i) {
                std::string want = c.want[i].second;
                // Replaces the first occurrence of each token. "Remove tmp dir: {dir}" becomes the
                // line with this pass's directory, and a text without the token is left as it is.
                for (const auto& [token, value] : {std::pair{"{dir}", dir}, std::pair{"{err}", err}})
                    if (auto at = want.find(token); at != std::string::npos) want.replace(at, std::strlen(token), value);
                EXPECT_EQ(seen.priorities[i], c.want[i].first);
                // The place in the source that is logged must be in this file, where the TempDir
                // is used, not in the code that implements it.
                EXPECT_TRUE(seen.lines[i].starts_with("file_test.cpp:")) << seen.lines[i];
                EXPECT_TRUE(seen.lines[i].ends_with(": " + want)) << seen.lines[i] << "\nwant: " << want;
            }
            // Without a report the failure goes to the sink, with the text built from the sink's
            // two arguments. With a report the sink must stay silent, or one failure would be told
            // twice.
            if (c.end == End::NoReport) {
                EXPECT_EQ(cleanupWarnings, (std::vector<std::string>{"remove temporary directory " + dir + ": " + err}));
            } else {
                EXPECT_TRUE(cleanupWarnings.empty());
            }
            // Unhooks the lambda before the vector it refers to is destroyed.
            setCleanupWarnSink(nullptr);
            // The directory survives in just two situations: the mount made the removal fail, or
            // the owner released it.
            EXPECT_EQ(exists(dir), c.busy || c.end == End::Release);
            // The mount has to go before the leftover tree is removed, since it would block this
            // removal with the same EBUSY.
            if (!busy.empty()) {
                EXPECT_EQ(::umount2(busy.c_str(), 0), 0);
            }
            // The error_code overload is used so that a failed clean-up does not throw out of the
            // callback.
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    });
}

// The removal of a mount point: only an empty directory goes, a missing one is fine, and the
// owner forgets it either way.
TEST(TempDir, RemoveEmptyTakesOnlyAnEmptyDirectory) {
    fstest::onEachFs([](const Scratch& s) {
        auto empty = TempDir::create(s.dir, "tmp-*");
        ASSERT_TRUE(empty);
        // Copied first, because removeEmpty() makes the owner forget its path and the check after
        // it still needs the name.
        const std::string e = empty->path();
        ASSERT_TRUE(empty->removeEmpty());
        EXPECT_FALSE(exists(e));

        auto full = TempDir::create(s.dir, "tmp-*");
        ASSERT_TRUE(full);
        const std::string f = full->path();
        put(f + "/keep");
        auto r = full->removeEmpty();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "remove " + f + ": directory not empty");
        // Forgotten even though the removal failed. The assignment that follows must therefore not
        // fall back to a recursive removal, and the file inside has to survive it.
        EXPECT_TRUE(full->path().empty());
        *full = TempDir();
        EXPECT_TRUE(exists(f + "/keep"));

        // Adopts a path where nothing was ever made. Already being gone counts as removed.
        TempDir gone(s.dir + "/never-made");
        EXPECT_TRUE(gone.removeEmpty());
    });
}

TEST(ExistenceTests, MissingPathsAndLinks) {
    fstest::onEachFs([](const Scratch& s) {
        std::string dangling = s.dir + "/dangling", f = s.dir + "/f";
        // The link text is relative and its target does not exist, which separates helpers that
        // follow a link from those that look at the link itself.
        ASSERT_EQ(::symlink("nowhere", dangling.c_str()), 0);
        put(f);
        // Results of these helpers have two levels: the star reads the boolean answer, while a
        // Result without it is tested for having an answer at all. A following lookup finds
        // nothing behind the dangling link and answers false, without an error.
        EXPECT_FALSE(*fileExists(dangling));
        EXPECT_TRUE(*isSymbolicLink(dangling));
        EXPECT_TRUE(*fileExists(f));
        EXPECT_FALSE(*fileExists(s.dir + "/missing"));
        EXPECT_FALSE(*folderExists(s.dir + "/missing"));
        EXPECT_TRUE(*folderExists(s.dir));
        // A file where a folder is asked for is an error, not the answer false. A caller that went
        // by the boolean alone could otherwise try to create a directory over a file.
        auto notDir = folderExists(f);
        ASSERT_FALSE(notDir);
        EXPECT_EQ(notDir.error().text(), "IsDir " + f + ": not a directory");
        EXPECT_TRUE(isErrno(notDir.error(), ENOTDIR));
        // No star here, so this expects a failure of the call. A missing path is an error for
        // isSymbolicLink and isBlockDevice, whereas fileExists and folderExists above answer false
        // to it. The last line has the star again: a regular file gets a proper "no".
        EXPECT_FALSE(isSymbolicLink(s.dir + "/missing"));
        EXPECT_FALSE(isRealPathDir(dangling));
        EXPECT_FALSE(isBlockDevice(s.dir + "/missing"));
        EXPECT_FALSE(*isBlockDevice(f));

        // A dangling link is "missing" for removeFile, which leaves it alone.
        ASSERT_TRUE(removeFile(dangling));
        EXPECT_TRUE(exists(dangling));
        ASSERT_TRUE(removeFile(s.dir + "/missing"));
        ASSERT_TRUE(removeFile(f));
        EXPECT_FALSE(exists(f));
    });
}

TEST(Removal, FolderContentKeepsDirectories) {
    fstest::onEachFs([](const Scratch& s) {
        // `outside` stands next to the root and is reached from it only through a link, so a file
        // lost there would show that the removal followed the link.
        std::string root = s.dir + "/root", outside = s.dir + "/outside";
        ASSERT_TRUE(mkdirAll(root + "/a/b/c", 0755));
        ASSERT_TRUE(mkdirAll(outside, 0755));
        put(root + "/top");
        put(root + "/a/one");
        put(root + "/a/b/c/deep");
        put(outside + "/kept");
        // The link itself counts as content and has to go; the directory it points to does not.
        ASSERT_EQ(::symlink(outside.c_str(), (root + "/a/link").c_str()), 0);
        ASSERT_TRUE(createWhiteoutFile(root + "/a/b/wh"));

        auto r = removeFolderContent(root);
        ASSERT_TRUE(r) << r.error().text();
        // The empty string stands for the root itself, which stays just like the emptied
        // directories below it.
        for (auto d : {"", "/a", "/a/b", "/a/b/c"}) EXPECT_TRUE(exists(root + d)) << d;
        for (auto f : {"/top", "/a/one", "/a/b/c/deep", "/a/link", "/a/b/wh"}) EXPECT_FALSE(exists(root + f)) << f;
        EXPECT_TRUE(exists(outside + "/kept"));
        // A root that is not there has nothing to remove and counts as success.
        EXPECT_TRUE(removeFolderContent(s.dir + "/missing"));
    });
}

// Unlike removeFolderContent, this one also takes the directories below. A link given as the
// argument is followed: the link and its target both stay, and the target ends up empty.
TEST(Removal, AllFilesInDirThroughALink) {
    fstest::onEachFs([](const Scratch& s) {
        std::string target = s.dir + "/target", link = s.dir + "/link";
        ASSERT_TRUE(mkdirAll(target + "/sub/deeper", 0755));
        put(target + "/f");
        put(target + "/sub/deeper/g");
        ASSERT_EQ(::symlink("target", link.c_str()), 0);
        ASSERT_TRUE(removeAllFilesInDir(link));
        EXPECT_TRUE(*isSymbolicLink(link));
        EXPECT_TRUE(exists(target));
        EXPECT_TRUE(readDir(target)->empty());

        EXPECT_TRUE(removeAllFilesInDir(s.dir + "/missing"));
        put(s.dir + "/file");
        // A path that is there but is no directory is an error, in contrast to a missing one,
        // which succeeds.
        auto r = removeAllFilesInDir(s.dir + "/file");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), s.dir + "/file is not a directory");
    });
}

TEST(Removal, MkEmptyDir) {
    fstest::onEachFs([](const Scratch& s) {
        std::string deep = s.dir + "/x/y/z";
        // Creates the missing parents x and y as well. The second call, on a directory that now
        // holds a file and a subdirectory, has to empty it instead of failing because it exists.
        ASSERT_TRUE(mkEmptyDir(deep));
        EXPECT_TRUE(*folderExists(deep));
        put(deep + "/f");
        ASSERT_TRUE(mkdirAll(deep + "/d", 0755));
        ASSERT_TRUE(mkEmptyDir(deep));
        EXPECT_TRUE(readDir(deep)->empty());
        put(s.dir + "/file");
        // A file at the path is not replaced. The error comes from the folder check, with its own
        // prefix put in front.
        auto r = mkEmptyDir(s.dir + "/file");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "failed to check if directory exists: IsDir " + s.dir + "/file: not a directory");
    });
}

TEST(Sockets, CreateAndFind) {
    if (fstest::needsRoot()) GTEST_SKIP() << "needs root for the namespace";
    fstest::onEachFs([](const Scratch& s) {
        // Whatever stands at the path, a whole tree included, is replaced.
        std::string sock = s.dir + "/a/sock";
        ASSERT_TRUE(mkdirAll(sock + "/tree/deeper", 0755));
        put(sock + "/tree/deeper/f");
        auto r = createSocket(sock);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_TRUE(S_ISSOCK(lstatPath(sock)->st_mode));

        // A path beyond sun_path whose last element fits is bound through its parent, and the
        // working directory is the same afterwards.
        std::string longDir = s.dir + "/" + std::string(60, 'd') + "/" + std::string(60, 'e');
        ASSERT_TRUE(mkdirAll(longDir, 0755));
        std::string longSock = longDir + "/" + std::string(50, 's');
        // Guards the test itself: if the names were shortened, the case for long paths would
        // silently become an ordinary bind.
        ASSERT_GT(longSock.size(), 107u);
        std::string before = cwd();
        r = createSocket(longSock);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(cwd(), before);
        EXPECT_TRUE(S_ISSOCK(lstatPath(longSock)->st_mode));

        // Here the last element alone has 108 bytes, one more than fits, so going through the
        // parent cannot help. The failure must leave the working directory unchanged too.
        std::string tooLong = s.dir + "/" + std::string(108, 'n');
        r = createSocket(tooLong);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "failed to bind socket: unix socket path exceeds sun_path limit: socket file name \"" +
                                        std::string(108, 'n') + "\" exceeds 107 bytes");
        EXPECT_EQ(cwd(), before);

        // A relative long path is taken from the working directory.
        ASSERT_EQ(::chdir(longDir.c_str()), 0);
        // "./" and 110 letters cut to 109 bytes leave a name of 107 letters. The path as given is
        // over the limit by two bytes, and the name is the longest that can still be bound.
        std::string rel = "./" + std::string(110, 'r');
        rel.resize(109);
        r = createSocket(rel);
        // Goes back before the result is checked. An ASSERT that returned first would leave the
        // process inside the scratch directory for later tests.
        ASSERT_EQ(::chdir(before.c_str()), 0);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_TRUE(S_ISSOCK(lstatPath(longDir + "/" + rel.substr(2))->st_mode));

        // A regular file next to the sockets, which the search must not report.
        put(s.dir + "/a/plain");
        auto found = findSockets(s.dir);
        ASSERT_TRUE(found) << found.error().text();
        // Sorted here because the search is compared as an ordered list, and the order of the
        // paths depends on their text. The too-long socket is absent, since its bind failed.
        std::vector<std::string> want = {sock, longDir + "/" + rel.substr(2), longSock};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(*found, want);
        auto none = findSockets(s.dir + "/missing");
        ASSERT_TRUE(none);
        EXPECT_TRUE(none->empty());
    });
}

TEST(Devices, NodesWhiteoutsAndPipes) {
    if (fstest::needsRoot()) GTEST_SKIP() << "needs root for mknod";
    fstest::onEachFs([](const Scratch& s) {
        std::string chr = s.dir + "/chr", blk = s.dir + "/blk", wh = s.dir + "/wh", fifo = s.dir + "/fifo";
        // Minor 300 does not fit in eight bits, so this also covers the part of the device number
        // that is stored apart from the low byte.
        ASSERT_TRUE(createCharDevice(chr, 0600, 4, 300));
        auto st = lstatPath(chr);
        ASSERT_TRUE(st);
        EXPECT_TRUE(S_ISCHR(st->st_mode));
        // The permission bits must be exactly those asked for, so a node made under a umask that
        // removes bits may not show them missing.
        EXPECT_EQ(st->st_mode & 07777, 0600u);
        EXPECT_EQ(deviceMajor(st->st_rdev), 4u);
        EXPECT_EQ(deviceMinor(st->st_rdev), 300u);

        ASSERT_TRUE(createBlockDevice(blk, 0640, 7, 1));
        EXPECT_TRUE(*isBlockDevice(blk));
        EXPECT_EQ(deviceMinor(lstatPath(blk)->st_rdev), 1u);

        ASSERT_TRUE(createWhiteoutFile(wh));
        st = lstatPath(wh);
        // An overlay whiteout is a character device with the numbers 0/0. Being a character device
        // is not enough, which is why the 4/300 node must not pass as one.
        EXPECT_TRUE(isWhiteout(*st));
        EXPECT_EQ(st->st_mode & 07777, 0644u);
        EXPECT_FALSE(isWhiteout(*lstatPath(chr)));

        ASSERT_TRUE(createNamedPipe(fifo));
        EXPECT_TRUE(S_ISFIFO(lstatPath(fifo)->st_mode));
        // A second pipe at the same path fails, while createSocket replaces whatever stands there.
        EXPECT_FALSE(createNamedPipe(fifo));
    });
    // 300 is 0x12c. Its low byte 0x2c goes to the bottom, major 4 is shifted by 8 to give 0x400,
    // and the remaining 0x100 is shifted by 12 to give 0x100000, together 0x10042c.
    EXPECT_EQ(makeDev(4, 300), 0x10042cu);
    // 0xfffff fills all 20 bits of the minor. Taking both parts back out shows that neither spills
    // into the other.
    EXPECT_EQ(deviceMajor(makeDev(0xabc, 0xfffff)), 0xabcu);
    EXPECT_EQ(deviceMinor(makeDev(0xabc, 0xfffff)), 0xfffffu);
}

TEST(DiskUsage, RoundsFilesAndCountsDirectories) {
    fstest::onEachFs([](const Scratch& s) {
        std::string root = s.dir + "/root";
        ASSERT_TRUE(mkdirAll(root, 0755));
        put(root + "/one", "x");
        // One byte over a block, so rounding up must charge two blocks: 4097 becomes 8192. The
        // one-byte file becomes 4096.
        put(root + "/big", std::string(4097, 'b'));
        ASSERT_EQ(::symlink("one", (root + "/link").c_str()), 0);
        // Read from the directory and not written as a constant, because the size of a directory
        // differs between file systems. It enters the sum unrounded.
        uint64_t dirSize = static_cast<uint64_t>(lstatPath(root)->st_size);
        // The link adds nothing to the sum, neither its own length nor the file it points to a
        // second time.
        EXPECT_EQ(*calculateDiskUsage(root, 4096), dirSize + 4096 + 8192);
        // A block size of 0 turns rounding off, so the plain sizes 1 and 4097 are added.
        EXPECT_EQ(*calculateDiskUsage(root, 0), dirSize + 1 + 4097);
        EXPECT_EQ(*calculateDiskUsage(s.dir + "/missing", 4096), 0u);
    });
    EXPECT_EQ(alignToBlockSize(0, 4096), 0u);
    EXPECT_EQ(alignToBlockSize(4096, 4096), 4096u);
    // With block size 0 the value comes back unchanged. The case needs its own branch, as a
    // division by the block size would trap.
    EXPECT_EQ(alignToBlockSize(5, 0), 5u);
}

TEST(StatFs, CountsBlocks) {
    fstest::onEachFs([](const Scratch& s) {
        // The numbers of a live file system change from call to call, so the checks compare the
        // fields of one result with each other.
        auto r = statFs(s.dir);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_GT(r->Blocks, 0u);
        EXPECT_GT(r->BlockSize, 0u);
        EXPECT_EQ(r->BlocksUsed, r->Blocks - r->BlocksFree);
        EXPECT_FALSE(statFs(s.dir + "/missing"));
    });
}

TEST(ImmutableFlag, ClearedAndOtherFlagsKept) {
    if (fstest::needsRoot()) GTEST_SKIP() << "needs root to set the immutable flag";
    fstest::onEachFs([](const Scratch& s) {
        std::string f = s.dir + "/f";
        put(f);
        // Opened before the flag is set and kept open throughout, so the flags are read and
        // written on the same inode independently of the helper.
        int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int flags = 0;
        // Not every file system supports inode flags. The skip returns from the callback, so the
        // descriptor has to be closed first.
        if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
            ::close(fd);
            GTEST_SKIP() << s.name() << " has no inode flags";
        }
        int before = flags;
        // With the flag not set the call is a success that changes nothing.
        ASSERT_TRUE(removeImmutableAttribute(f));
        ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
        EXPECT_EQ(flags, before);

        // The no-dump flag is set along with the immutable one as a witness: writing back a zero
        // instead of the old flags without one bit would lose it.
        flags |= FS_IMMUTABLE_FL | FS_NODUMP_FL;
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
            ::close(fd);
            std::cout << "skipping the immutable flag on " << s.name() << ": " << std::strerror(errno) << "\n";
            return;
        }
        // Shows that the flag is in force. Even root cannot unlink an immutable file, so the
        // unlink that succeeds at the end proves the clearing and not merely the reported bits.
        EXPECT_NE(::unlink(f.c_str()), 0);
        auto r = removeImmutableAttribute(f);
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
        EXPECT_EQ(flags & FS_IMMUTABLE_FL, 0);
        EXPECT_NE(flags & FS_NODUMP_FL, 0);
        ::close(fd);
        EXPECT_EQ(::unlink(f.c_str()), 0);

        auto missing = removeImmutableAttribute(s.dir + "/missing");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().text(),
                  "failed to open file " + s.dir + "/missing: open " + s.dir + "/missing: no such file or directory");
    });
}

TEST(TempNames, DirectoriesAndFiles) {
    fstest::onEachFs([](const Scratch& s) {
        // Collects the full paths; three entries at the end mean that no name was handed out
        // twice.
        std::set<std::string> seen;
        for (int i = 0; i < 3; ++i) {
            auto d = mkdirTemp(s.dir, "tmp-checkout-*");
            ASSERT_TRUE(d) << d.error().text();
            std::string name = path::base(*d);
            ASSERT_TRUE(name.starts_with("tmp-checkout-"));
            // "tmp-checkout-" has 13 characters, so the search starts right behind it. Finding no
            // other character means that the varying part is digits only.
            EXPECT_EQ(name.find_first_not_of("0123456789", 13), std::string::npos) << name;
            // Private to the owner from the start: 0700 for the directory here, 0600 for the file
            // further down.
            EXPECT_EQ(lstatPath(*d)->st_mode & 07777, 0700u);
            seen.insert(*d);
        }
        EXPECT_EQ(seen.size(), 3u);
        auto suffix = mkdirTemp(s.dir, "a-*-b");
        ASSERT_TRUE(suffix);
        EXPECT_TRUE(path::base(*suffix).ends_with("-b"));
        // A pattern without a star is accepted too, and the name still begins with the whole
        // pattern.
        auto noStar = mkdirTemp(s.dir, "plain");
        ASSERT_TRUE(noStar);
        EXPECT_TRUE(path::base(*noStar).starts_with("plain"));

        auto f = createTemp(s.dir, "status.list-*");
        ASSERT_TRUE(f) << f.error().text();
        // The file comes back open together with its path, so the caller need not open it again by
        // name.
        EXPECT_TRUE(f->fd.valid());
        EXPECT_EQ(lstatPath(f->path)->st_mode & 07777, 0600u);
        EXPECT_FALSE(mkdirTemp(s.dir + "/missing", "tmp-*"));
    });
}

// Removal below a root never leaves it: a link on the way fails (its target stays), the root
// itself is not followed, and what is already gone is success.
TEST(RemoveBeneath, StaysInsideTheRoot) {
    fstest::onEachFs([](const Scratch& s) {
        const std::string root = s.dir + "/root", outside = s.dir + "/outside";
        ASSERT_TRUE(mkdirAll(root + "/a/full/deep", 0755));
        ASSERT_TRUE(mkdirAll(root + "/a/empty", 0755));
        ASSERT_TRUE(mkdirAll(outside + "/sub", 0755));
        put(root + "/a/file");
        put(root + "/a/full/deep/f");
        put(root + "/plain");
        put(outside + "/sub/keep");
        ASSERT_EQ(::symlink(outside.c_str(), (root + "/a/link").c_str()), 0);
        // A link to the root itself, used after the loop to show that the root argument is not
        // followed either.
        ASSERT_EQ(::symlink("root", (s.dir + "/rootlink").c_str()), 0);

        struct Case {
            std::string rel;
            Recursive recursive;
            bool ok;
            std::string gone;  // what is gone afterwards, below the root
        };
        // The order matters, as the cases share one tree. "a/full" must first fail without
        // recursion and still be there for the last case, and the paths through "a/link" have to
        // run before the case that removes the link.
        const Case cases[] = {
            {"a/file", Recursive::No, true, "a/file"},
            {"a/empty", Recursive::No, true, "a/empty"},
            {"a/full", Recursive::No, false, ""},
            {"a/link/sub", Recursive::Yes, false, ""},     // through a link: ELOOP
            {"a/link/sub/keep", Recursive::No, false, ""},
            {"a/link", Recursive::Yes, true, "a/link"},    // the link itself goes, not its target
            {"a/missing", Recursive::No, true, ""},
            {"missing/x", Recursive::Yes, true, ""},
            {"plain/x", Recursive::Yes, true, ""},         // a parent that is no directory
            {"a/full", Recursive::Yes, true, "a/full"},
        };
        for (const auto& tc : cases) {
            SCOPED_TRACE(tc.rel);
            auto r = removeBeneath(root, tc.rel, tc.recursive);
            EXPECT_EQ(r.has_value(), tc.ok) << (r ? std::string("removed") : r.error().text());
            if (!tc.gone.empty()) EXPECT_FALSE(exists(root + "/" + tc.gone));
            // Checked after each case, so a removal that escaped is reported under the case that
            // did it.
            EXPECT_TRUE(exists(outside + "/sub/keep"));
        }
        auto viaLink = removeBeneath(s.dir + "/rootlink", "plain", Recursive::No);
        ASSERT_FALSE(viaLink);
        // Either errno is accepted: a link opened without following it is refused with ELOOP or,
        // when a directory is demanded, with ENOTDIR, depending on the flags. "plain" is still
        // there because the case "plain/x" did not touch it.
        EXPECT_TRUE(isErrno(viaLink.error(), ELOOP) || isErrno(viaLink.error(), ENOTDIR)) << viaLink.error().text();
        EXPECT_TRUE(exists(root + "/plain"));
    });
}

// A replacement is a new file renamed over the old one: a hard link of the old file keeps the
// old text, a link at the path is replaced and its target untouched, a failed rename leaves
// no temporary file, and the mode is exact unless the umask is asked for.
TEST(ReplaceFile, NewFileRenamedOverTheOld) {
    fstest::onEachFs([](const Scratch& s) {
        ::umask(077);
        // Lists the names in the scratch directory, where the temporary file of a replacement
        // would be left behind.
        auto entries = [&] {
            std::set<std::string> out;
            auto names = readDir(s.dir);
            if (names)
                for (const auto& e : *names) out.insert(e.name);
            return out;
        };
        const std::string f = s.dir + "/list";
        // Under the umask 077 a plain create with 0644 would give 0600. Finding 0644 shows that
        // the mode is set on the file afterwards.
        ASSERT_TRUE(replaceFile(f, "one\n", 0644));
        EXPECT_EQ(*readFile(f), "one\n");
        EXPECT_EQ(lstatPath(f)->st_mode & 07777, 0644u);

        // The second name keeps the first inode alive. After the replacement it must still read
        // "one", and the new file must have a link count of 1; writing in place would change both.
        ASSERT_EQ(::link(f.c_str(), (s.dir + "/shared").c_str()), 0);
        ASSERT_TRUE(replaceFile(f, "two", 0600));
        EXPECT_EQ(*readFile(f), "two");
        EXPECT_EQ(lstatPath(f)->st_mode & 07777, 0600u);
        EXPECT_EQ(*readFile(s.dir + "/shared"), "one\n");
        EXPECT_EQ(lstatPath(f)->st_nlink, 1u);

        ::umask(022);
        // 0666 without the bits of 022 is 0644. The content is empty on purpose: an empty file is
        // a valid replacement.
        ASSERT_TRUE(replaceFile(s.dir + "/masked", "", 0666, UseUmask::Yes));
        EXPECT_EQ(lstatPath(s.dir + "/masked")->st_mode & 07777, 0644u);
        EXPECT_EQ(*readFile(s.dir + "/masked"), "");

        put(s.dir + "/victim", "keep");
        ASSERT_EQ(::symlink("victim", (s.dir + "/link").c_str()), 0);
        ASSERT_TRUE(replaceFile(s.dir + "/link", "new", 0644));
        EXPECT_TRUE(S_ISREG(lstatPath(s.dir + "/link")->st_mode));
        EXPECT_EQ(*readFile(s.dir + "/link"), "new");
        EXPECT_EQ(*readFile(s.dir + "/victim"), "keep");

        // A directory that is not empty cannot be replaced by renaming a file over it, so the
        // failure comes late, when the temporary file already exists and has to be cleaned up.
        ASSERT_TRUE(mkdirAll(s.dir + "/busy/inner", 0755));
        const auto before = entries();
        auto r = replaceFile(s.dir + "/busy", "x", 0644);
        ASSERT_FALSE(r);
        // The temporary file is a hidden sibling of the target. It has to be in the same
        // directory, since a rename does not work across file systems.
        EXPECT_TRUE(r.error().text().starts_with("rename " + s.dir + "/.busy.tmp-")) << r.error().text();
        EXPECT_EQ(entries(), before);
        EXPECT_TRUE(exists(s.dir + "/busy/inner"));

        auto missing = replaceFile(s.dir + "/none/x", "x", 0644);
        ASSERT_FALSE(missing);
        EXPECT_TRUE(isErrno(missing.error(), ENOENT)) << missing.error().text();
    });
}

TEST(Wrappers, ReadWriteRenameWalk) {
    fstest::onEachFs([](const Scratch& s) {
        ASSERT_TRUE(writeFile(s.dir + "/w", "content", 0600));
        EXPECT_EQ(*readFile(s.dir + "/w"), "content");
        EXPECT_EQ(readFile(s.dir + "/missing").error().text(), "open " + s.dir + "/missing: no such file or directory");

        ASSERT_TRUE(mkdirAll(s.dir + "/src/b", 0755));
        put(s.dir + "/src/c");
        put(s.dir + "/src/a");
        ASSERT_EQ(::symlink("b", (s.dir + "/src/l").c_str()), 0);
        auto entries = readDir(s.dir + "/src");
        ASSERT_TRUE(entries);
        std::vector<std::string> names;
        // Appends a mark for the kind: "/" for a directory and "@" for a link. The link points to
        // a directory, so it would get "/" if the type came from a lookup that follows it.
        for (auto& e : *entries) names.push_back(e.name + (e.isDir() ? "/" : S_ISLNK(e.type) ? "@" : ""));
        EXPECT_EQ(names, (std::vector<std::string>{"a", "b/", "c", "l@"}));

        std::vector<std::string> walked;
        // A directory is reported before what follows it, and the entries of a directory come
        // sorted by name even though "c" was created before "a".
        ASSERT_TRUE(walk(s.dir + "/src", [&](const std::string& p, const struct stat*, const Error*) -> Result<WalkAction> {
            walked.push_back(path::rel(s.dir, p));
            return WalkAction::Continue;
        }));
        EXPECT_EQ(walked, (std::vector<std::string>{"src", "src/a", "src/b", "src/c", "src/l"}));

        // "new/parent" does not exist yet, so the rename has to create the parents of the
        // destination first.
        ASSERT_TRUE(renameFolder(s.dir + "/src", s.dir + "/new/parent/dst"));
        EXPECT_TRUE(*folderExists(s.dir + "/new/parent/dst/b"));
        auto r = renameFolder(s.dir + "/gone", s.dir + "/x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "rename " + s.dir + "/gone " + s.dir + "/x: no such file or directory");

        ASSERT_TRUE(removeAll(s.dir + "/new"));
        EXPECT_FALSE(exists(s.dir + "/new"));
        // Removing what is already gone succeeds, so a clean-up can be repeated.
        EXPECT_TRUE(removeAll(s.dir + "/new"));

        EXPECT_TRUE(syncFileToDisk(s.dir + "/w"));
        EXPECT_EQ(syncFileToDisk(s.dir + "/missing").error().text(), "file does not exist: " + s.dir + "/missing");
    });
}

// The walk by kind reports what the full walk reports of those kinds, in the same order, and
// enters no link.
TEST(Walk, ByKindAsTheFullWalkFiltered) {
    if (fstest::needsRoot()) GTEST_SKIP() << "needs root for mknod";
    fstest::onEachFs([](const Scratch& s) {
        const std::string t = s.dir + "/tree";
        ASSERT_TRUE(mkdirAll(t + "/b/deep/er", 0755));
        ASSERT_TRUE(mkdirAll(t + "/a", 0755));
        ASSERT_TRUE(mkdirAll(s.dir + "/outside", 0755));
        // A socket outside the tree: it would turn up in the socket cases if the walk entered the
        // absolute link made below.
        ASSERT_TRUE(createSocket(s.dir + "/outside/sock"));
        put(t + "/a/file");
        // A name with a newline in it must come through as one entry, which it would not if names
        // were passed around as lines of text.
        put(t + "/b/deep/er/file\nwith newline");
        ASSERT_TRUE(createSocket(t + "/z-sock"));
        ASSERT_TRUE(createSocket(t + "/b/deep/er/sock"));
        ASSERT_TRUE(createNamedPipe(t + "/b/fifo"));
        ASSERT_TRUE(createCharDevice(t + "/a/chr", 0600, 4, 300));
        ASSERT_TRUE(createWhiteoutFile(t + "/b/deep/wh"));
        ASSERT_TRUE(createBlockDevice(t + "/blk", 0640, 7, 1));
        ASSERT_EQ(::symlink("../outside", (t + "/b/link").c_str()), 0);
        ASSERT_EQ(::symlink((s.dir + "/outside").c_str(), (t + "/a/abs").c_str()), 0);

        // The lists are written by hand in walk order: depth first, names sorted within a
        // directory, so "b/deep/er/sock" comes before "b/fifo". The whiteout appears among the
        // character devices, and "." is the root itself.
        struct Case {
            std::vector<mode_t> kinds;
            std::vector<std::string> want;
        } cases[] = {
            {{S_IFSOCK, S_IFIFO}, {"b/deep/er/sock", "b/fifo", "z-sock"}},
            {{S_IFCHR}, {"a/chr", "b/deep/wh"}},
            {{S_IFBLK}, {"blk"}},
            {{S_IFLNK}, {"a/abs", "b/link"}},
            {{S_IFDIR}, {".", "a", "b", "b/deep", "b/deep/er"}},
            {{S_IFREG, S_IFSOCK}, {"a/file", "b/deep/er/file\nwith newline", "b/deep/er/sock", "z-sock"}},
        };
        for (const auto& c : cases) {
            std::vector<std::string> full, byKind;
            ASSERT_TRUE(walk(t, [&](const std::string& p, const struct stat* st, const Error*) -> Result<WalkAction> {
                // The kind is an exact value under S_IFMT and not a set of separate bits, so it
                // has to be compared as a whole; testing single bits would confuse kinds that
                // share some.
                if (std::find(c.kinds.begin(), c.kinds.end(), st->st_mode & S_IFMT) != c.kinds.end())
                    full.push_back(path::rel(t, p));
                return WalkAction::Continue;
            }));
            ASSERT_TRUE(walkKinds(t, c.kinds, [&](const std::string& p, const struct stat* st, const Error* err) -> Result<WalkAction> {
                EXPECT_EQ(err, nullptr);
                EXPECT_NE(std::find(c.kinds.begin(), c.kinds.end(), st->st_mode & S_IFMT), c.kinds.end()) << p;
                byKind.push_back(path::rel(t, p));
                return WalkAction::Continue;
            }));
            // Compared with the written list as well as with the full walk, as two walks with the
            // same mistake would agree with each other.
            EXPECT_EQ(byKind, c.want);
            EXPECT_EQ(byKind, full);
        }

        // A root that is a link is reported as the link, never entered; a missing root is a
        // failure handed to the callback.
        ASSERT_EQ(::symlink(t.c_str(), (s.dir + "/rootlink").c_str()), 0);
        std::vector<std::string> seen;
        // Returns Continue on an error too, so the walk as a whole succeeds and the failure shows
        // up solely as what the callback was given.
        auto collect = [&](const std::string& p, const struct stat*, const Error* err) -> Result<WalkAction> {
            seen.push_back(err ? "error " + err->text() : p);
            return WalkAction::Continue;
        };
        // Sockets are asked for as well because the tree behind the link has some: entering it
        // would add them to the list.
        ASSERT_TRUE(walkKinds(s.dir + "/rootlink", {S_IFSOCK, S_IFLNK}, collect));
        EXPECT_EQ(seen, (std::vector<std::string>{s.dir + "/rootlink"}));
        seen.clear();
        ASSERT_TRUE(walkKinds(s.dir + "/missing", {S_IFSOCK}, collect));
        EXPECT_EQ(seen, (std::vector<std::string>{"error lstat " + s.dir + "/missing: no such file or directory"}));
    });
}

TEST(FixedDir, LinksOnTheWayAreRefused) {
    fstest::onEachFs([](const Scratch& s) {
        const std::string d = s.dir;
        ASSERT_EQ(::mkdir((d + "/a").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((d + "/a/b").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((d + "/out").c_str(), 0755), 0);
        put(d + "/out/canary", "keep");
        put(d + "/file");
        ASSERT_EQ(::symlink((d + "/out").c_str(), (d + "/link").c_str()), 0);
        ASSERT_EQ(::symlink("../out", (d + "/a/rel").c_str()), 0);
        // The target name is also the path that the "missing" cases use. Creating a directory
        // through the link would therefore show as d/missing at the end.
        ASSERT_EQ(::symlink("missing", (d + "/dangling").c_str()), 0);

        // The walks below an open directory take `path`, opened as given, and `rel` below it.
        enum class Op { Open, Ensure, Check, OpenAt, EnsureAt };
        struct Case {
            Op op;
            std::string path;
            // The expected text names the first link met and not the path asked for: "link/x" is
            // refused as "link".
            std::string error;  // empty: success
            std::string rel = "";
        };
        auto refused = [](const std::string& p) { return "open " + p + ": is a symbolic link, refused"; };
        // The cases share one tree and run in order. A missing element is an error for Open, is
        // created by Ensure and is accepted by Check. "file/x" likewise fails for Ensure but
        // passes Check, which objects to links and not to other obstacles.
        std::vector<Case> cases = {
            {Op::Open, d + "/a/b", ""},
            {Op::Open, d + "/a/./b/", ""},
            {Op::Open, d + "/link", refused(d + "/link")},
            {Op::Open, d + "/link/x", refused(d + "/link")},
            {Op::Open, d + "/a/rel", refused(d + "/a/rel")},
            {Op::Open, d + "/dangling", refused(d + "/dangling")},
            {Op::Open, d + "/missing", "open " + d + "/missing: no such file or directory"},
            {Op::Open, d + "/file", "open " + d + "/file: not a directory"},
            {Op::Open, "a/b", "a/b is not an absolute path"},
            {Op::Ensure, d + "/a/new/deeper", ""},
            {Op::Ensure, d + "/a/rel/new", refused(d + "/a/rel")},
            {Op::Ensure, d + "/dangling", refused(d + "/dangling")},
            {Op::Ensure, d + "/file/x", "open " + d + "/file: not a directory"},
            {Op::Check, d + "/missing/x", ""},
            {Op::Check, d + "/a/b", ""},
            {Op::Check, d + "/link/missing", refused(d + "/link")},
            {Op::Check, d + "/file/x", ""},
            {Op::OpenAt, d, "", "a/b"},
            {Op::OpenAt, d, "", ""},
            {Op::OpenAt, d + "/link", "", ""},  // the open directory is the caller's
            {Op::OpenAt, d, refused(d + "/link"), "link/x"},
            {Op::OpenAt, d + "/a", refused(d + "/a/rel"), "rel"},
            {Op::OpenAt, d + "/a", "../out is not a path below " + d + "/a", "../out"},
            {Op::OpenAt, d + "/a", "/b is not a path below " + d + "/a", "/b"},
            {Op::OpenAt, d, "open " + d + "/missing: no such file or directory", "missing"},
            {Op::EnsureAt, d, "", "a/made/deeper"},
            {Op::EnsureAt, d + "/a", refused(d + "/a/rel"), "rel/new"},
            {Op::EnsureAt, d, refused(d + "/dangling"), "dangling/new"},
            {Op::EnsureAt, d, "open " + d + "/file: not a directory", "file/x"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path + " " + c.rel);
            // Starts as a success, so the branches below have to set it only when their call
            // fails.
            Result<void> r;
            if (c.op == Op::Open) {
                auto fd = openFixedDir(c.path);
                if (!fd) r = Unexpected(fd.error());
                else EXPECT_TRUE(fd->valid());
            } else if (c.op == Op::Ensure) {
                auto fd = ensureFixedDir(c.path, 0700);
                if (!fd) r = Unexpected(fd.error());
            } else if (c.op == Op::Check) {
                r = checkFixedDir(c.path);
            } else {
                // Opened without O_NOFOLLOW, so a link given as `path` leads to its target. The
                // caller chose that directory; only the walk along `rel` refuses links. The path
                // passed on beside the descriptor is what the error texts are built from.
                auto top = openFd(c.path, O_PATH | O_DIRECTORY);
                ASSERT_TRUE(top) << top.error().text();
                auto fd = c.op == Op::OpenAt ? openDirAt(top->get(), c.path, c.rel)
                                             : ensureDirAt(top->get(), c.path, c.rel, 0700);
                if (!fd) r = Unexpected(fd.error());
                else EXPECT_TRUE(fd->valid());
            }
            if (c.error.empty()) {
                EXPECT_TRUE(r) << r.error().text();
            } else {
                ASSERT_FALSE(r);
                EXPECT_EQ(r.error().text(), c.error);
            }
        }
        EXPECT_TRUE(exists(d + "/a/new/deeper"));
        EXPECT_TRUE(exists(d + "/a/made/deeper"));
        // Both Ensure cases through "a/rel" would have made "new" here if the walk had followed
        // the link.
        EXPECT_FALSE(exists(d + "/out/new"));
        EXPECT_FALSE(exists(d + "/missing"));
        // Nothing was created through a link: the outside directory holds only its canary.
        auto outside = readDir(d + "/out");
        ASSERT_TRUE(outside);
        ASSERT_EQ(outside->size(), 1u);
        EXPECT_EQ(outside->front().name, "canary");
    });
}

// A directory and a link exchanged over and over (renameat2 RENAME_EXCHANGE) while the walk opens
// the path: each open either gets the directory or refuses the link by name, whichever it met,
// never another error of the moment in between.
TEST(FixedDir, AnExchangeWithALinkIsEitherTheDirectoryOrARefusal) {
    fstest::onEachFs([](const Scratch& s) {
        const std::string dir = s.dir + "/dir", link = s.dir + "/link";
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((s.dir + "/out").c_str(), 0755), 0);
        ASSERT_EQ(::symlink((s.dir + "/out").c_str(), link.c_str()), 0);
        auto got = nstest::outcomesWhileExchanged(
            dir, link, 20000,
            [&]() -> std::optional<std::string> {
                // The trailing slash matters: in a plain open it makes the kernel follow a final
                // link even with O_NOFOLLOW. The refusal is expected to name the path without the
                // slash.
                auto r = openFixedDir(dir + "/");
                if (r) return std::nullopt;
                return r.error().text();
            },
            "open " + dir + ": is a symbolic link, refused");
        // `others` holds outcomes that were neither an open nor the expected refusal, such as an
        // error seen halfway through a swap.
        EXPECT_TRUE(got.others.empty()) << *got.others.begin();
        // Both counts must be above zero, otherwise the swapping never overlapped the opens and
        // the test would have proved nothing.
        EXPECT_GT(got.opened, 0);
        EXPECT_GT(got.refused, 0);
    });
}

// A whole file below a root: regular, capped, and never read through a link on the way or at
// its name, the missing and the unreachable failing as the open of the whole path would.
TEST(FixedDir, ReadingBelowARootFollowsNoLink) {
    fstest::onEachFs([](const Scratch& s) {
        const std::string d = s.dir;
        ASSERT_TRUE(mkdirAll(d + "/root/a", 0755));
        ASSERT_TRUE(mkdirAll(d + "/out/a", 0755));
        // The two files have the same name but different content, so the text that is read tells
        // which of them was reached.
        put(d + "/root/a/f", "inside");
        // 100 bytes against the cap of 64 given below. The read must fail, not return the first
        // 64.
        put(d + "/root/big", std::string(100, 'b'));
        put(d + "/out/a/f", "outside");
        // Opening a pipe for reading normally waits for a writer. None ever comes here, so the
        // helper must refuse the pipe without hanging.
        ASSERT_EQ(::mkfifo((d + "/root/fifo").c_str(), 0600), 0);
        ASSERT_EQ(::symlink((d + "/out/a").c_str(), (d + "/root/dirlink").c_str()), 0);
        ASSERT_EQ(::symlink("../../out/a/f", (d + "/root/a/filelink").c_str()), 0);
        const std::string r = d + "/root";
        auto refused = [](const std::string& p) { return "open " + p + ": is a symbolic link, refused"; };
        // "./a/../a/f" is fine because it stays below the root, while "../out/a/f" is turned down
        // with a text of its own. A missing directory on the way is reported with the whole path,
        // as a single open would do it, but a refused link is reported with the link's own path.
        struct Case {
            std::string rel, content, error;  // error empty: success with the content
        } cases[] = {
            {"a/f", "inside", ""},
            {"./a/../a/f", "inside", ""},
            {"dirlink/f", "", refused(r + "/dirlink")},
            {"a/filelink", "", refused(r + "/a/filelink")},
            {"a/missing", "", "open " + r + "/a/missing: no such file or directory"},
            {"missing/f", "", "open " + r + "/missing/f: no such file or directory"},
            {"a/f/x", "", "open " + r + "/a/f/x: not a directory"},
            {"a", "", "read " + r + "/a: is a directory"},
            {"fifo", "", "read " + r + "/fifo: not a regular file"},
            {"big", "", "read " + r + "/big: file is larger than 64 bytes"},
            {"../out/a/f", "", "../out/a/f is not a file below " + r},
        };
        auto root = openFixedDir(r);
        ASSERT_TRUE(root) << root.error().text();
        for (const auto& c : cases) {
            SCOPED_TRACE(c.rel);
            // The directory is already open; the path passed next to it serves the expected error
            // texts.
            auto got = readFileAt(root->get(), r, c.rel, 64);
            if (c.error.empty()) {
                ASSERT_TRUE(got) << got.error().text();
                EXPECT_EQ(*got, c.content);
            } else {
                ASSERT_FALSE(got) << *got;
                EXPECT_EQ(got.error().text(), c.error);
            }
        }
    });
}

// A whole file of a tree read as the tree's own system would read it: links followed with the
// root as "/", so the absolute and the climbing ones that would lead out find the tree's entries
// of those names (here: none) and never the file outside.
TEST(FixedDir, ReadingInARootFollowsLinksOnlyInsideTheTree) {
    fstest::onEachFs([](const Scratch& s) {
        const std::string d = s.dir, r = d + "/root";
        ASSERT_TRUE(mkdirAll(r + "/usr/lib", 0755));
        ASSERT_TRUE(mkdirAll(r + "/etc", 0755));
        ASSERT_TRUE(mkdirAll(d + "/out/a", 0755));
        put(r + "/usr/lib/f", "inside");
        put(r + "/big", std::string(100, 'b'));
        put(d + "/out/a/f", "outside");
        ASSERT_EQ(::mkfifo((r + "/fifo").c_str(), 0600), 0);
        // Links that must work inside the tree. An absolute target starts at the tree's root, and
        // surplus ".." steps stop there, so "climbing-in" ends at usr/lib/f. "loop" points to
        // itself and must end in an error, not an endless walk.
        struct {
            const char *target, *at;
        } links[] = {
            {"../usr/lib/f", "/etc/relative"},
            {"/usr/lib/f", "/etc/absolute"},
            {"/usr", "/etc/usr"},
            {"../../../../../../../../../../../../usr/lib/f", "/etc/climbing-in"},
            {"loop", "/etc/loop"},
        };
        for (const auto& l : links) ASSERT_EQ(::symlink(l.target, (r + l.at).c_str()), 0) << l.at;
        ASSERT_EQ(::symlink((d + "/out/a/f").c_str(), (r + "/etc/out-absolute").c_str()), 0);
        ASSERT_EQ(::symlink((d + "/out/a").c_str(), (r + "/etc/out-dir").c_str()), 0);
        std::string up;
        // 32 steps up are meant to exceed the depth of the scratch directory. Resolved from the
        // real root, this link would reach the outside file; resolved inside the tree, the steps
        // stop at the tree's root and the rest of the path finds nothing.
        for (int i = 0; i < 32; ++i) up += "../";
        ASSERT_EQ(::symlink((up + d.substr(1) + "/out/a/f").c_str(), (r + "/etc/out-climbing").c_str()), 0);
        auto missing = [&](const std::string& rel) { return "open " + r + rel + ": no such file or directory"; };
        // In contrast to readFileAt, leading ".." steps are not an error: "../out/a/f" is looked
        // up as out/a/f in the tree and is simply missing there. The error texts give the path
        // below the root as it was asked for, not the target a link led to.
        struct Case {
            std::string rel, content, error;  // error empty: success with the content
        } cases[] = {
            {"/usr/lib/f", "inside", ""},
            {"usr/lib/f", "inside", ""},
            {"/etc/relative", "inside", ""},
            {"/etc/absolute", "inside", ""},
            {"/etc/usr/lib/f", "inside", ""},
            {"/etc/climbing-in", "inside", ""},
            {"/../../usr/lib/f", "inside", ""},
            {"/etc/out-absolute", "", missing("/etc/out-absolute")},
            {"/etc/out-dir/f", "", missing("/etc/out-dir/f")},
            {"/etc/out-climbing", "", missing("/etc/out-climbing")},
            {"../out/a/f", "", missing("/out/a/f")},
            {"/etc/missing", "", missing("/etc/missing")},
            {"/usr/lib/f/x", "", "open " + r + "/usr/lib/f/x: not a directory"},
            {"/etc/loop", "", "open " + r + "/etc/loop: too many levels of symbolic links"},
            {"/usr", "", "read " + r + "/usr: is a directory"},
            {"/fifo", "", "read " + r + "/fifo: not a regular file"},
            {"/big", "", "read " + r + "/big: file is larger than 64 bytes"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.rel);
            auto got = readFileInRoot(r, c.rel, 64);
            if (c.error.empty()) {
                ASSERT_TRUE(got) << got.error().text();
                EXPECT_EQ(*got, c.content);
            } else {
                ASSERT_FALSE(got) << *got;
                EXPECT_EQ(got.error().text(), c.error);
            }
        }
        // A missing root fails as a missing file of it would.
        auto gone = readFileInRoot(d + "/gone", "/etc/os-release");
        ASSERT_FALSE(gone);
        EXPECT_EQ(gone.error().text(), "open " + d + "/gone/etc/os-release: no such file or directory");
    });
}

TEST(FixedDir, ClearingThroughTheDescriptorStaysInside) {
    fstest::onEachFs([](const Scratch& s) {
        const std::string d = s.dir;
        for (auto sub : {"/dir", "/dir/tree", "/dir/tree/deep", "/out"}) ASSERT_EQ(::mkdir((d + sub).c_str(), 0755), 0);
        put(d + "/out/canary", "keep");
        put(d + "/dir/file");
        // A file two levels down, next to a link that leads outside, so the recursion meets a link
        // at depth as well as one at the top.
        put(d + "/dir/tree/deep/f");
        ASSERT_EQ(::symlink((d + "/out").c_str(), (d + "/dir/tolink").c_str()), 0);
        ASSERT_EQ(::symlink((d + "/out").c_str(), (d + "/dir/tree/deep/inner").c_str()), 0);

        auto fd = openFixedDir(d + "/dir");
        ASSERT_TRUE(fd) << fd.error().text();
        // Listed through the descriptor before the swap; the removal below goes by these names.
        // The link must be reported as S_IFLNK, not as the directory behind it.
        auto entries = readDirFd(fd->get(), d + "/dir");
        ASSERT_TRUE(entries) << entries.error().text();
        std::vector<std::pair<std::string, mode_t>> got;
        for (const auto& e : *entries) got.emplace_back(e.name, e.type);
        EXPECT_EQ(got, (std::vector<std::pair<std::string, mode_t>>{
                           {"file", S_IFREG}, {"tolink", S_IFLNK}, {"tree", S_IFDIR}}));

        // The directory is swapped for a link after it was opened: the removal still works on
        // what was opened, and never reaches the link's target.
        ASSERT_EQ(::rename((d + "/dir").c_str(), (d + "/moved").c_str()), 0);
        ASSERT_EQ(::symlink((d + "/out").c_str(), (d + "/dir").c_str()), 0);
        for (const auto& e : *entries) {
            // The full path passed along now leads through the new link. The removal has to work
            // from the descriptor and the bare name, or it would look in the outside directory.
            auto r = removeAllAt(fd->get(), e.name, d + "/dir/" + e.name);
            EXPECT_TRUE(r) << r.error().text();
        }
        EXPECT_TRUE(removeAllAt(fd->get(), "gone", d + "/dir/gone"));  // missing: success
        // The name has to be a single entry of the directory. "../out" would climb out of it and
        // is refused.
        EXPECT_FALSE(removeAllAt(fd->get(), "../out", d + "/out"));
        // Empty under its new name, which shows that the descriptor stayed with the directory
        // through the rename.
        auto left = readDir(d + "/moved");
        ASSERT_TRUE(left);
        EXPECT_TRUE(left->empty());
        auto outside = readDir(d + "/out");
        ASSERT_TRUE(outside);
        ASSERT_EQ(outside->size(), 1u);
        EXPECT_EQ(outside->front().name, "canary");
    });
}

// The operations below an open directory, each in two states of the directory it was opened
// at: a link there before (the open refuses it, nothing is made) and a link swapped in after
// the open (the work lands in the directory that was opened, never where the link points). The
// outside directory holds an entry of every name an operation by path would reach there.
TEST(FixedDir, WorkBelowTheDescriptorNeverReachesASwappedInLink) {
    fstest::onEachFs([](const Scratch& s) {
        const std::string d = s.dir, dir = d + "/dir", out = d + "/out";
        struct Op {
            const char* name;
            // Runs with the descriptor of `dir` (opened before the swap); gives the entries of
            // the directory it was meant to change, as they must be afterwards.
            std::function<Result<void>(int fd)> run;
            std::vector<std::string> want;
        };
        // Set by the operations that create a temporary name and cleared before each run, so that
        // an empty string means there is no returned path to check.
        std::string made;
        std::vector<Op> ops = {
            {"ensureDirAt",
             [&](int fd) -> Result<void> {
                 TRY(ensureDirAt(fd, dir, "a/b", 0755));
                 return {};
             },
             {"a", "a/b", "keep", "old"}},
            {"mkdirTempAt",
             [&](int fd) -> Result<void> {
                 made = TRY(mkdirTempAt(fd, dir, "tmp-*"));
                 return {};
             },
             {"keep", "old", "tmp-"}},
            {"createTempAt",
             [&](int fd) -> Result<void> {
                 TempFile t = TRY(createTempAt(fd, dir, "list-*"));
                 made = t.path;
                 return {};
             },
             {"keep", "list-", "old"}},
            {"replaceFileAt", [&](int fd) { return replaceFileAt(fd, dir, "keep", "new", 0644); }, {"keep", "old"}},
            {"writeFileAt", [&](int fd) { return writeFileAt(fd, "new", dir + "/new", "new", 0644); }, {"keep", "new", "old"}},
            {"removeAt", [&](int fd) { return removeAt(fd, "keep", dir + "/keep"); }, {"old"}},
            {"removeAllAt", [&](int fd) { return removeAllAt(fd, "old", dir + "/old"); }, {"keep"}},
            {"TempDir::createAt and its removal",
             [&](int fd) -> Result<void> {
                 TempDir t = TRY(TempDir::createAt(fd, dir, "tmp-*"));
                 made = t.path();
                 put(made + "/f");
                 return t.remove();
             },
             {"keep", "old"}},
            {"lCopyFileAt", [&](int fd) { return lCopyFileAt(d + "/source", fd, "copy", dir + "/copy"); },
             {"copy", "keep", "old"}},
        };
        put(d + "/source", "copied");
        // What the directory holds at each start, and the outside directory at every name.
        auto fill = [&](const std::string& at) {
            // Starts from nothing each time, so an operation does not see what the one before it
            // changed. If `at` is a link, remove_all takes the link and not its target.
            std::filesystem::remove_all(at);
            ASSERT_EQ(::mkdir(at.c_str(), 0755), 0);
            ASSERT_EQ(::mkdir((at + "/old").c_str(), 0755), 0);
            put(at + "/old/f");
            put(at + "/keep", "old");
        };
        auto names = [](const std::string& at) {
            std::vector<std::string> got;
            for (const auto& e : std::filesystem::recursive_directory_iterator(at)) {
                std::string rel = e.path().string().substr(at.size() + 1);
                // Random parts of temporary names are cut off.
                if (rel.starts_with("tmp-") || rel.starts_with("list-")) rel = rel.substr(0, rel.find('-') + 1);
                // This file comes with the fill and is left out of the lists; whether its
                // directory "old" is there tells enough.
                if (rel == "old/f") continue;
                got.push_back(rel);
            }
            std::sort(got.begin(), got.end());
            return got;
        };
        // Holds the names and also the content of "keep", because overwriting that file would
        // leave the list of names unchanged.
        auto outsideListing = [&] {
            std::string text;
            for (const auto& e : std::filesystem::recursive_directory_iterator(out)) text += e.path().string() + "\n";
            return text + nstest::readFile(out + "/keep");
        };
        for (const auto& op : ops) {
            SCOPED_TRACE(op.name);
            for (bool linkBefore : {true, false}) {
                SCOPED_TRACE(linkBefore ? "a link there before the open" : "a link swapped in after the open");
                fill(out);
                put(out + "/new");
                put(out + "/copy");
                const std::string before = outsideListing();
                fill(dir);
                // The directory left by the pass before has to go, as a rename onto a directory
                // that is not empty fails.
                std::filesystem::remove_all(d + "/moved");
                made.clear();
                if (linkBefore) {
                    ASSERT_EQ(::rename(dir.c_str(), (d + "/moved").c_str()), 0);
                    ASSERT_EQ(::symlink(out.c_str(), dir.c_str()), 0);
                    auto fd = openFixedDir(dir);
                    ASSERT_FALSE(fd);
                    EXPECT_EQ(fd.error().text(), "open " + dir + ": is a symbolic link, refused");
                } else {
                    // The order is the point of this branch: open first, then rename the directory
                    // away, then put the link at its name. The descriptor still refers to the
                    // renamed directory, while the path leads outside.
                    auto fd = openFixedDir(dir);
                    ASSERT_TRUE(fd) << fd.error().text();
                    ASSERT_EQ(::rename(dir.c_str(), (d + "/moved").c_str()), 0);
                    ASSERT_EQ(::symlink(out.c_str(), dir.c_str()), 0);
                    auto r = op.run(fd->get());
                    ASSERT_TRUE(r) << r.error().text();
                    // Looked up under the new name, where the directory that was opened now lives.
                    EXPECT_EQ(names(d + "/moved"), op.want);
                    // The paths given back name the directory as it was opened.
                    if (!made.empty()) EXPECT_TRUE(made.starts_with(dir + "/")) << made;
                }
                EXPECT_EQ(outsideListing(), before);
                // Takes the link away so that the next fill can create a real directory. unlink
                // fails on a directory, so this also shows that the operation left the link in
                // place.
                ASSERT_EQ(::unlink(dir.c_str()), 0);
            }
        }
        // Relies on the order of the loops: lCopyFileAt is the last operation and the swap after
        // the open its last pass, so "moved" still holds its result. An operation added behind it
        // would break this line.
        EXPECT_EQ(nstest::readFile(d + "/moved/copy"), "copied");
    });
}

// The operations by path below the installation's own directories walk to the directory that
// holds the entry without following a link: a link on the way is refused by name, and the
// entries of the same names where it points stay.
TEST(FixedDir, RemovalAndRenameByPathRefuseALinkOnTheWay) {
    fstest::onEachFs([](const Scratch& s) {
        const std::string d = s.dir;
        for (auto sub : {"/real", "/real/a", "/out", "/out/a"}) ASSERT_EQ(::mkdir((d + sub).c_str(), 0755), 0);
        put(d + "/real/a/f");
        // The outside directory has "a" and "b" at the names used through the link, so a helper
        // that followed it would succeed and remove or move them instead of failing as missing.
        put(d + "/out/a/f");
        put(d + "/out/b");
        ASSERT_EQ(::symlink((d + "/out").c_str(), (d + "/link").c_str()), 0);
        const std::string refused = "open " + d + "/link: is a symbolic link, refused";

        auto r = removeAllFixed(d + "/link/a");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), refused);
        // Refused on the source side here and on the destination side in the next call. The walk
        // has to be done for both, as a link in either place would move an entry across the
        // border.
        r = renameFixed(d + "/link/b", d + "/real/b");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), refused);
        r = renameFixed(d + "/real/a", d + "/link/c");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), refused);
        EXPECT_TRUE(exists(d + "/out/a/f") && exists(d + "/out/b") && !exists(d + "/out/c"));

        ASSERT_TRUE(renameFixed(d + "/real/a", d + "/real/c"));
        EXPECT_TRUE(exists(d + "/real/c/f"));
        r = renameFixed(d + "/real/missing", d + "/real/x");
        // With a clean way to both directories the rename itself fails, and the text names the
        // source alone, unlike renameFolder, which gives both paths.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "rename " + d + "/real/missing: no such file or directory");
        ASSERT_TRUE(removeAllFixed(d + "/real/c"));
        EXPECT_FALSE(exists(d + "/real/c"));
        EXPECT_TRUE(removeAllFixed(d + "/missing/x"));  // a missing directory on the way: success
    });
}

// removeEmptyDirFixed refuses a link on the way; removeFolderContentAt empties the directory it
// holds open even after a link has taken its name, and removes a link below as a link.
TEST(FixedDir, EmptyingAndEmptyDirRemovalNeverFollowALink) {
    fstest::onEachFs([](const Scratch& s) {
        const std::string d = s.dir;
        for (auto sub : {"/real", "/real/sub", "/real/empty", "/out", "/out/empty", "/out/sub"})
            ASSERT_EQ(::mkdir((d + sub).c_str(), 0755), 0);
        put(d + "/real/a.deb");
        put(d + "/real/sub/b.deb");
        put(d + "/out/keep");
        put(d + "/out/sub/keep");
        ASSERT_EQ(::symlink((d + "/out").c_str(), (d + "/real/to-out").c_str()), 0);
        ASSERT_EQ(::symlink((d + "/out").c_str(), (d + "/link").c_str()), 0);

        // The directory behind the link is empty, so it would be removed if the link were
        // followed.
        auto r = removeEmptyDirFixed(d + "/link/empty");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "open " + d + "/link: is a symbolic link, refused");
        EXPECT_TRUE(exists(d + "/out/empty"));
        EXPECT_TRUE(removeEmptyDirFixed(d + "/real/empty"));
        EXPECT_FALSE(exists(d + "/real/empty"));
        EXPECT_TRUE(removeEmptyDirFixed(d + "/real/empty"));  // missing: success
        // Still holds b.deb. The helper must not fall back to a recursive removal.
        r = removeEmptyDirFixed(d + "/real/sub");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "remove " + d + "/real/sub: directory not empty");

        // The directory opened first, then swapped for a link to the outside one.
        auto fd = openFixedDir(d + "/real");
        ASSERT_TRUE(fd) << fd.error().text();
        ASSERT_EQ(::rename((d + "/real").c_str(), (d + "/moved").c_str()), 0);
        ASSERT_EQ(::symlink((d + "/out").c_str(), (d + "/real").c_str()), 0);
        // The path given here already leads to the outside directory; the descriptor decides what
        // is emptied.
        ASSERT_TRUE(removeFolderContentAt(fd->get(), d + "/real"));
        EXPECT_FALSE(exists(d + "/moved/a.deb") || exists(d + "/moved/sub/b.deb") || exists(d + "/moved/to-out"));
        EXPECT_TRUE(exists(d + "/moved/sub"));  // directories stay, emptied
        EXPECT_TRUE(exists(d + "/out/keep") && exists(d + "/out/sub/keep") && exists(d + "/out/empty"));
    });
}

// TempDir::create holds the directory it made its directory in: the removal goes there even
// when a link has taken that directory's name meanwhile.
TEST(TempDir, RemovalGoesThroughTheParentItWasMadeIn) {
    fstest::onEachFs([](const Scratch& s) {
        const std::string d = s.dir;
        ASSERT_EQ(::mkdir((d + "/parent").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((d + "/out").c_str(), 0755), 0);
        auto t = TempDir::create(d + "/parent", "tmp-*");
        ASSERT_TRUE(t) << t.error().text();
        // Taken from the owner, as the name has a random part and the decoy outside must match it
        // exactly.
        const std::string name = path::base(t->path());
        // The same name where the link will point: a removal by path would take it.
        ASSERT_EQ(::mkdir((d + "/out/" + name).c_str(), 0755), 0);
        put(d + "/out/" + name + "/canary");
        ASSERT_EQ(::rename((d + "/parent").c_str(), (d + "/moved").c_str()), 0);
        ASSERT_EQ(::symlink((d + "/out").c_str(), (d + "/parent").c_str()), 0);
        // A valid descriptor shows that the owner keeps the parent open. The removal needs it,
        // because by now the parent's path leads to the decoy.
        EXPECT_GE(t->parentFd(), 0);
        ASSERT_TRUE(t->remove());
        // The right directory is gone and the decoy of the same name is untouched. Both must be
        // checked: a removal by path would reverse the two outcomes and still report success.
        EXPECT_FALSE(exists(d + "/moved/" + name));
        EXPECT_TRUE(exists(d + "/out/" + name + "/canary"));
    });
}

}  // namespace
}  // namespace vt::file
