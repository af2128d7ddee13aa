/*
 * Exercises the copying calls of copy.h on real files: a test builds a small tree below s.dir,
 * makes one or more calls, then reads the result back with lstat, readFile and the attribute
 * helpers. The bodies are handed to fstest::onEachFs and keep their trees below the scratch
 * directory it gives them. Whole trees are compared as text: makeLayer builds the source and
 * treeShape turns both sides into maps. Arbitrary owners, device nodes and trusted attributes need
 * root. Many expectations quote complete error texts, so a reworded message in the copying code
 * fails here as well.
 */
#include "pkg/file/copy.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "pkg/base/path.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"
#include "pkg/file/fs_testing.h"
#include "pkg/xattrutil/xattrutil.h"

namespace vt::file {
namespace {

using fstest::Scratch;
using xattrutil::XAttrSet;

// The stream is a temporary that closes at the end of the statement, so the content is in the file
// before the next step looks at it. An existing file is truncated and keeps its inode.
void put(const std::string& p, const std::string& content = "x") { std::ofstream(p) << content; }

// Asks with lstat, so a dangling link counts as present and a link left behind can be told from a
// free name. Any failure of the query reads as absent.
bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Status of the entry itself, links not followed. A function that returns a value can only use
// EXPECT, since gtest's ASSERT macros return void; after a failed query the caller goes on with a
// zeroed status.
struct stat lst(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st;
}

// Skipping counts as success: for a directory, a pipe, a socket or a device the call returns no
// error and makes no destination. A missing source, by contrast, is an error.
TEST(LCopyFile, SkipsOtherTypes) {
    fstest::onEachFs([](const Scratch& s) {
        std::string dir = s.dir + "/dir", fifo = s.dir + "/fifo", sock = s.dir + "/sock", chr = s.dir + "/chr";
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        ASSERT_TRUE(createNamedPipe(fifo));
        ASSERT_TRUE(createSocket(sock));
        ASSERT_TRUE(createWhiteoutFile(chr));
        for (const auto& src : {dir, fifo, sock, chr}) {
            SCOPED_TRACE(src);
            auto r = lCopyFile(src, src + ".copy");
            EXPECT_TRUE(r) << r.error().text();
            EXPECT_FALSE(exists(src + ".copy"));
        }
        EXPECT_FALSE(lCopyFile(s.dir + "/missing", s.dir + "/m.copy"));
    });
}

TEST(LCopyFile, RegularFileKeepsOwnerModeAndAttributes) {
    fstest::onEachFs([](const Scratch& s) {
        std::string src = s.dir + "/src", dst = s.dir + "/dst";
        put(src, "new content");
        ASSERT_EQ(::chown(src.c_str(), 1234, 5678), 0);
        // Owner before mode: the setuid and setgid bits only survive in this order.
        ASSERT_EQ(::chmod(src.c_str(), 06755), 0);
        // One name exists on both sides with different values, one only on the source, and two
        // belong to the overlay. The first two must arrive, the overlay's must stay behind.
        ASSERT_TRUE(xattrutil::setFileXAttrs(src, {{"user.both", "from-src"},
                                                   {"trusted.other", "t"},
                                                   {"trusted.overlay.opaque", "y"},
                                                   {"trusted.overlay.origin", "o"}}));
        // The old text has 26 bytes and the new one 11. A rewrite in place that forgot to truncate
        // would leave the last 15 bytes behind the new content.
        put(dst, "old content that is longer");
        // A mode unlike the source's, so that 06755 at the end can only come from the copy and not
        // from the file that was there.
        ASSERT_EQ(::chmod(dst.c_str(), 0600), 0);
        ASSERT_TRUE(xattrutil::setFileXAttrs(dst, {{"user.both", "old"}, {"user.dst-only", "stays"}}));

        auto r = lCopyFile(src, dst);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*readFile(dst), "new content");
        struct stat st = lst(dst);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
        EXPECT_EQ(st.st_mode & 07777, 06755u);
        // The whole set is compared, which checks three rules at once: the source's value wins for
        // a shared name, an attribute of the destination alone is kept, and no trusted.overlay
        // name came along.
        EXPECT_EQ(*xattrutil::getFileXAttrs(dst),
                  (XAttrSet{{"trusted.other", "t"}, {"user.both", "from-src"}, {"user.dst-only", "stays"}}));

        // The same source onto a free name, where the file has to be created instead of rewritten.
        // Mode and attribute filter must not depend on which of the two happened.
        std::string fresh = s.dir + "/fresh";
        ASSERT_TRUE(lCopyFile(src, fresh));
        EXPECT_EQ(lst(fresh).st_mode & 07777, 06755u);
        EXPECT_FALSE(xattrutil::getFileXAttrs(fresh)->contains("trusted.overlay.opaque"));
    });
}

TEST(LCopyFile, NeverWritesThroughADestinationLink) {
    fstest::onEachFs([](const Scratch& s) {
        std::string src = s.dir + "/src", outside = s.dir + "/outside", dst = s.dir + "/tree/dst";
        ASSERT_TRUE(mkdirAll(s.dir + "/tree", 0755));
        put(src, "payload");
        put(outside, "must stay");
        // The destination is a link that leads out of the tree. Opening it for writing in the
        // ordinary way would truncate the file outside, so the link itself has to give way to a
        // regular file.
        ASSERT_EQ(::symlink(outside.c_str(), dst.c_str()), 0);
        auto r = lCopyFile(src, dst);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*readFile(outside), "must stay");
        EXPECT_TRUE(S_ISREG(lst(dst).st_mode));
        EXPECT_EQ(*readFile(dst), "payload");

        // A dangling link and a named pipe are replaced too; a directory is refused.
        std::string dangling = s.dir + "/tree/dangling", fifo = s.dir + "/tree/fifo", dir = s.dir + "/tree/dir";
        ASSERT_EQ(::symlink((s.dir + "/created-outside").c_str(), dangling.c_str()), 0);
        ASSERT_TRUE(createNamedPipe(fifo));
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
        ASSERT_TRUE(lCopyFile(src, dangling));
        // Creating a file through a dangling link makes the link's target. Its absence shows that
        // the name was replaced and not opened.
        EXPECT_FALSE(exists(s.dir + "/created-outside"));
        EXPECT_EQ(*readFile(dangling), "payload");
        // Opening a pipe for writing waits for a reader, so a copy that opened the old entry could
        // hang here instead of failing.
        ASSERT_TRUE(lCopyFile(src, fifo));
        EXPECT_EQ(*readFile(fifo), "payload");
        auto refused = lCopyFile(src, dir);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "open " + dir + ": is a directory");
    });
}

