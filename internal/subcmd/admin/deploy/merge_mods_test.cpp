// The merge of a booted deployment's modification directories into a new data commit, and the
// migration of system-package files it runs, on real bare repositories in a throwaway
// installation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include <re2/re2.h>

#include "internal/errtypes/errtypes.h"
#include "internal/global/global.h"
#include "internal/subcmd/admin/deploy/merge_mods.h"
#include "internal/subcmd/admin/deploy/mods_testing.h"
#include "internal/subcmd/admin/deploy/sockets.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/progress.h"
#include "internal/subcmd/cmdutil/output.h"
#include "pkg/base/strings.h"
#include "pkg/deployid/deployid.h"
#include "pkg/file/file.h"

namespace vt::admin {
namespace {

namespace ot = overlay::testing;
using testing::Deploy;
using testing::Site;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and so has
// to expand in the test body itself. The namespaces, mounts and device nodes used below need root.
#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

// Paragraphs of a dpkg status file, each closed by an empty line. "foo" is installed here although
// the system tree has no foo.list; "bar" and "foo.x" are absent, which the migration test relies
// on.
const char* kStatus =
    "Package: base\nStatus: install ok installed\nArchitecture: all\nVersion: 1\nMaintainer: m <m@m>\nDescription: d\n\n"
    "Package: foo\nStatus: install ok installed\nArchitecture: all\nVersion: 1\nMaintainer: m <m@m>\nDescription: d\n\n";

// A system deployment with a package database of two packages, "base" and "foo".
std::vector<ot::Node> systemTree() {
    // The shared files and etc/sub are there to be overridden, hidden or made opaque by the layers
    // above. The links bin and lib64 give the layout of a system whose top directories lead into
    // usr.
    return {
        ot::file("etc/hostname", "sys\n"),
        ot::file("etc/shared.conf", "sys\n"),
        ot::file("etc/shared2", "sys\n"),
        ot::dir("etc/sub"),
        ot::file("etc/sub/inner", "sys\n"),
        ot::file("usr/bin/tool", "tool\n", 0755),
        ot::file("usr/lib/dpkg/var/status", kStatus),
        ot::file("usr/lib/dpkg/var/info/base.list", "/usr\n/usr/bin\n/usr/bin/tool\n"),
        ot::link("lib64", "usr/lib64"),
        ot::link("bin", "usr/bin"),
        ot::dir("usr/lib64"),
        ot::dir("opt"),
    };
}

// Progress lines written to a pipe while the merge runs.
class ProgressPipe {
public:
    // The pipe does not block, so that read() can empty it and return while the write end is still
    // open.
    ProgressPipe() {
        if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) testing::die("make a pipe");
        SetStatusFd(std::make_shared<StatusFile>(fds_[1], "statusFd"));
    }
    ~ProgressPipe() {
        // The status descriptor is withdrawn before the pipe is closed, so that later progress
        // updates do not go to a closed or reused number.
        SetStatusFd(nullptr);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    // Stops at the first read that yields nothing, which on an empty pipe is EAGAIN. What was read
    // is gone from the pipe, so a second call gives only newer lines.
    std::string read() {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
        return out;
    }

private:
    // The read end is fds_[0]; the write end, fds_[1], is what the merge writes its progress to.
    int fds_[2];
};

// The exact text expected for a sequence of stages. Comparing whole strings also catches a stage
// that is missing, repeated or out of order: stages({1, 2}) matches just those two lines.
std::string stages(std::initializer_list<int> list) {
    std::string out;
    for (int s : list) out += formatProgressLine(backupStageAt(s).Prog, backupStageAt(s).Desc);
    return out;
}

// "change_time" is the moment a socket was made in the checkout, and a pipe copied by the
// merger gets times of its own: only the recorded times of the earlier list are compared.
std::string withoutFreshTimes(std::string text) {
    // Masks every change time, whatever its value.
    RE2::GlobalReplace(&text, R"re("change_time": "[^"]*")re", R"("change_time": "-")");
    // Masks access and modify times only if the year starts with 2. The earlier list uses times in
    // 1970, so those stay visible and are compared.
    RE2::GlobalReplace(&text, R"re("(access|modify)_time": "2[^"]*")re", R"("\1_time": "-")");
    return text;
}

// Shows what a user would see with the given layers stacked, topmost first: mounts the overlay,
// takes a snapshot and detaches it, so the same target can serve again.
std::map<std::string, std::string> view(const std::string& target, const std::vector<std::string>& layers) {
    ot::mountOverlay(target, layers);
    auto snap = ot::snapshot(target);
    ::umount2(target.c_str(), MNT_DETACH);
    // The merge writes this list anew, so it is allowed to differ. The key is relative to usr; for
    // the other directories the erase does nothing.
    snap.erase("share/vantrel/state/socket.lost");
    return snap;
}

// Returns the error text on failure, so that a search in the result fails and the cause is still
// at hand.
std::string show(const std::string& repo, const std::string& commit) {
    auto out = executil::getOutput(executil::Cmd{.path = "/usr/bin/ostree", .args = {"show", "--repo=" + repo, commit}});
    return out ? *out : out.error().text();
}

// Loads the configuration from a root of its own under /tmp/cfg. It changes the global
// configuration of the process, so it is called inside the child and before the merge.
void writeConfig(const std::string& text) {
    if (!nstest::makeDirs("/tmp/cfg/etc/vantrel") || !nstest::writeFile("/tmp/cfg/etc/vantrel/vantrel.conf", text))
        testing::die("write the configuration");
    global::loadConfig("/tmp/cfg");
}

// Takes the three-layer overlay view before the merge as the reference, merges, and then compares
// it with the new commit laid over the same system tree. The upper layer holds one entry for each
// kind of change the merge has to handle.
TEST(MergeModifyDirs, TurnsTheLayersIntoADataCommitThatShowsTheOverlayView) {
    NEEDS_ROOT();
    struct Case {
        const char* what;
        overlay::MergeMode mode;
        bool skipMigration;
    } cases[] = {
        {"hard links", overlay::MergeMode::HardLink, false},
        {"copies, migration skipped by configuration", overlay::MergeMode::Copy, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int status = nstest::runInPrivateNamespace([&] {
            (void)logger();
            Site site;
            if (c.skipMigration) writeConfig("[global]\nskip-system-packages-migration = true\n");
            Deploy sys = site.systemDeployment(systemTree());
            // A socket known only from the list of the earlier commit, with times of 100 and 200
            // seconds after the epoch so that they can be told from fresh ones.
            std::vector<file::Attributes> prev = {file::Attributes{
                .Name = "/etc/prev.sock", .Mode = file::kModeSocket | 0640, .Uid = 5, .Gid = 6,
                .AccessTime = Time::fromUnix(100), .ModifyTime = Time::fromUnix(200)}};
            // Written by the real function to get the list file's own format; its content then
            // goes into the data commit.
            ASSERT_TRUE(saveLostSockets("/tmp/src", "prev-list", prev));
            // The data layer overrides shared.conf, hides the system's hostname with a whiteout
            // file, has a file "old" that the upper layer deletes, and carries a kernel that the
            // merge must not keep.
            Deploy data = site.dataDeployment(
                {
                    ot::file("etc/shared.conf", "data\n"),
                    ot::file("etc/old", "old\n"),
                    ot::file("etc/.ostree-wh.hostname", ""),
                    ot::file("usr/local/x", "data\n"),
                    ot::file("opt/app/a", "a\n"),
                    ot::file(std::string(kSocketLostRel), nstest::readFile("/tmp/src/prev-list")),
                    ot::file("boot/vmlinuz-5.0", "old kernel"),
                },
                sys);
            // What the deploy made of it: the recorded socket stands in the checkout again.
            ASSERT_TRUE(createLostSockets(data.checkout(), path::join(data.checkout(), kSocketLostRel), LayerMapping::No));
            site.boot(data);

            const std::string up = "/persistent/overlay/data/" + data.id;
            // The two whiteouts differ in purpose: "old" exists only in the data layer, so its
            // removal leaves no trace, while "shared2" exists in the system tree and must stay
            // hidden by a whiteout in the commit. The opaque "sub" hides the system's "inner" and
            // shows only "fresh".
            ot::build(up, {
                              ot::file("etc-upper/new.conf", "new\n"),
                              ot::file("etc-upper/shared.conf", "upper\n"),
                              ot::whiteout("etc-upper/old"),
                              ot::whiteout("etc-upper/shared2"),
                              ot::opaqueDir("etc-upper/sub"),
                              ot::file("etc-upper/sub/fresh", "fresh\n"),
                              ot::owned(ot::sock("etc-upper/run/live.sock"), 7, 8),
                              ot::fifo("etc-upper/pipe"),
                              ot::blk("etc-upper/disk", 7, 0),
                              ot::file("usr-upper/local/x", "changed\n", 0600),
                              ot::file("opt-upper/app/b", "b\n"),
                          });
            // Must be taken before the merge. Each view stacks the upper layer, the data checkout
            // and the system tree, in that order.
            std::map<std::string, std::map<std::string, std::string>> before;
            for (const char* d : sysOverlayDirs)
                before[d] = view("/tmp/view", {path::join(up, std::string(d) + "-upper"), path::join(data.checkout(), d),
                                              path::join(sys.dir, d)});
            before["etc"].erase("disk");  // a block device cannot be committed: left out
            std::vector<file::Attributes> upperSockets;
            // RemoveSockets::No only collects the attributes; the sockets have to stay in place
            // for the merge to find.
            ASSERT_TRUE(cleanSocketFiles(up + "/etc-upper", up, upperSockets, RemoveSockets::No));

            ot::LogCapture warnings("vantrel/admin");
            ProgressPipe progress;
            auto map = deploycfg::getModifyDirMap("default", data.id);
            auto r = mergeModifyDirs(data.commit, sys.commit, sys.dir, "test/branch", map, c.mode, {}, {});
            ASSERT_TRUE(r) << r.error().text();
            // Stage 4 belongs to the migration. The second case sets the option and has /etc in
            // its system tree, so that stage must be missing there.
            EXPECT_EQ(progress.read(), c.skipMigration ? stages({1, 2, 3, 5}) : stages({1, 2, 3, 4, 5}));
            EXPECT_EQ(r->SysCommit, sys.commit);  // nothing to migrate
            ASSERT_FALSE(r->DataCommit.empty());
            EXPECT_EQ(*ostree::GetCommitFromRef(std::string(kDataRepo), "test/branch"), r->DataCommit);
            // The system ref is set although no new system commit was made.
            EXPECT_EQ(*ostree::GetCommitFromRef(std::string(kSystemRepo), "test/branch"), sys.commit);
            EXPECT_EQ(*ostree::GetMetadataKey(std::string(kDataRepo), r->DataCommit, "orvane.format"), "1");
            EXPECT_TRUE(warnings.contains("block device /persistent/ostree/data/tmp-"));
            // The working directory is gone.
            auto left = file::readDir(std::string(kDataDir));
        ASSERT_TRUE(left);
        for (const auto& e : *left) EXPECT_FALSE(e.name.starts_with("tmp-")) << e.name;

            // Whiteouts as OSTree whiteout files; no socket, pipe or device in the commit.
            auto ls = executil::getOutput(executil::Cmd{
                .path = "/usr/bin/ostree", .args = {"ls", "-R", "--repo=" + std::string(kDataRepo), r->DataCommit}});
            ASSERT_TRUE(ls) << ls.error().text();
            std::map<std::string, char> types;
            for (auto line : strings::split(*ls, '\n')) {
                auto f = strings::fields(line);
                // A line of the listing starts with the type letter and has mode, owner, group,
                // size and path. For a link the last field is its target, which does no harm here
                // because the names looked up are regular files and names that must be absent.
                if (f.size() >= 5) types[std::string(f.back())] = f[0][0];
            }
            // Operator [] yields a zero character for a missing path, so this fails for an absent
            // file as well as for one of the wrong type.
            EXPECT_EQ(types["/etc/.ostree-wh.hostname"], '-');
            EXPECT_EQ(types["/etc/.ostree-wh.shared2"], '-');
            // These use count(), since the expectation is that the path is not there at all.
            EXPECT_EQ(types.count("/etc/old"), 0u);
            EXPECT_EQ(types.count("/etc/.ostree-wh.old"), 0u);  // nothing below to hide
            EXPECT_EQ(types.count("/etc/run/live.sock"), 0u);
            EXPECT_EQ(types.count("/etc/pipe"), 0u);
            EXPECT_EQ(types.count("/etc/disk"), 0u);
            // The old kernel came from the data commit: boot is emptied before the kernels are
            // copied, so only those from /boot remain.
            EXPECT_EQ(types.count("/boot/vmlinuz-5.0"), 0u);
            for (const char* k : {"/boot/vmlinuz-6.1", "/boot/config-6.1", "/boot/System.map-6.1", "/boot/initrd.img-6.1"})
                EXPECT_EQ(types[k], '-') << k;

            // The list names every socket and pipe by its system path, in the list file's form.
            std::vector<file::Attributes> expected = prev;
            // The recorded socket and those of the upper layer together make up the full list.
            // Saving both through saveLostSockets makes the texts comparable.
            for (auto a : upperSockets) expected.push_back(a);
            ASSERT_TRUE(saveLostSockets("/tmp/src", "expected-list", expected));
            auto lost = ostree::Cat(std::string(kDataRepo), r->DataCommit, {"/" + std::string(kSocketLostRel)});
            ASSERT_TRUE(lost) << lost.error().text();
            EXPECT_EQ(withoutFreshTimes(*lost), withoutFreshTimes(nstest::readFile("/tmp/src/expected-list")));
            // 200 seconds after the epoch is 00:03:20, so the recorded time survived the socket
            // being made again and listed again.
            EXPECT_NE(lost->find(R"("modify_time": "1970-01-01T00:03:20Z")"), std::string::npos) << *lost;

            // Checked out with its sockets made again, over the same system tree, the commit
            // shows what the overlay showed.
            Deploy result{r->DataCommit, "", "/persistent/verify"};
            // Checked out to a place of its own, so the comparison does not touch the checkout the
            // merge started from.
            site.checkoutData(result);
            ASSERT_TRUE(createLostSockets(result.checkout(), path::join(result.checkout(), kSocketLostRel), LayerMapping::No));
            for (const char* d : sysOverlayDirs) {
                SCOPED_TRACE(d);
                // Two layers must now show what three did before: the new commit's directory over
                // the system tree.
                EXPECT_EQ(view("/tmp/view", {path::join(result.checkout(), d), path::join(sys.dir, d)}), before[d]);
            }
            // No repository object changed.
            for (auto repo : {kDataRepo, kSystemRepo}) {
                // Files in a checkout share inodes with repository objects, so a write in place
                // anywhere in the merge would show up here as a checksum that no longer fits.
                auto f = testing::fsck(std::string(repo));
                EXPECT_TRUE(f) << f.error().text();
            }
        });
        EXPECT_EQ(status, 0);
    }
}

// Devices that a user made in /etc or /usr reach the checkout through the merge; a commit
// cannot carry them, so each is left out with a warning that names it. Overlay whiteouts are
// the merge's own business and are no device of the user's.
TEST(MergeModifyDirs, LeavesUserDevicesOutWithAWarningNamingEach) {
    NEEDS_ROOT();
    int status = nstest::runInPrivateNamespace([] {
        (void)logger();
        Site site;
        Deploy sys = site.systemDeployment(systemTree());
        Deploy data = site.dataDeployment({ot::file("etc/keep", "k\n")}, sys);
        site.boot(data);
        const std::string up = "/persistent/overlay/data/" + data.id;
        // An overlay whiteout is itself a character device, with number 0/0. The user's devices
        // have other numbers, and that is what tells "console" and "null" from the whiteout
        // "shared2".
        ot::build(up, {
                          ot::chr("etc-upper/console", 5, 1),
                          ot::blk("etc-upper/disk", 7, 0),
                          ot::chr("usr-upper/local/null", 1, 3),
                          ot::whiteout("etc-upper/shared2"),  // hides the system tree's file
                      });

        ot::LogCapture warnings("vantrel/admin");
        ProgressPipe progress;
        auto map = deploycfg::getModifyDirMap("default", data.id);
        // The empty branch means no refs; the result is reached by its commit ID alone.
        auto r = mergeModifyDirs(data.commit, sys.commit, sys.dir, "", map, overlay::MergeMode::HardLink, {}, {});
        ASSERT_TRUE(r) << r.error().text();
        (void)progress.read();

        // Paths as the system shows them, without the "-upper" of the layer they were built in.
        struct Want {
            const char* kind;
            const char* path;
        } wants[] = {{"character", "/etc/console"}, {"block", "/etc/disk"}, {"character", "/usr/local/null"}};
        for (const auto& w : wants) {
            SCOPED_TRACE(w.path);
            // The first group allows a prefix from the logger, "[^ ]+" covers the random part of
            // the working directory and the checkout below it, and the end anchor keeps the
            // message from carrying more text.
            const std::string re = vt::sprintf("(^|: )%s device /persistent/ostree/data/tmp-[^ ]+%s cannot be committed, "
                                           "leaving it out$",
                                           w.kind, RE2::QuoteMeta(w.path));
            // Exactly one line for each device: none would leave it out silently, two would mean
            // it was handled twice.
            EXPECT_EQ(std::count_if(warnings.lines.begin(), warnings.lines.end(),
                                    [&](const std::string& l) { return RE2::PartialMatch(l, re); }),
                      1)
                << strings::join(warnings.lines, "\n");
        }
        // The whiteout must not be reported as a device that was left out.
        for (const auto& l : warnings.lines) EXPECT_EQ(l.find("shared2"), std::string::npos) << l;

        auto ls = executil::getOutput(executil::Cmd{
            .path = "/usr/bin/ostree", .args = {"ls", "-R", "--repo=" + std::string(kDataRepo), r->DataCommit}});
        ASSERT_TRUE(ls) << ls.error().text();
        std::map<std::string, char> types;
        for (auto line : strings::split(*ls, '\n')) {
            auto f = strings::fields(line);
            if (f.size() >= 5) types[std::string(f.back())] = f[0][0];
        }
        // No trace of the devices may be in the commit, while the ordinary file and the whiteout,
        // now a regular file, must be.
        for (const auto& w : wants) EXPECT_EQ(types.count(w.path), 0u) << w.path;
        EXPECT_EQ(types["/etc/keep"], '-');
        EXPECT_EQ(types["/etc/.ostree-wh.shared2"], '-');
    });
    EXPECT_EQ(status, 0);
}

// Which system commit a merge ends with when nothing is to move.
TEST(MergeModifyDirs, SystemCommitWithoutFilesToMove) {
    NEEDS_ROOT();
    // Both cases have nothing to move and still end with a new system commit, each by a different
    // branch: the first through the migration, the second through the check that the commit is
    // complete.
    struct Case {
        const char* what;
        bool skipMigration;
        bool systemHasEtc;
        bool partialSystemCommit;
    } cases[] = {
        // A system deployment without /etc migrates even when told to skip.
        {"skipped by configuration, but no /etc", true, false, false},
        // A partial system commit is rebuilt, and the merge goes on with the rebuilt one.
        {"partial system commit", false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int status = nstest::runInPrivateNamespace([&] {
            (void)logger();
            Site site;
            if (c.skipMigration) writeConfig("[global]\nskip-system-packages-migration = true\n");
            std::vector<ot::Node> tree = systemTree();
            // Drops "etc" and everything below it, since all those node paths start with that
            // prefix. The merge then finds no /etc in the system deployment.
            if (!c.systemHasEtc)
                std::erase_if(tree, [](const ot::Node& n) { return n.path.starts_with("etc"); });
            Deploy sys = site.systemDeployment(tree);
            Deploy data = site.dataDeployment({ot::file("etc/e", "e\n")}, sys);
            site.boot(data);
            if (c.partialSystemCommit) {
                // OSTree marks a commit as partial by a file of this name in the repository's
                // state directory; the file's presence is enough, so it is left empty.
                ASSERT_TRUE(nstest::makeDirs(std::string(kSystemRepo) + "/state"));
                ASSERT_TRUE(nstest::writeFile(std::string(kSystemRepo) + "/state/" + sys.commit + ".commitpartial", ""));
            }
            ProgressPipe progress;
            auto r = mergeModifyDirs(data.commit, sys.commit, sys.dir, "test/branch",
                                     deploycfg::getModifyDirMap("default", data.id), overlay::MergeMode::Copy, {}, {});
            ASSERT_TRUE(r) << r.error().text();
            // All five stages in both cases. In the first this shows that the option did not
            // suppress the migration.
            EXPECT_EQ(progress.read(), stages({1, 2, 3, 4, 5}));
            EXPECT_NE(r->SysCommit, sys.commit);
            // The ref has to follow the replacement commit, not the one passed in.
            EXPECT_EQ(*ostree::GetCommitFromRef(std::string(kSystemRepo), "test/branch"), r->SysCommit);
            auto parent = ostree::Cat(std::string(kDataRepo), r->DataCommit, {"/" + std::string(deployid::kOstreeParentFile)});
            ASSERT_TRUE(parent);
            // A migration names its new commit; a rebuilt commit leaves the tree's parent as it was.
            EXPECT_EQ(*parent, (c.partialSystemCommit ? sys.commit : r->SysCommit) + ".0\n");
            // The subject tells a rebuilt commit from one made by a migration.
            if (c.partialSystemCommit)
                EXPECT_NE(show(std::string(kSystemRepo), r->SysCommit).find("Submit changes to system layer (restore commit)"),
                          std::string::npos);
        });
        EXPECT_EQ(status, 0);
    }
}

// The refused entries run first on the same deployment; the successful merge after them also shows
// that the failed attempts left the source usable.
TEST(MergeModifyDirs, SkipsAndPrunesOptAndRefusesBadPruneEntries) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        (void)logger();
        Site site;
        Deploy sys = site.systemDeployment(systemTree());
        Deploy data = site.dataDeployment({ot::file("opt/app/a", "a\n"), ot::file("etc/e", "e\n")}, sys);
        site.boot(data);
        const std::string up = "/persistent/overlay/data/" + data.id;
        ot::build(up, {ot::file("opt-upper/app/b", "b\n"), ot::file("etc-upper/f", "f\n")});
        auto map = deploycfg::getModifyDirMap("default", data.id);

        // Absolute, the checkout itself, its parent, a path through the parent, and one that
        // climbs out only after cleaning: "opt/../.." becomes "..".
        for (std::string bad : {"/opt", ".", "..", "../opt", "opt/../.."}) {
            SCOPED_TRACE(bad);
            ProgressPipe progress;
            auto r = mergeModifyDirs(data.commit, sys.commit, sys.dir, "", map, overlay::MergeMode::Copy, {}, {bad});
            ASSERT_FALSE(r);
            // The message quotes the entry as the caller wrote it, not its cleaned form.
            EXPECT_EQ(r.error().text(), sprintf("invalid prune checkout dir %q", bad));
            // Stages 1 and 2 show that the refusal comes after the checkout has begun and before
            // any layer is merged.
            EXPECT_EQ(progress.read(), stages({1, 2}));
        }

        ot::LogCapture warnings("vantrel/admin");
        // "opt" is in both lists: skipping keeps opt-upper/app/b out, pruning removes the data
        // commit's own opt/app/a and keeps the empty directory from being made again.
        auto r = mergeModifyDirs(data.commit, sys.commit, sys.dir, "", map, overlay::MergeMode::HardLink, {"opt"}, {"opt"});
        ASSERT_TRUE(r) << r.error().text();
        auto top = ostree::Ls(std::string(kDataRepo), r->DataCommit, "/");
        ASSERT_TRUE(top);
        std::vector<std::string> names;
        for (const auto& e : *top) names.push_back(e.Path);
        // Not even an empty /opt may be in the commit.
        EXPECT_EQ(std::find(names.begin(), names.end(), "/opt"), names.end());
        EXPECT_NE(std::find(names.begin(), names.end(), "/etc"), names.end());
        // The other layers are still merged while opt is left out.
        auto etc = ostree::Cat(std::string(kDataRepo), r->DataCommit, {"/etc/f"});
        EXPECT_EQ(etc ? *etc : etc.error().text(), "f\n");
        // An empty branch: an orphan commit, no ref anywhere.
        auto refs = ostree::GetRefsWithPrefix(std::string(kDataRepo), "", ostree::FullNames::Yes);
        EXPECT_TRUE(refs && refs->empty());
    });
}

// The merge has to stop at the space check, before it copies, and the error has to keep its type
// all the way to the command's error handler.
TEST(MergeModifyDirs, RefusesAMergeThatWouldFillTheDisk) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        (void)logger();
        Site site("24m");
        Deploy sys = site.systemDeployment(systemTree());
        Deploy data = site.dataDeployment({ot::file("etc/e", "e\n")}, sys);
        site.boot(data);
        const std::string up = "/persistent/overlay/data/" + data.id;
        // 16 << 20 is 16777216 bytes, or 16 MiB. In copy mode the merge needs that much again,
        // which a site made with "24m" cannot give.
        ot::build(up, {ot::file("etc-upper/big", std::string(16 << 20, 'x'))});
        auto r = mergeModifyDirs(data.commit, sys.commit, sys.dir, "", deploycfg::getModifyDirMap("default", data.id),
                                 overlay::MergeMode::Copy, {}, {});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text().starts_with("failed to check free space: ")) << r.error().text();
        // The type must be found through the wrapped message, because the handler below picks its
        // code from the error and not from this test's text.
        EXPECT_NE(as<errtypes::DiskFullError>(r.error()), nullptr);
        // Through the error handler: the code of a full disk.
        int out = ::open("/tmp/handler-out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(out, 0);
        // Flushed before descriptor 1 is redirected, or output buffered earlier would end up in
        // the handler's file.
        std::fflush(stdout);
        // Kept so that standard output can be put back once the handler has run.
        int saved = ::dup(1);
        ::dup2(out, 1);
        cmdutil::setJsonMode(true);
        int code = cmdutil::handleError(r.error());
        // Flushed again before the old descriptor returns; otherwise the handler's buffered text
        // would miss the file read below.
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
        ::close(out);
        EXPECT_EQ(code, 1);
        std::string text = nstest::readFile("/tmp/handler-out");
        EXPECT_NE(text.find("\"code\":\"000005\""), std::string::npos) << text;
        // No commit was made and the working directory is gone.
        auto refs = ostree::GetRefsWithPrefix(std::string(kDataRepo), "", ostree::FullNames::Yes);
        EXPECT_TRUE(refs && refs->empty());
        auto left = file::readDir(std::string(kDataDir));
        ASSERT_TRUE(left);
        // The failure came after the checkout was made, so this shows that an early return removes
        // the working directory too.
        for (const auto& e : *left) EXPECT_FALSE(e.name.starts_with("tmp-")) << e.name;
    });
}

