// Sockets and pipes recorded in a list file and made again below a root.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/overlay/testutil.h"
#include "internal/subcmd/admin/deploy/sockets.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "pkg/base/path.h"
#include "pkg/file/file.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::admin {
namespace {

namespace ot = overlay::testing;

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in a
// test's own body. Inside a helper or a lambda it would end only that, and the test would go on.
#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

// Gives a test body its own empty /tmp. The fixed umask keeps the mode bits of newly made files
// independent of the caller's environment, which matters because the tests compare exact modes.
void enterRoot() {
    (void)logger();  // made before a test listens to it
    // The tmpfs comes first because the sandbox root lies on it. On failure _exit ends the process
    // at once, so no test body goes on to build and delete trees in a /tmp that is not its own.
    if (!nstest::mountTmpfs("/tmp") || !nstest::enterSandboxRoot("/tmp/root")) ::_exit(2);
    ::umask(022);
}

// Reports any lstat failure as st_mode 0. An existing file has non-zero type bits, so the tests
// read 0 as "nothing stands there". A link is described itself, not its target.
struct stat lstatOf(const std::string& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) st.st_mode = 0;
    return st;
}

// Whatever stands before the layer directory is dropped with it: "/x/usr-upper/lib/b" loses "/x"
// as well. Only strings are handled, so neither root nor a namespace is needed.
TEST(Sockets, ConvertUpperToAbsPath) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/etc-upper/run/a.sock", "/etc/run/a.sock"},
        {"/x/usr-upper/lib/b", "/usr/lib/b"},
        {"/opt-upper/a", "/opt/a"},
        {"/opt-upper/etc-upper/a", "/etc/a"},  // etc-upper is tested first
        {"/etc/run/a.sock", "/etc/run/a.sock"},
        {"relative/x", "relative/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(convertUpperToAbsPath(c.in), c.out);
    }
}