TEST(LCopyFile, HardLinkedDestinationGetsItsOwnInode) {
    fstest::onEachFs([](const Scratch& s) {
        // Onto another name of the source itself: the content must survive.
        std::string src = s.dir + "/src", same = s.dir + "/same";
        put(src, "precious");
        // Both names now share one inode. Truncating the destination would empty the source before
        // it was read, so the copy must go to a new inode even though the content is already
        // equal.
        ASSERT_EQ(::link(src.c_str(), same.c_str()), 0);
        auto r = lCopyFile(src, same);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*readFile(src), "precious");
        EXPECT_EQ(*readFile(same), "precious");

        // Onto a file that is also linked elsewhere (a repository object, a lower layer): the
        // other name keeps its content.
        std::string other = s.dir + "/object", dst = s.dir + "/dst";
        put(other, "object content");
        ASSERT_EQ(::link(other.c_str(), dst.c_str()), 0);
        ASSERT_TRUE(lCopyFile(src, dst));
        EXPECT_EQ(*readFile(dst), "precious");
        EXPECT_EQ(*readFile(other), "object content");
        // Different inodes prove that the shared file was replaced and not rewritten; the content
        // check before it shows that the other name was spared.
        EXPECT_NE(lst(dst).st_ino, lst(other).st_ino);
    });
}