// Files of a system package in the data tree move into a new system commit with the
// package's own control files; the data tree then names that commit as its parent.
TEST(MergeModifyDirs, MovesSystemPackageFilesIntoANewSystemCommit) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        (void)logger();
        Site site;
        Deploy sys = site.systemDeployment(systemTree());
        const std::string info = "usr/lib/dpkg/var/info/";
        // foo.list mixes what should move with what should not: files, a link, a path through
        // "/bin", a directory, an entry that does not exist ("/usr/gone"), a file under /etc, one
        // in an opaque directory, and two that try to leave the tree. "foo.x" shares the prefix
        // "foo." with foo's control files but is another package.
        Deploy data = site.dataDeployment(
            {
                ot::file(info + "foo.list",
                         "/.\n/usr\n/usr/bin\n/usr/bin/foo\n/usr/share/foo\n/usr/share/foo/doc\n/etc/foo.conf\n"
                         "/usr/lib/foo-link\n/usr/empty\n/bin\n/bin/inbin\n/usr/gone\n/usr/opaque/hidden\n"
                         "/usr/lib/evil/secret\n/../../../../tmp/host/secret\n"),
                ot::file(info + "foo.md5sums", "sums\n"),
                ot::file(info + "foo.postinst", "#!/bin/sh\n", 0755),
                ot::file(info + "foo.x.list", "/usr/bin/foox\n"),
                ot::file(info + "foo.x.md5sums", "other sums\n"),
                ot::file(info + "bar.list", "/usr/bin/bar\n"),
                ot::file("usr/bin/foo", "foo binary\n", 0755),
                ot::file("usr/bin/foox", "foox\n"),
                ot::file("usr/bin/bar", "bar\n"),
                ot::dir("usr/share/foo", 0750),
                ot::file("usr/share/foo/doc", "doc\n"),
                ot::file("etc/foo.conf", "conf\n"),
                ot::link("usr/lib/foo-link", "foo-target"),
                ot::file("usr/empty", ""),
                ot::file("usr/bin/inbin", "via bin\n"),
                ot::link("bin", "usr/bin"),
                ot::dir("lib64"),
                ot::file("lib64/ld.so", "loader\n"),
                // Neither a link nor ".." leads a list's path out of the data tree.
                ot::link("usr/lib/evil", "/tmp/host"),
                ot::opaqueDir("usr/opaque"),
                ot::file("usr/opaque/hidden", "stays\n"),
            },
            sys);
        site.boot(data);
        // The host file that both the link "evil" and the "../" entry lead to. It lies outside the
        // checkout and must be neither moved nor copied.
        ASSERT_TRUE(nstest::makeDirs("/tmp/host"));
        ASSERT_TRUE(nstest::writeFile("/tmp/host/secret", "host file\n"));
        ot::LogCapture warnings("vantrel/admin");
        // With an empty map no layer is merged, so whatever moves comes from the data commit
        // itself.
        auto r = mergeModifyDirs(data.commit, sys.commit, sys.dir, "test/branch", {}, overlay::MergeMode::Copy, {}, {});
        ASSERT_TRUE(r) << r.error().text();
        // An assertion, because the checks below compare the new commit with the old one and mean
        // nothing if they are the same.
        ASSERT_NE(r->SysCommit, sys.commit);
        EXPECT_EQ(*ostree::GetCommitFromRef(std::string(kSystemRepo), "test/branch"), r->SysCommit);
        // The message is checked in two pieces, since the random name of the working directory
        // stands between them.
        EXPECT_TRUE(warnings.contains("Directory /persistent/ostree/data/tmp-"));
        EXPECT_TRUE(warnings.contains("/checkout/lib64 is not a symlink, but it is a directory, please check."));

        // Turns a failed read into "<missing>", so that one comparison covers both content and
        // absence.
        auto catIn = [](std::string_view repo, const std::string& commit, const std::string& p) {
            auto t = ostree::Cat(std::string(repo), commit, {p});
            return t ? *t : std::string("<missing>");
        };
        // Moved: files, the link, the file reached through "/bin", the package's control files.
        EXPECT_EQ(catIn(kSystemRepo, r->SysCommit, "/usr/bin/foo"), "foo binary\n");
        EXPECT_EQ(catIn(kSystemRepo, r->SysCommit, "/usr/share/foo/doc"), "doc\n");
        // The list names "/bin/inbin" and the data tree holds usr/bin/inbin: the path is followed
        // through the link "bin" and the file lands at its real place.
        EXPECT_EQ(catIn(kSystemRepo, r->SysCommit, "/usr/bin/inbin"), "via bin\n");
        EXPECT_EQ(catIn(kSystemRepo, r->SysCommit, "/" + info + "foo.md5sums"), "sums\n");
        // The first three characters, "/.\n", are enough to know foo's list by.
        EXPECT_EQ(catIn(kSystemRepo, r->SysCommit, "/" + info + "foo.list").substr(0, 3), "/.\n");
        // The new commit adds to the old system tree and does not replace it.
        EXPECT_EQ(catIn(kSystemRepo, r->SysCommit, "/usr/bin/tool"), "tool\n");
        // These stay for different reasons: "bar" and "foo.x" are not installed system packages,
        // foo.conf lies in /etc, and "hidden" is in an opaque directory. Each must be missing from
        // the system commit and still present in the data commit.
        for (const std::string& stays : std::vector<std::string>{"/" + info + "foo.x.md5sums", "/" + info + "foo.x.list", "/usr/bin/foox",
                                         "/usr/bin/bar", "/etc/foo.conf", "/usr/opaque/hidden"}) {
            SCOPED_TRACE(stays);
            EXPECT_EQ(catIn(kSystemRepo, r->SysCommit, stays), "<missing>");
            EXPECT_NE(catIn(kDataRepo, r->DataCommit, stays), "<missing>");
        }
        // Moved means gone from the data commit, not copied: a file left behind would go on hiding
        // the system's version.
        for (const std::string& moved : std::vector<std::string>{"/usr/bin/foo", "/usr/share/foo/doc", "/" + info + "foo.md5sums",
                                         "/" + info + "foo.list", "/" + info + "foo.postinst", "/usr/bin/inbin"}) {
            SCOPED_TRACE(moved);
            EXPECT_EQ(catIn(kDataRepo, r->DataCommit, moved), "<missing>");
        }
        auto link = ostree::Ls(std::string(kSystemRepo), r->SysCommit, "/usr/lib/foo-link");
        ASSERT_TRUE(link && link->size() == 1);
        // The link itself moves, as type 'l'; its target "foo-target" exists nowhere in the tree
        // and is not needed.
        EXPECT_EQ((*link)[0].TypeMode[0], 'l');
        // A directory of the list is made with the source's mode and stays in the data tree.
        auto dir = ostree::Ls(std::string(kSystemRepo), r->SysCommit, "/usr/share/foo");
        ASSERT_TRUE(dir);
        // The listing with "-d" shows the directory itself and not its content, which is what the
        // mode check needs.
        auto dirSelf = executil::getOutput(executil::Cmd{
            .path = "/usr/bin/ostree", .args = {"ls", "-d", "--repo=" + std::string(kSystemRepo), r->SysCommit, "/usr/share/foo"}});
        // The type letter is followed by five octal digits, so mode 0750 reads "d00750".
        EXPECT_TRUE(dirSelf && dirSelf->starts_with("d00750")) << (dirSelf ? *dirSelf : dirSelf.error().text());
        // A real lib64 directory only brings the warning checked above; its content stays in the
        // data tree.
        EXPECT_NE(catIn(kDataRepo, r->DataCommit, "/lib64/ld.so"), "<missing>");
        // The parent file names the new system commit with the suffix ".0", so the data commit is
        // tied to the tree that now holds its moved files.
        EXPECT_EQ(catIn(kDataRepo, r->DataCommit, "/" + std::string(deployid::kOstreeParentFile)), r->SysCommit + ".0\n");
        EXPECT_EQ(*ostree::GetCommitFromRef(std::string(kDataRepo), "test/branch"), r->DataCommit);

        // Both repositories are checked, because the migration takes files from one and commits to
        // the other.
        for (auto repo : {kDataRepo, kSystemRepo}) {
            auto f = testing::fsck(std::string(repo));
            EXPECT_TRUE(f) << f.error().text();
        }
        EXPECT_EQ(nstest::readFile("/tmp/host/secret"), "host file\n");
        // Neither spelling of the outside path made it into the commit: not the one through the
        // link, nor the one the "../" entry would resolve to.
        EXPECT_EQ(catIn(kSystemRepo, r->SysCommit, "/usr/lib/evil/secret"), "<missing>");
        EXPECT_EQ(catIn(kSystemRepo, r->SysCommit, "/tmp/host/secret"), "<missing>");
        // The system deployment the migration started from is unchanged.
        EXPECT_EQ(catIn(kSystemRepo, sys.commit, "/usr/bin/tool"), "tool\n");
        // The old system commit gained nothing, so a deployment made from it still has its own
        // content.
        EXPECT_EQ(catIn(kSystemRepo, sys.commit, "/usr/bin/foo"), "<missing>");
    });
}

}  // namespace
}  // namespace vt::admin