// Recorded from the layer directories, written as a list, made again at long paths, each kind
// as it was and with its owner, mode, times and attributes.
TEST(Sockets, RoundTripWithLayerMappingAndLongPaths) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        enterRoot();
        // The directory part alone is 4 + 60 + 1 + 60 = 125 characters, more than the 108 bytes of
        // a Unix socket address. The socket can therefore not be bound by its full path, although
        // its last component is short.
        const std::string deep = "run/" + std::string(60, 'd') + "/" + std::string(60, 'e');
        const std::string src = "/tmp/layers";
        ot::build(src, {
                           ot::owned(ot::sock("etc-upper/" + deep + "/a.sock"), 12, 34),
                           ot::fifo("etc-upper/pipe"),
                           ot::withXattr(ot::sock("usr-upper/lib/b.sock"), "trusted.note", "kept"),
                           ot::withXattr(ot::sock("opt-upper/c.sock"), "trusted.overlay.x", "dropped"),
                           ot::file("etc-upper/plain", "not a socket"),
                       });
        // chmod is not subject to the umask, whereas creating the pipe with 0620 under umask 022
        // would give 0600. The group write bit later shows that the recorded mode comes back
        // uncut.
        ASSERT_EQ(::chmod((src + "/etc-upper/pipe").c_str(), 0620), 0);
        // The first entry is the access time, the second the modification time. Different seconds
        // and nanoseconds make a swap or a lost fraction visible: 1000 s is 00:16:40 and 2000 s is
        // 00:33:20 in the list's text.
        struct timespec times[2] = {{1000, 5}, {2000, 7}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/etc-upper/pipe").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

        std::vector<file::Attributes> list;
        ASSERT_TRUE(cleanSocketFiles(src + "/etc-upper", src, list, RemoveSockets::Yes));
        // Same call with trailing slashes on both directory and root; the recorded name must still
        // come out as "/usr/lib/b.sock". RemoveSockets::No leaves the socket in place for the
        // check below.
        ASSERT_TRUE(cleanSocketFiles(src + "/usr-upper/", src + "/", list, RemoveSockets::No));
        ASSERT_TRUE(cleanSocketFiles(src + "/opt-upper", src, list, RemoveSockets::Yes));
        // A directory that does not exist counts as success and adds no record.
        ASSERT_TRUE(cleanSocketFiles(src + "/missing", src, list, RemoveSockets::Yes));
        // Two records from etc-upper and one each from usr-upper and opt-upper; the regular file
        // is not recorded. This must be an ASSERT, since the records are indexed below.
        ASSERT_EQ(list.size(), 4u);
        std::vector<std::string> names;
        for (const auto& r : list) names.push_back(r.Name);
        // In the walk's lexical order, each directory's names collected into one list.
        EXPECT_EQ(names, (std::vector<std::string>{"/etc/pipe", "/etc/" + deep + "/a.sock", "/usr/lib/b.sock", "/opt/c.sock"}));
        // The record's type bits are not those of st_mode. In the list's text this mode reads
        // 33554832, which is 33554432 (1 << 25) for the pipe plus 400, the decimal value of 0620.
        EXPECT_EQ(list[0].Mode, file::kModeNamedPipe | 0620);
        EXPECT_EQ(list[1].Mode, file::kModeSocket | 0644);
        // The trusted.overlay. attribute set on c.sock is left out of the record, while
        // trusted.note on b.sock has to survive the whole round trip.
        EXPECT_EQ(list[3].ExtendAttrs.size(), 0u);
        // Removed only where asked.
        EXPECT_EQ(lstatOf(src + "/etc-upper/pipe").st_mode, 0u);
        EXPECT_TRUE(S_ISSOCK(lstatOf(src + "/usr-upper/lib/b.sock").st_mode));
        EXPECT_TRUE(S_ISREG(lstatOf(src + "/etc-upper/plain").st_mode));

        const std::string tree = "/tmp/tree";
        ASSERT_TRUE(nstest::makeDirs(tree));
        ASSERT_TRUE(saveLostSockets(tree, kSocketLostRel, list));
        const std::string listFile = path::join(tree, kSocketLostRel);
        std::string text = nstest::readFile(listFile);
        // Sorted by name, indented by four blanks.
        EXPECT_TRUE(text.starts_with("[\n    {\n        \"name\": \"/etc/pipe\",\n        \"mode\": 33554832,\n"
                                     "        \"uid\": 0,\n        \"gid\": 0,\n"
                                     "        \"access_time\": \"1970-01-01T00:16:40.000000005Z\",\n"
                                     "        \"modify_time\": \"1970-01-01T00:33:20.000000007Z\",\n"))
            << text;
        // The records were gathered in the order etc, usr, opt, so finding opt before usr shows
        // that saving sorts them.
        EXPECT_LT(text.find("\"/etc/run/"), text.find("\"/opt/c.sock\""));
        EXPECT_LT(text.find("\"/opt/c.sock\""), text.find("\"/usr/lib/b.sock\""));

        // Both rounds use the same tree without clearing it. They do not meet, because one writes
        // below etc-upper and usr-upper and the other below etc and usr.
        for (auto mapping : {LayerMapping::Yes, LayerMapping::No}) {
            SCOPED_TRACE(mapping == LayerMapping::Yes ? "mapped" : "plain");
            std::string etc = mapping == LayerMapping::Yes ? "etc-upper" : "etc";
            std::string usr = mapping == LayerMapping::Yes ? "usr-upper" : "usr";
            // Something already standing at a name is replaced.
            ASSERT_TRUE(nstest::makeDirs(path::join(tree, etc, "pipe", "sub")));
            // The name "pipe" is now held by a directory with a subdirectory in it, which neither
            // unlink nor rmdir could remove, so replacing it takes a recursive removal.
            auto r = createLostSockets(tree, listFile, mapping);
            ASSERT_TRUE(r) << r.error().text();
            struct stat a = lstatOf(path::join(tree, etc, deep, "a.sock"));
            EXPECT_TRUE(S_ISSOCK(a.st_mode));
            EXPECT_EQ(a.st_uid, 12u);
            EXPECT_EQ(a.st_gid, 34u);
            struct stat p = lstatOf(path::join(tree, etc, "pipe"));
            EXPECT_TRUE(S_ISFIFO(p.st_mode));
            EXPECT_EQ(p.st_mode & 07777, 0620u);
            EXPECT_EQ(p.st_mtim.tv_sec, 2000);
            EXPECT_EQ(p.st_mtim.tv_nsec, 7);
            EXPECT_EQ(p.st_atim.tv_sec, 1000);
            // lgetxattr writes no terminating NUL. The zeroed buffer supplies it, so the 4 bytes
            // of "kept" can be compared as a string.
            char v[16] = {};
            EXPECT_EQ(::lgetxattr(path::join(tree, usr, "lib/b.sock").c_str(), "trusted.note", v, sizeof v), 4);
            EXPECT_STREQ(v, "kept");
        }
        // The list stays as it was.
        EXPECT_EQ(nstest::readFile(listFile), text);
        // No list: nothing to do.
        EXPECT_TRUE(createLostSockets(tree, tree + "/none", LayerMapping::No));
        // Even the root is missing here, and the call still succeeds because there is no list to
        // read.
        EXPECT_TRUE(createLostSockets("/tmp/no-root", "/tmp/no-root/list", LayerMapping::No));
    });
}