TEST(LCopyFile, SymbolicLinks) {
    fstest::onEachFs([](const Scratch& s) {
        std::string link = s.dir + "/link", copy = s.dir + "/copy";
        // The target does not exist below the scratch directory. The copy has to carry the text
        // over as it stands, neither resolving it nor requiring it to lead anywhere.
        ASSERT_EQ(::symlink("../some/target", link.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), 42, 43), 0);
        // A trusted attribute is used because Linux does not allow user attributes on symbolic
        // links.
        ASSERT_TRUE(xattrutil::setXAttr(link, "trusted.mark", "m"));
        auto r = lCopyFile(link, copy);
        ASSERT_TRUE(r) << r.error().text();
        // readlink does not terminate its result. The zeroed buffer and the length of one less
        // than its size leave a NUL for the string comparison.
        char buf[256] = {};
        ASSERT_GT(::readlink(copy.c_str(), buf, sizeof buf - 1), 0);
        EXPECT_STREQ(buf, "../some/target");
        EXPECT_EQ(lst(copy).st_uid, 42u);
        EXPECT_EQ(lst(copy).st_gid, 43u);
        EXPECT_EQ(*xattrutil::getXAttr(copy, "trusted.mark"), "m");
        // Unlike a regular file, a copied link needs a free name: the link made by the first call
        // is not replaced, and the error is that of symlink with both its arguments.
        auto again = lCopyFile(link, copy);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text(), "symlink ../some/target " + copy + ": file exists");
    });
}

TEST(LCopyFile, RefusedAttributes) {
    if (fstest::needsRoot()) GTEST_SKIP() << "needs root";
    // ramfs stores no extended attributes at all: a lost security label fails the copy, a lost
    // user attribute does not.
    fstest::onEachFs([](const Scratch& s) {
        std::string ram = s.dir + "/ram";
        ASSERT_EQ(::mkdir(ram.c_str(), 0755), 0);
        ASSERT_EQ(::mount("ramfs", ram.c_str(), "ramfs", 0, nullptr), 0);
        std::string user = s.dir + "/user", sec = s.dir + "/sec";
        put(user);
        put(sec);
        ASSERT_TRUE(xattrutil::setXAttr(user, "user.x", "1"));
        // The name lies in the security namespace, whose loss must fail the copy. The other file
        // differs only in the namespace of its attribute, so the two results show that the prefix
        // decides.
        ASSERT_TRUE(xattrutil::setXAttr(sec, "security.vt-test", "1"));
        auto r = lCopyFile(user, ram + "/user");
        EXPECT_TRUE(r) << r.error().text();
        auto refused = lCopyFile(sec, ram + "/sec");
        ASSERT_FALSE(refused);
        // Only the start of the message is fixed; the system's own reason follows it and is left
        // open.
        EXPECT_TRUE(refused.error().text().starts_with("failed to set xattr security.vt-test for " + ram + "/sec: "))
            << refused.error().text();
    });
}

TEST(CopyFile, FollowsLinkChains) {
    fstest::onEachFs([](const Scratch& s) {
        ASSERT_TRUE(mkdirAll(s.dir + "/other", 0755));
        put(s.dir + "/other/target", "target content");
        ASSERT_TRUE(mkdirAll(s.dir + "/links", 0755));
        // A relative target counts from the directory of the link, not from the working directory:
        // links/rel leads to links/../other/target, which is other/target.
        ASSERT_EQ(::symlink("../other/target", (s.dir + "/links/rel").c_str()), 0);
        ASSERT_EQ(::symlink("other/target", (s.dir + "/l0").c_str()), 0);
        // l10 -> l9 -> ... -> l1 -> l0 -> other/target: 11 links in all.
        for (int i = 1; i <= 10; ++i)
            ASSERT_EQ(::symlink(("l" + std::to_string(i - 1)).c_str(), (s.dir + "/l" + std::to_string(i)).c_str()), 0);

        ASSERT_TRUE(copyFile(s.dir + "/links/rel", s.dir + "/out-rel"));
        EXPECT_TRUE(S_ISREG(lst(s.dir + "/out-rel").st_mode));
        EXPECT_EQ(*readFile(s.dir + "/out-rel"), "target content");

        // From l9 down to l0 there are ten links, exactly the limit, so the target is still
        // reached.
        auto ten = copyFile(s.dir + "/l9", s.dir + "/out-ten");
        ASSERT_TRUE(ten) << ten.error().text();
        EXPECT_EQ(*readFile(s.dir + "/out-ten"), "target content");
        // One link more than allowed. The error names the path reached when the limit was
        // exceeded, here the real target, and nothing is created at the destination.
        auto eleven = copyFile(s.dir + "/l10", s.dir + "/out-eleven");
        ASSERT_FALSE(eleven);
        EXPECT_EQ(eleven.error().text(), "too many symlink depths for " + s.dir + "/other/target");
        EXPECT_FALSE(exists(s.dir + "/out-eleven"));
    });
}

TEST(LinkOrCopyDir, HardLinksAndCopies) {
    fstest::onEachFs([](const Scratch& s) {
        std::string src = s.dir + "/src";
        ASSERT_TRUE(mkdirAll(src + "/etc/sub", 0755));
        ASSERT_EQ(::chmod((src + "/etc").c_str(), 0750), 0);
        ASSERT_EQ(::chown((src + "/etc").c_str(), 7, 8), 0);
        // Two overlay attributes with different fates in linkOrCopyDir: the opaque marker must
        // reach the new directory, while the origin set on its parent must not.
        ASSERT_TRUE(xattrutil::setOpaqueAttr(src + "/etc/sub", xattrutil::OpaqueMarker::Set));
        ASSERT_TRUE(xattrutil::setXAttr(src + "/etc", "trusted.overlay.origin", "o"));
        put(src + "/etc/file", "data");
        ASSERT_EQ(::symlink("file", (src + "/etc/link").c_str()), 0);
        ASSERT_TRUE(createWhiteoutFile(src + "/etc/wh"));

        // Both modes run over the same source into separate destinations. The expectations that
        // differ are tied to the flag link, the others must hold either way.
        for (auto mode : {LinkMode::HardLink, LinkMode::Copy}) {
            bool link = mode == LinkMode::HardLink;
            SCOPED_TRACE(link ? "hard link" : "copy");
            std::string dst = s.dir + (link ? "/linked" : "/copied");
            ASSERT_TRUE(mkdirAll(dst + "/etc", 0700));  // an existing directory is accepted
            auto r = linkOrCopyDir(src, dst, mode);
            ASSERT_TRUE(r) << r.error().text();
            // The destination's etc was made with mode 0700 beforehand, so 0750 and owner 7 show
            // that an existing directory also takes the source's metadata.
            struct stat etc = lst(dst + "/etc");
            EXPECT_EQ(etc.st_mode & 07777, 0750u);
            EXPECT_EQ(etc.st_uid, 7u);
            EXPECT_TRUE(*xattrutil::isOpaqueDir(dst + "/etc/sub"));
            EXPECT_FALSE(xattrutil::getFileXAttrs(dst + "/etc")->contains("trusted.overlay.origin"));
            EXPECT_EQ(*readFile(dst + "/etc/file"), "data");
            // Equal inode numbers are wanted exactly when linking. A copy that shared the inode
            // would fail here just like a link that did not.
            EXPECT_EQ(lst(dst + "/etc/file").st_ino == lst(src + "/etc/file").st_ino, link);
            EXPECT_TRUE(S_ISLNK(lst(dst + "/etc/link").st_mode));
            // Whiteouts are linked, but a copy skips them like every special file.
            EXPECT_EQ(exists(dst + "/etc/wh"), link);
        }

        // Directories may exist already, but a hard link needs a free name. The second run
        // therefore gets into etc and stops at its first file, and the message carries the paths
        // of both the outer step and the link call.
        auto again = linkOrCopyDir(src, s.dir + "/linked", LinkMode::HardLink);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().text(), "failed to link file from " + src + "/etc/file to " + s.dir +
                                            "/linked/etc/file: link " + src + "/etc/file " + s.dir +
                                            "/linked/etc/file: file exists");

        auto missing = linkOrCopyDir(s.dir + "/nope", s.dir + "/x", LinkMode::Copy);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().text(), "failed to stat src directory " + s.dir + "/nope: lstat " + s.dir +
                                              "/nope: no such file or directory");
    });
}