TEST(Sockets, NameTooLongForASocketIsSkipped) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        enterRoot();
        const std::string tree = "/tmp/tree";
        ASSERT_TRUE(nstest::makeDirs(tree));
        // A socket address has 108 bytes for the path, so a name of 108 characters leaves no room
        // for the terminating NUL. As a file name it would be valid, the usual limit being 255
        // bytes.
        file::Attributes longName{.Name = "/etc/" + std::string(108, 'x'), .Mode = file::kModeSocket | 0644};
        file::Attributes fine{.Name = "/etc/ok.sock", .Mode = file::kModeSocket | 0600};
        ASSERT_TRUE(saveLostSockets(tree, "list", {longName, fine}));
        ot::LogCapture warnings("vantrel/admin");
        auto r = createLostSockets(tree, tree + "/list", LayerMapping::No);
        // The name that cannot be made costs only a warning; the call as a whole succeeds and the
        // other socket is made.
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_TRUE(warnings.contains("cannot be represented; skipping"));
        EXPECT_TRUE(S_ISSOCK(lstatOf(tree + "/etc/ok.sock").st_mode));
        EXPECT_EQ(lstatOf(tree + "/etc/" + std::string(108, 'x')).st_mode, 0u);
    });
}

// Names read from a tree never lead out of it: not by "..", not through a link, and the list
// file itself is not read through a link either.
TEST(Sockets, RefusesNamesThatLeaveTheRoot) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        enterRoot();
        // Seen from /tmp/tree, "/etc/../../outside/x.sock" would be /tmp/outside/x.sock. The link
        // cases expect the error to name just the refused component: "inner" is refused although
        // its own target, "../linked", still lies inside the tree.
        struct Case {
            const char* what;
            std::string name;
            std::string want;
        } cases[] = {
            {"dot-dot", "/etc/../../outside/x.sock", "leads out of the root"},
            {"dot-dot only", "/..", "leads out of the root"},
            {"the root itself", "/", "leads out of the root"},
            {"link to a directory outside", "/linked/x.sock", "open linked: is a symbolic link, refused"},
            {"link below", "/etc/inner/x.sock", "open inner: is a symbolic link, refused"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const std::string tree = "/tmp/tree";
            ASSERT_TRUE(file::removeAll(tree));
            // The outside directory is made afresh for each case, so the emptiness check at the
            // end speaks for that case alone.
            ASSERT_TRUE(file::removeAll("/tmp/outside"));
            ASSERT_TRUE(nstest::makeDirs("/tmp/outside"));
            ot::build(tree, {ot::link("linked", "/tmp/outside"), ot::dir("etc"), ot::link("etc/inner", "../linked")});
            // Saving accepts such names as they are; the refusal comes from createLostSockets when
            // it reads them back.
            ASSERT_TRUE(saveLostSockets(tree, "list", {file::Attributes{.Name = c.name, .Mode = file::kModeSocket | 0644}}));
            auto r = createLostSockets(tree, tree + "/list", LayerMapping::No);
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
            EXPECT_TRUE(file::readDir("/tmp/outside")->empty());
        }

        // A list file reached through a link inside the root is not read.
        const std::string tree = "/tmp/tree2";
        ot::build(tree, {ot::file("real-list", "[]"), ot::link("usr", "/tmp/elsewhere")});
        ASSERT_TRUE(nstest::makeDirs("/tmp/elsewhere/share/vantrel/state"));
        // Saved through its real path, which crosses no link, so the list does exist behind
        // tree2/usr. Otherwise the call below would succeed, as it does for a missing list, and
        // the link would go untested.
        ASSERT_TRUE(saveLostSockets("/tmp/elsewhere", "share/vantrel/state/socket.lost",
                                    {file::Attributes{.Name = "/x.sock", .Mode = file::kModeSocket}}));
        auto r = createLostSockets(tree, path::join(tree, kSocketLostRel), LayerMapping::No);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text().starts_with("failed to load lost sockets: ")) << r.error().text();
        EXPECT_EQ(lstatOf(tree + "/x.sock").st_mode, 0u);
    });
}