TEST(LinkOrCopyDir, DestinationLinkInPlaceOfADirectoryIsRefused) {
    fstest::onEachFs([](const Scratch& s) {
        std::string src = s.dir + "/src", dst = s.dir + "/dst", outside = s.dir + "/outside";
        ASSERT_TRUE(mkdirAll(src + "/etc", 0755));
        put(src + "/etc/file");
        ASSERT_TRUE(mkdirAll(dst, 0755));
        ASSERT_TRUE(mkdirAll(outside, 0700));
        // The name where a directory is expected holds a link to a directory. Taking it as an
        // existing directory would put the file outside the destination and change the mode of the
        // outside directory, which the last two checks rule out.
        ASSERT_EQ(::symlink(outside.c_str(), (dst + "/etc").c_str()), 0);
        auto r = linkOrCopyDir(src, dst, LinkMode::Copy);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "failed to process directory " + src + "/etc: failed to create directory " + dst +
                                        "/etc: mkdir " + dst + "/etc: file exists");
        EXPECT_FALSE(exists(outside + "/file"));
        EXPECT_EQ(lst(outside).st_mode & 07777, 0700u);
    });
}

namespace {

// What a copy must keep of each entry below a root, keyed by relative path: for a directory its
// owner, mode, attributes and (with `times`) modification time; for every other entry its type,
// owner and inode, or, with `copied`, what a copy keeps in place of the inode: content, link
// target, device number, attributes and modification time.
std::map<std::string, std::string> treeShape(const std::string& root, bool times = true, bool copied = false) {
    std::map<std::string, std::string> out;
    // A std::function, because the visitor calls itself for the entries of a directory. The root
    // is visited as the empty relative path and stored under ".".
    std::function<void(const std::string&)> visit = [&](const std::string& rel) {
        std::string p = rel.empty() ? root : root + "/" + rel;
        struct stat st = lst(p);
        // With the times on, the directory etc of makeLayer starts as "17896 7:8 mtime
        // 978307200.5": 17896 is the directory type together with mode 02750 in decimal. The lines
        // are only compared for equality, never parsed.
        std::string line = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
        auto addAttrs = [&] {
            auto attrs = xattrutil::getFileXAttrs(p);
            EXPECT_TRUE(attrs) << p;
            if (attrs)
                for (const auto& [k, v] : *attrs) line += " " + k + "=" + v;
        };
        // Without copied, the time of a file is left out: the inode number that follows already
        // stands for all that a hard link shares.
        if (times && (S_ISDIR(st.st_mode) || copied))
            line += " mtime " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISDIR(st.st_mode)) {
            addAttrs();
            auto entries = readDir(p);
            EXPECT_TRUE(entries) << p;
            if (entries)
                for (const auto& e : *entries) visit(rel.empty() ? e.name : rel + "/" + e.name);
        } else if (!copied) {
            line += " inode " + std::to_string(st.st_ino);
        } else {
            // Stands in for the inode when the trees lie on different file systems. Link targets
            // are read as text, so a dangling or absolute link is not followed, and a link's own
            // attributes take no part.
            if (S_ISREG(st.st_mode)) line += " content " + readFile(p).value_or("?");
            if (S_ISLNK(st.st_mode)) line += " target " + std::filesystem::read_symlink(p).string();
            if (S_ISCHR(st.st_mode)) line += " rdev " + std::to_string(st.st_rdev);
            if (!S_ISLNK(st.st_mode)) addAttrs();
        }
        out[rel.empty() ? "." : rel] = line;
    };
    visit("");
    return out;
}

// A tree of every kind of entry a modification layer holds, with directory metadata that a
// copy could lose.
void makeLayer(const std::string& src) {
    ASSERT_TRUE(mkdirAll(src + "/etc/deep/er/est", 0755));
    ASSERT_TRUE(mkdirAll(src + "/usr/empty", 0755));
    ASSERT_EQ(::chmod(src.c_str(), 0711), 0);
    ASSERT_EQ(::chown((src + "/etc").c_str(), 7, 8), 0);
    // After the chown above, which could clear the setgid bit. On Linux, entries created in this
    // directory from here on take its group 8.
    ASSERT_EQ(::chmod((src + "/etc").c_str(), 02750), 0);
    ASSERT_EQ(::chmod((src + "/usr/empty").c_str(), 0555), 0);
    ASSERT_TRUE(xattrutil::setOpaqueAttr(src + "/etc/deep", xattrutil::OpaqueMarker::Set));
    ASSERT_TRUE(xattrutil::setXAttr(src + "/etc", "trusted.overlay.origin", "o"));
    // The length is given because the value holds a NUL byte. A copy that treated attribute values
    // as C strings would shorten it to one character.
    ASSERT_TRUE(xattrutil::setXAttr(src + "/etc", "user.note", std::string("a\0b", 3)));
    put(src + "/etc/file", "data");
    put(src + "/etc/deep/er/est/leaf", "leaf");
    // A line break in a name catches code that passes names on as lines of text.
    put(src + "/name with spaces\n", "odd");
    ASSERT_EQ(::chown((src + "/etc/file").c_str(), 9, 10), 0);
    // The mode comes after the owner here as well; the other way round the chown would clear the
    // setuid bit and the test would lose that case.
    ASSERT_EQ(::chmod((src + "/etc/file").c_str(), 04710), 0);
    ASSERT_TRUE(xattrutil::setXAttr(src + "/etc/file", "user.file", "f"));
    ASSERT_TRUE(xattrutil::setXAttr(src + "/etc/file", "trusted.overlay.metacopy", ""));
    ASSERT_EQ(::symlink("/etc/file", (src + "/etc/abs-link").c_str()), 0);
    ASSERT_EQ(::symlink("missing", (src + "/etc/dangling").c_str()), 0);
    ASSERT_TRUE(createWhiteoutFile(src + "/etc/wh"));
    ASSERT_TRUE(createNamedPipe(src + "/etc/fifo"));
    ASSERT_TRUE(createSocket(src + "/etc/sock"));
    // The modification times are set last, since creating an entry in a directory updates that
    // directory's time. The access time is left alone with UTIME_OMIT.
    const struct timespec old[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, {.tv_sec = 978307200, .tv_nsec = 5}};
    for (const char* d : {"/etc", "/etc/deep", "/usr/empty", ""})
        ASSERT_EQ(::utimensat(AT_FDCWD, (src + d).c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << d;
}

}  // namespace

// The tree matches what rsync -aAX --link-dest of the source onto itself makes: the same
// directory metadata, every other entry the source's own inode. The directories' times must be
// the source's; rsync's copy is compared without them, as it does not carry over every one.
TEST(HardLinkTree, SameTreeAsRsyncLinkDest) {
    fstest::onEachFs([](const Scratch& s) {
        std::string src = s.dir + "/src";
        makeLayer(src);
        std::string byRsync = s.dir + "/rsync";
        // The final "/" on the source makes rsync transfer the contents and not a directory named
        // src, so that both results have the same relative paths.
        auto rsync = executil::run(executil::Cmd{.path = "/usr/bin/rsync",
                                                 .args = {"-aAX", "--link-dest=" + src + "/", src + "/", byRsync + "/"}});
        ASSERT_TRUE(rsync) << rsync.error().text();
        std::string ours = s.dir + "/ours";
        auto r = hardLinkTree(src, ours);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(treeShape(ours, false), treeShape(byRsync, false));
        // For entries other than directories this map holds the source's inode numbers. Equality
        // with it therefore proves hard links, not merely equal content.
        auto want = treeShape(src);
        EXPECT_EQ(treeShape(ours), want);
        // Again onto the finished tree: every entry is already the same file.
        r = hardLinkTree(src, ours);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(treeShape(ours), want);
    });
}

// Where the destination is on another file system, each entry is a copy that keeps all a link
// would have shared.
TEST(HardLinkTree, CopiesAcrossFileSystems) {
    fstest::onEachFs([](const Scratch& s) {
        std::string src = s.dir + "/src", other = s.dir + "/other";
        makeLayer(src);
        ASSERT_TRUE(mkdirAll(other, 0755));
        // A mount of its own below the scratch directory: link(2) cannot cross it, which forces
        // the copying branch for every entry other than a directory.
        ASSERT_TRUE(nstest::mountTmpfs(other, "mode=0755"));
        auto r = hardLinkTree(src, other + "/tree");
        ASSERT_TRUE(r) << r.error().text();
        // Both sides are described with copied set, because inode numbers cannot agree across file
        // systems in any meaningful way.
        EXPECT_EQ(treeShape(other + "/tree", true, true), treeShape(src, true, true));
        EXPECT_NE(lst(other + "/tree/etc/file").st_ino, lst(src + "/etc/file").st_ino);
    });
}

// A destination that already holds entries: other files at the names are replaced, a link or a
// file where a directory goes gives way to one, and nothing of the destination's own is deleted
// or written through.
TEST(HardLinkTree, ReplacesWhatStandsInTheWay) {
    fstest::onEachFs([](const Scratch& s) {
        std::string src = s.dir + "/src", dst = s.dir + "/dst", outside = s.dir + "/outside";
        ASSERT_TRUE(mkdirAll(src + "/etc", 0755));
        ASSERT_TRUE(mkdirAll(src + "/usr", 0755));
        put(src + "/etc/file", "new");
        put(src + "/usr/lib", "lib");
        ASSERT_TRUE(mkdirAll(dst + "/etc", 0700));
        ASSERT_TRUE(mkdirAll(outside, 0700));
        put(dst + "/etc/file", "old");
        put(dst + "/etc/own", "own");
        // In the source usr is a directory, here it is a link to one. It must be replaced by a
        // real directory; filling it through the link would create outside/lib.
        ASSERT_EQ(::symlink(outside.c_str(), (dst + "/usr").c_str()), 0);
        auto r = hardLinkTree(src, dst);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(lst(dst + "/etc/file").st_ino, lst(src + "/etc/file").st_ino);
        EXPECT_EQ(*readFile(dst + "/etc/own"), "own");
        EXPECT_TRUE(S_ISDIR(lst(dst + "/usr").st_mode));
        EXPECT_EQ(lst(dst + "/usr/lib").st_ino, lst(src + "/usr/lib").st_ino);
        EXPECT_FALSE(exists(outside + "/lib"));
        EXPECT_EQ(lst(outside).st_mode & 07777, 0700u);
        // The directory existed with mode 0700 and was kept along with its own file, yet its
        // metadata now comes from the source.
        EXPECT_EQ(lst(dst + "/etc").st_mode & 07777, 0755u);
    });
}

TEST(HardLinkTree, Refusals) {
    fstest::onEachFs([](const Scratch& s) {
        std::string src = s.dir + "/src", outside = s.dir + "/outside";
        ASSERT_TRUE(mkdirAll(src + "/etc", 0755));
        put(src + "/etc/file");
        ASSERT_TRUE(mkdirAll(outside, 0700));
        ASSERT_EQ(::symlink(src.c_str(), (s.dir + "/src-link").c_str()), 0);
        ASSERT_EQ(::symlink(outside.c_str(), (s.dir + "/dst-link").c_str()), 0);
        // A directory stands at the name of a regular file. It is not emptied to make room, so the
        // call fails and the directory remains, as the last check shows.
        ASSERT_TRUE(mkdirAll(s.dir + "/dir-in-the-way/etc/file", 0755));
        struct Case {
            const char* what;
            std::string src, dst, message;
        } cases[] = {
            {"a missing source", s.dir + "/nope", s.dir + "/a",
             "failed to open source directory " + s.dir + "/nope: open " + s.dir + "/nope: no such file or directory"},
            {"a source that is a link", s.dir + "/src-link", s.dir + "/b",
             "failed to open source directory " + s.dir + "/src-link: open " + s.dir +
                 "/src-link: is a symbolic link, refused"},
            {"a destination that is a link", src, s.dir + "/dst-link",
             "failed to open destination directory " + s.dir + "/dst-link: open " + s.dir +
                 "/dst-link: is a symbolic link, refused"},
            {"a directory where a file goes", src, s.dir + "/dir-in-the-way",
             "failed to hard-link " + src + " to " + s.dir + "/dir-in-the-way: link " + src + "/etc/file " + s.dir +
                 "/dir-in-the-way/etc/file: file exists"},
        };
        // The first three cases fail while a root is being opened and name only that root. The
        // last fails inside the tree, so its message names both roots first and then the single
        // link.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            auto r = hardLinkTree(c.src, c.dst);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.message);
        }
        EXPECT_TRUE(readDir(outside)->empty());
        EXPECT_TRUE(S_ISDIR(lst(s.dir + "/dir-in-the-way/etc/file").st_mode));
    });
}