// The list file takes the place of whatever stood at its name, and nothing is written through
// a link or into a file that shares its inode.
TEST(Sockets, SavedListReplacesWhatStoodThere) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        enterRoot();
        std::vector<file::Attributes> one = {file::Attributes{.Name = "/etc/a.sock", .Mode = file::kModeSocket | 0644}};
        // These files lie outside the tree and are not rebuilt between cases, so the two content
        // checks further down cover every save made before them.
        ot::build("/tmp/victims", {ot::file("secret", "root:secret\n"), ot::file("shared", "object\n")});
        struct Case {
            const char* what;
            ot::Node existing;
        } cases[] = {
            {"link to a file outside", ot::link("usr/share/vantrel/state/socket.lost", "/tmp/victims/secret")},
            {"a directory", ot::dir("usr/share/vantrel/state/socket.lost/sub")},
            {"a pipe", ot::fifo("usr/share/vantrel/state/socket.lost")},
        };
        // Each case defeats a plain open and write: the link would lead it into "secret", a
        // directory cannot be opened for writing, and a pipe without a reader would block it.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_TRUE(file::removeAll("/tmp/tree"));
            ot::build("/tmp/tree", {c.existing});
            auto r = saveLostSockets("/tmp/tree", kSocketLostRel, one);
            ASSERT_TRUE(r) << r.error().text();
            struct stat st = lstatOf(path::join("/tmp/tree", kSocketLostRel));
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // A link count of 1 shows that the list has an inode of its own.
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_NE(nstest::readFile(path::join("/tmp/tree", kSocketLostRel)).find("/etc/a.sock"), std::string::npos);
        }
        // A hard link, as a checkout made of repository objects has.
        ASSERT_TRUE(file::removeAll("/tmp/tree"));
        ASSERT_TRUE(nstest::makeDirs(path::join("/tmp/tree", path::dir(kSocketLostRel))));
        // Both names now share one inode, so truncating and rewriting the list in place would
        // change "shared" too. Hard links need a single file system, which holds here as both lie
        // on the same tmpfs.
        ASSERT_EQ(::link("/tmp/victims/shared", path::join("/tmp/tree", kSocketLostRel).c_str()), 0);
        ASSERT_TRUE(saveLostSockets("/tmp/tree", kSocketLostRel, one));
        EXPECT_EQ(nstest::readFile("/tmp/victims/secret"), "root:secret\n");
        EXPECT_EQ(nstest::readFile("/tmp/victims/shared"), "object\n");
        // A directory on the way that is a link is not followed.
        ASSERT_TRUE(file::removeAll("/tmp/tree"));
        ot::build("/tmp/tree", {ot::link("usr", "/tmp/victims")});
        EXPECT_FALSE(saveLostSockets("/tmp/tree", kSocketLostRel, one));
        // Not even the intermediate directory "share" may have been created behind the link.
        EXPECT_EQ(lstatOf("/tmp/victims/share").st_mode, 0u);
    });
}

TEST(Sockets, BlockDevicesAreLeftOutWithAWarning) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        enterRoot();
        // The character device stands beside the block device to show that only the latter is
        // removed.
        ot::build("/tmp/tree", {ot::blk("etc/disk", 7, 0), ot::file("etc/keep", "x"), ot::chr("etc/null", 1, 3)});
        ot::LogCapture warnings("vantrel/admin");
        ASSERT_TRUE(removeBlockDevices("/tmp/tree"));
        EXPECT_TRUE(warnings.contains("block device /tmp/tree/etc/disk cannot be committed, leaving it out"));
        EXPECT_EQ(lstatOf("/tmp/tree/etc/disk").st_mode, 0u);
        EXPECT_TRUE(S_ISREG(lstatOf("/tmp/tree/etc/keep").st_mode));
        EXPECT_TRUE(S_ISCHR(lstatOf("/tmp/tree/etc/null").st_mode));
        EXPECT_TRUE(removeBlockDevices("/tmp/missing"));
    });
}

}  // namespace
}  // namespace vt::admin