TEST(CopyFolder, RsyncKeepsAttributes) {
    fstest::onEachFs([](const Scratch& s) {
        std::string src = s.dir + "/data", dst = s.dir + "/dst";
        ASSERT_TRUE(mkdirAll(src + "/sub", 0755));
        put(src + "/sub/f", "rsynced");
        ASSERT_TRUE(xattrutil::setXAttr(src + "/sub/f", "user.kept", "1"));
        ASSERT_TRUE(mkdirAll(dst, 0755));
        auto r = copyFolder(src, dst);
        ASSERT_TRUE(r) << r.error().text();
        // The source was given without a final "/", so the tree arrives as dst/data and not
        // directly in dst.
        EXPECT_EQ(*readFile(dst + "/data/sub/f"), "rsynced");
        EXPECT_EQ(*xattrutil::getXAttr(dst + "/data/sub/f", "user.kept"), "1");

        auto failed = copyFolder(s.dir + "/missing", dst);
        ASSERT_FALSE(failed);
        // rsync's own output follows and may differ between versions. Only the exit status is
        // fixed, and the search for the missing name shows that the output is part of the error.
        EXPECT_TRUE(failed.error().text().starts_with("failed to copy folder: exit status 23, output: "))
            << failed.error().text();
        EXPECT_NE(failed.error().text().find("missing"), std::string::npos);
    });
}

TEST(SyncFileMetadata, OwnerModeAndLinks) {
    fstest::onEachFs([](const Scratch& s) {
        std::string src = s.dir + "/src", dst = s.dir + "/dst";
        put(src);
        put(dst);
        ASSERT_EQ(::chown(src.c_str(), 99, 98), 0);
        // Again after the chown, so that setuid is really present in the status that is handed to
        // the call.
        ASSERT_EQ(::chmod(src.c_str(), 04711), 0);
        struct stat st = lst(src);
        ASSERT_TRUE(syncFileMetadata(st, src, dst, IgnoreMissingSource::No, RemoveExtra::No, KeepOpaque::No));
        EXPECT_EQ(lst(dst).st_mode & 07777, 04711u);
        EXPECT_EQ(lst(dst).st_uid, 99u);

        // A link's mode is never applied (it would land on the target).
        std::string link = s.dir + "/link", linkDst = s.dir + "/link-dst", target = s.dir + "/target";
        put(target);
        ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
        ASSERT_EQ(::symlink("target", link.c_str()), 0);
        ASSERT_EQ(::symlink("target", linkDst.c_str()), 0);
        ASSERT_EQ(::lchown(link.c_str(), 5, 6), 0);
        auto r = syncFileMetadata(lst(link), link, linkDst, IgnoreMissingSource::No, RemoveExtra::No, KeepOpaque::No);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(lst(linkDst).st_uid, 5u);
        EXPECT_EQ(lst(target).st_mode & 07777, 0600u);
        // The target was created by root and keeps owner 0: the owner 5 was applied to the link
        // and did not pass through it.
        EXPECT_EQ(lst(target).st_uid, 0u);

        // The status belongs to a file that exists, only the destination is missing. The error
        // comes from the owner step, which confirms that it runs before mode and attributes.
        auto missing = syncFileMetadata(st, src, s.dir + "/none", IgnoreMissingSource::No, RemoveExtra::No, KeepOpaque::No);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().text(), "failed to sync owner for " + s.dir + "/none: lchown " + s.dir +
                                              "/none: no such file or directory");
    });
}

}  // namespace
}  // namespace vt::file
