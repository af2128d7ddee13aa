// The initialisation of a data layer from a live system, on real bare repositories with real
// hard-linked deployments and a live tree made of real overlays, in a throwaway installation.
#include "internal/subcmd/admin/backup/init_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "internal/subcmd/admin/deploy/mods_testing.h"
#include "internal/subcmd/admin/deploy/sockets.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "pkg/deployid/deployid.h"
#include "pkg/file/file.h"

namespace vt::admin {
namespace {

namespace ot = overlay::testing;
using testing::Deploy;
using testing::Site;

// A macro and not a function because GTEST_SKIP returns from the function it stands in: it has to
// expand in the test body itself to end the test. The fixture mounts overlays and changes file
// owners, which need root.
#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

// Passed as `liveRoot`, so the copy takes usr, etc, opt and boot from below this directory and
// leaves those of the running system alone.
const std::string kLive = "/tmp/live";
// leftovers() also spells this path out when it searches the mount table, so the two have to
// change together.
const std::string kBase = "/persistent/ostree/data/";

// Each file's content repeats its name and ends in `tag`, so a test can tell which source a copy
// came from: version "6.1" with tag "booted" gives vmlinuz-6.1 holding "vmlinuz-6.1 booted".
std::vector<ot::Node> kernelSet(const std::string& dir, const std::string& version, const std::string& tag) {
    std::vector<ot::Node> out;
    for (const char* f : {"vmlinuz-", "initrd.img-", "config-", "System.map-"})
        out.push_back(ot::file(dir + f + version, f + version + " " + tag));
    return out;
}

// The entries are the targets of the changes Fixture makes: usr/bin/gone and etc/hostname are
// deleted, usr/bin/tool turns from a file into a directory, usr/lib/dirfile from a directory into
// a file. `opt` is a link here so that the copy meets a non-directory where it needs a directory.
std::vector<ot::Node> systemTree() {
    return {
        ot::file("usr/bin/tool", "tool\n", 0755),
        ot::file("usr/bin/gone", "gone\n", 0755),
        ot::file("usr/lib/sys.conf", "sys\n"),
        ot::file("usr/lib/dirfile/x", "x\n"),
        ot::file("etc/hostname", "sys\n"),
        ot::file("etc/keep", "keep\n"),
        ot::file("etc/hidden", "hidden by the data commit\n"),
        ot::dir("var/opt"),
        ot::link("opt", "var/opt"),
    };
}

// etc/.ostree-wh.hidden is a whiteout that hides the system tree's etc/hidden, and it must survive
// the conversion. boot/vmlinuz-5.0 exists in neither the live /boot nor the kernel store, so it
// shows whether the boot copy prunes.
std::vector<ot::Node> dataTree() {
    return {
        ot::file("usr/share/data/a", "a\n"),
        ot::file("usr/share/data/b", "b\n"),
        ot::file("usr/share/data/old", "old\n"),
        ot::file("etc/data.conf", "data\n"),
        ot::file("etc/.ostree-wh.hidden", ""),
        ot::file("boot/vmlinuz-5.0", "old kernel"),
    };
}

// A repository whose refs cannot be read gives an empty map, the same as one without refs.
std::map<std::string, std::string> refsOf(std::string_view repo) {
    auto r = ostree::GetRefsWithRevision(std::string(repo), "");
    return r ? *r : std::map<std::string, std::string>{};
}

// A directory that cannot be read gives an empty set, so a base directory that was never created
// counts as having no leftovers.
std::set<std::string> names(const std::string& dir) {
    std::set<std::string> out;
    auto entries = file::readDir(dir);
    if (!entries) return out;
    for (const auto& e : *entries) out.insert(e.name);
    return out;
}

// Every object file of a repository and its link count.
std::map<std::string, nlink_t> objectLinks(const std::string& repo) {
    std::map<std::string, nlink_t> out;
    (void)file::walk(path::join(repo, "objects"), [&](const std::string& p, const struct stat* st, const Error*) -> Result<file::WalkAction> {
        // `st` is checked for null before use, and only regular files are counted. The count
        // matters because a hard-linked checkout adds a name to an object: a checkout left behind
        // raises it, and a removed deployment file lowers it.
        if (st && S_ISREG(st->st_mode)) out[p] = st->st_nlink;
        return file::WalkAction::Continue;
    });
    return out;
}

// What is left of the initialisation's temporary trees: entries "tmp-*" of the base directory
// and mounts below it.
std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& name : names(kBase))
        if (name.starts_with("tmp-")) out.push_back(name);
    // The mount table is read as well as the directory, since a mount is a separate thing to leave
    // behind. The space before the path in the search ties the match to the start of the mount
    // point field.
    std::string mounts = nstest::readFile("/proc/self/mounts");
    if (mounts.find(" /persistent/ostree/data/tmp-") != std::string::npos) out.push_back("a mount: " + mounts);
    return out;
}

// A data deployment on a system deployment and a live system over them: its /usr and /etc are
// overlays of the deployment's trees with changes made through them, as a running system has.
struct Fixture {
    Site site;
    Deploy sys, data;
    // Link counts as they stand once the deployments exist, so the names the deployments
    // themselves hold are part of the baseline.
    std::map<std::string, nlink_t> dataLinks, sysLinks;
    std::map<std::string, std::string> dataRefs, sysRefs;

    // The order matters: the data deployment is built on the system deployment, the overlays need
    // both, the changes go through the mounted overlays, and the counts and refs are recorded last
    // so that nothing done here looks like an effect of the conversion.
    Fixture() {
        sys = site.systemDeployment(systemTree());
        data = site.dataDeployment(dataTree(), sys);
        // Only usr and etc are overlays; opt and boot are built as plain trees further down.
        for (const char* d : {"usr", "etc"}) {
            std::string target = path::join(kLive, d), upper = path::join("/tmp/live-upper", d),
                        work = path::join("/tmp/live-work", d);
            if (!nstest::makeDirs(target) || !nstest::makeDirs(upper) || !nstest::makeDirs(work)) testing::die("create the live tree");
            // The data checkout is listed before the system deployment, the same order
            // initDataLayerFrom uses for its own overlay, so that the data commit's files and
            // whiteouts win.
            if (!mount::MountOverlay({path::join(data.checkout(), d), path::join(sys.dir, d)}, upper, work, target))
                testing::die("mount the live tree");
        }
        std::string usr = path::join(kLive, "usr"), etc = path::join(kLive, "etc");
        for (const std::string& d : {usr + "/local", usr + "/etc", usr + "/opt", etc + "/grub.d"})
            if (!nstest::makeDirs(d)) testing::die("create " + d);
        // One change of each kind the fold has to carry: deletion, new content, directory to file,
        // file to directory, mode, owner, new file and new link. The files written to usr/etc and
        // usr/opt and the grub script are there because the copy must drop them. Writing through
        // the mounts puts the changes in the upper directories, so the hard-linked deployment
        // files, and with them the repository objects, stay as they were. The chain stops at the
        // first step that fails.
        bool ok = ::unlink((usr + "/bin/gone").c_str()) == 0 && nstest::writeFile(usr + "/lib/sys.conf", "changed\n") &&
                  file::removeAll(usr + "/lib/dirfile").has_value() &&
                  nstest::writeFile(usr + "/lib/dirfile", "now a file\n") &&
                  ::chmod((usr + "/share/data/a").c_str(), 0600) == 0 && ::lchown((usr + "/share/data/b").c_str(), 7, 8) == 0 &&
                  ::unlink((usr + "/share/data/old").c_str()) == 0 && nstest::writeFile(usr + "/local/new", "new\n") &&
                  nstest::writeFile(usr + "/etc/x", "usr etc\n") && nstest::writeFile(usr + "/opt/y", "usr opt\n") &&
                  ::unlink((etc + "/hostname").c_str()) == 0 && nstest::writeFile(etc + "/data.conf", "changed\n") &&
                  nstest::writeFile(etc + "/grub.d/15_ostree", "old menu script\n", 0755) &&
                  nstest::writeFile(etc + "/new.conf", "new\n") && ::symlink("sys.conf", (usr + "/lib/alias").c_str()) == 0 &&
                  ::unlink((usr + "/bin/tool").c_str()) == 0 && nstest::makeDirs(usr + "/bin/tool") &&
                  nstest::writeFile(usr + "/bin/tool/inner", "now a directory\n");
        if (!ok) testing::die("change the live tree");
        // The overlays' upper directories lie below /tmp, so that file system decides whether a
        // user attribute can be set. Where it cannot, the rest of the fixture still works without
        // it.
        if (ot::userXattrsSupported("/tmp") &&
            ::setxattr((usr + "/share/data/a").c_str(), "user.k", "v", 1, 0) != 0)
            testing::die("set an attribute");
        // Version 6.2 exists only in the store, while 6.1 also exists in the live /boot with
        // another tag. The first shows that missing kernels are added, the second that present
        // ones are not overwritten.
        std::vector<ot::Node> store = kernelSet("", "6.2", "store");
        for (auto& n : kernelSet("", "6.1", "store")) store.push_back(n);
        ot::build(usr + "/share/vantrel/boot", store);
        // The socket and the pipe are file types a commit cannot hold; the copy has to remove them
        // and record their paths.
        ot::build(path::join(kLive, "opt"), {ot::file("app/bin", "app\n", 0755), ot::sock("app/run.sock"), ot::fifo("app/pipe")});
        ot::build(path::join(kLive, "boot"), kernelSet("", "6.1", "booted"));
        dataLinks = objectLinks(std::string(kDataRepo));
        sysLinks = objectLinks(std::string(kSystemRepo));
        dataRefs = refsOf(kDataRepo);
        sysRefs = refsOf(kSystemRepo);
    }

    // Neither repository's objects changed, and no object lost or gained a name.
    void expectRepositoriesIntact() {
        for (auto repo : {kDataRepo, kSystemRepo}) {
            auto f = testing::fsck(std::string(repo));
            EXPECT_TRUE(f) << repo << ": " << f.error().text();
        }
        for (auto [repo, before] : {std::pair{kDataRepo, &dataLinks}, std::pair{kSystemRepo, &sysLinks}}) {
            auto after = objectLinks(std::string(repo));
            // Only objects known beforehand are compared, so the objects of a new commit are
            // allowed. An object that has vanished is inserted by `after[p]` with count 0 and
            // fails the comparison.
            for (const auto& [p, n] : *before) EXPECT_EQ(after[p], n) << p;
        }
    }
};

// Mounts the layers just long enough to take the snapshot, so the result stays usable after the
// mount is gone and `target` is free again.
std::map<std::string, std::string> view(const std::string& target, const std::vector<std::string>& layers) {
    ot::mountOverlay(target, layers);
    auto snap = ot::snapshot(target);
    ::umount2(target.c_str(), MNT_DETACH);
    return snap;
}

// The working directory, sampled from another thread while `body` runs.
std::vector<std::string> cwdWhile(const std::function<void()>& body) {
    std::atomic<bool> done{false};
    // Written by the sampler thread alone and read only after join(), so it needs no lock; `done`
    // is the one value both threads touch while running.
    std::vector<std::string> seen;
    std::thread sampler([&] {
        char buf[4096];
        std::string last;
        while (!done) {
            // The working directory belongs to the whole process, so this thread sees a change
            // made by `body`. readlink adds no terminating zero, hence the string is built from
            // the returned length.
            ssize_t n = ::readlink("/proc/self/cwd", buf, sizeof buf);
            std::string cwd(buf, n > 0 ? static_cast<size_t>(n) : 0);
            // Repeats in a row are dropped: staying in /tmp gives {"/tmp"}, while moving to /x and
            // back, if sampled, gives three entries.
            if (cwd != last) seen.push_back(last = cwd);
        }
    });
    body();
    done = true;
    sampler.join();
    return seen;
}

// Compares two views: the live tree before the call, less what the copy drops, and the new commit
// checked out over the system deployment.
TEST(InitDataLayer, CommitsWhatTheLiveSystemShowsOverTheSystemDeployment) {
    NEEDS_ROOT();
    // The empty ref must leave the refs of both repositories untouched; the named one must appear
    // in both.
    for (std::string ref : {"", "snapshot/init"}) {
        SCOPED_TRACE("ref " + ref);
        int status = nstest::runInPrivateNamespace([&] {
            (void)logger();
            Fixture fx;
            // Gives the process a known working directory, which the sampled list is compared with
            // below.
            ASSERT_EQ(::chdir("/tmp"), 0);
            // The live view, as the new commit must show it over the system deployment.
            std::map<std::string, std::string> expected;
            // Snapshot keys are relative to the directory taken, so they are prefixed to match a
            // view of the whole tree: "bin/tool" of usr becomes "usr/bin/tool", and "." becomes
            // "usr".
            for (const char* d : {"usr", "etc", "opt"})
                for (const auto& [k, v] : ot::snapshot(path::join(kLive, d))) expected[k == "." ? d : d + ("/" + k)] = v;
            // Each erase must hit exactly one entry, which proves the live tree really held what
            // the copy is expected to leave out.
            for (const char* gone : {"usr/etc", "usr/etc/x", "usr/opt", "usr/opt/y", "etc/grub.d/15_ostree", "opt/app/run.sock", "opt/app/pipe"})
                EXPECT_EQ(expected.erase(gone), 1u) << gone;

            Result<interfaces::OSVersionState> r;
            auto cwds = cwdWhile([&] { r = initDataLayerFrom(kLive, kBase, fx.data.commit, fx.sys.commit, ref); });
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(cwds, std::vector<std::string>{"/tmp"});
            EXPECT_EQ(r->SysCommit, fx.sys.commit);
            // An ostree commit checksum is a SHA-256 in hexadecimal, 64 characters.
            ASSERT_EQ(r->DataCommit.size(), 64u);
            EXPECT_EQ(*ostree::GetMetadataKey(std::string(kDataRepo), r->DataCommit, "orvane.format"), "1");
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
            fx.expectRepositoriesIntact();

            auto dataRefs = refsOf(kDataRepo), sysRefs = refsOf(kSystemRepo);
            if (ref.empty()) {
                EXPECT_EQ(dataRefs, fx.dataRefs);
                EXPECT_EQ(sysRefs, fx.sysRefs);
            } else {
                EXPECT_EQ(dataRefs[ref], r->DataCommit);
                EXPECT_EQ(sysRefs[ref], fx.sys.commit);
            }

            // Deletions of system files are whiteouts of the commit; the data commit's own
            // whiteout stays.
            auto ls = executil::getOutput(executil::Cmd{
                .path = "/usr/bin/ostree", .args = {"ls", "-R", "-X", "--repo=" + std::string(kDataRepo), r->DataCommit}});
            ASSERT_TRUE(ls) << ls.error().text();
            // The first two stand for files deleted in the live tree, the third comes from
            // dataTree().
            for (const char* wh : {"/usr/bin/.ostree-wh.gone", "/etc/.ostree-wh.hostname", "/etc/.ostree-wh.hidden"})
                EXPECT_NE(ls->find(wh), std::string::npos) << wh << "\n" << *ls;
            // Of the overlay's attributes only the opaque marker reaches the commit: on /opt, the
            // directory that took the place of the system tree's link.
            std::string listing = *ls;
            // 0x79 is the letter "y", the value overlayfs gives an opaque directory. Without the
            // marker, the system tree's entry at /opt would not be fully covered by the directory.
            EXPECT_NE(listing.find("{ [(b'trusted.overlay.opaque', [byte 0x79])] } /opt\n"), std::string::npos) << listing;
            // With the permitted marker cut out, a remaining "trusted.overlay" can only be another
            // overlay attribute that slipped into the commit.
            RE2::GlobalReplace(&listing, "b'trusted.overlay.opaque'", "");
            EXPECT_EQ(listing.find("trusted.overlay"), std::string::npos) << listing;
            EXPECT_EQ(ls->find("run.sock"), std::string::npos);

            // Checked out as a deployment, over the system deployment, it shows the live view.
            Deploy result{r->DataCommit, "", "/persistent/verify"};
            fx.site.checkoutData(result);
            auto shown = view("/tmp/view", {result.checkout(), fx.sys.dir});
            std::map<std::string, std::string> got;
            // Keeps just the three copied directories, as `expected` has no others. The slash in
            // the prefix keeps a sibling whose name merely begins with "usr" from matching.
            for (const auto& [k, v] : shown)
                for (const char* d : {"usr", "etc", "opt"})
                    if (k == d || k.starts_with(d + std::string("/"))) got[k] = v;
            std::string lostRel(kSocketLostRel);
            // The record of lost sockets is written by the copy and has no counterpart in the live
            // tree, so it must exist and is then taken out before the comparison.
            ASSERT_EQ(got.count(lostRel), 1u);
            got.erase(lostRel);
            EXPECT_EQ(got, expected);

            // The socket of /opt is recorded by its system path.
            std::string list = nstest::readFile(path::join(result.checkout(), kSocketLostRel));
            EXPECT_NE(list.find("\"/opt/app/run.sock\""), std::string::npos) << list;
            EXPECT_NE(list.find("\"/opt/app/pipe\""), std::string::npos) << list;

            // The store's kernels reach the live /boot without overwriting it; the commit holds
            // what /boot holds then, beside the data commit's own kernel.
            EXPECT_EQ(nstest::readFile(kLive + "/boot/vmlinuz-6.1"), "vmlinuz-6.1 booted");
            EXPECT_EQ(nstest::readFile(kLive + "/boot/vmlinuz-6.2"), "vmlinuz-6.2 store");
            // 5.0 stays because the copy into the commit does not prune; 6.2 is there because the
            // store is synchronised into the live /boot before that /boot is copied.
            EXPECT_EQ(names(path::join(result.checkout(), "boot")),
                      (std::set<std::string>{"System.map-6.1", "System.map-6.2", "config-6.1", "config-6.2", "initrd.img-6.1",
                                              "initrd.img-6.2", "vmlinuz-5.0", "vmlinuz-6.1", "vmlinuz-6.2"}));
            EXPECT_EQ(nstest::readFile(path::join(result.checkout(), "boot/vmlinuz-6.1")), "vmlinuz-6.1 booted");
        });
        EXPECT_EQ(status, 0);
    }
}

// The cases follow the order in which initDataLayerFrom reaches its steps, so each later one fails
// with more already made: checkout, mount, then commit. Each must end with the same clean-up.
TEST(InitDataLayer, AFailedStepLeavesNoMountTemporaryOrChangedObject) {
    NEEDS_ROOT();
    struct Case {
        const char* what;
        const char* message;
        // Changes the fixture and names the data commit, the system commit and the ref.
        std::function<void(Fixture&, std::string& dataCommit, std::string& sysCommit, std::string& ref)> setup;
    } cases[] = {
        {"a data commit missing from the repository", "failed to checkout extension: ",
         [](Fixture&, std::string& d, std::string&, std::string&) { d = std::string(64, 'a'); }},
        {"a data commit without an ostree-parent record", "failed to read ostree parent file: ",
         [](Fixture& fx, std::string& d, std::string&, std::string&) {
             // This commit is made directly and not as a deployment, so it holds no record of its
             // system deployment.
             d = fx.site.commit(std::string(kDataRepo), {ot::file("etc/a", "a\n")});
         }},
        {"an ostree-parent record that leaves the system deployments", "failed to read ostree parent file: ",
         [](Fixture& fx, std::string& d, std::string&, std::string&) {
             // The record can be read but is no deployment name. It has to be refused before it is
             // joined to the system deployment directory, where it would climb out.
             d = fx.site.commit(std::string(kDataRepo), {ot::file(std::string(deployid::kOstreeParentFile), "../../../../tmp\n")});
         }},
        {"a system deployment that does not exist", "failed to mount overlay: ",
         [](Fixture& fx, std::string& d, std::string&, std::string&) {
             // A well-formed name, 64 characters and ".0", passes the name check, so the failure
             // comes only when the missing directory is to be mounted.
             d = fx.site.commit(std::string(kDataRepo),
                                {ot::file(std::string(deployid::kOstreeParentFile), std::string(64, 'b') + ".0\n")});
         }},
        {"a live tree without /opt", "failed to run rsync: ",
         [](Fixture&, std::string&, std::string&, std::string&) {
             // usr and etc come earlier in the copy order, so this fails on the third directory,
             // with the overlay mounted and partly filled; the scope guard has to unmount it.
             ASSERT_TRUE(file::removeAll(kLive + "/opt"));
         }},
        {"a live /etc/grub.d/15_ostree that is a directory with content", "failed to remove grub.d/15_ostree: ",
         [](Fixture&, std::string&, std::string&, std::string&) {
             // The script is removed non-recursively, so a directory with a file in it makes that
             // step fail.
             ASSERT_TRUE(file::removeAll(kLive + "/etc/grub.d/15_ostree"));
             ASSERT_TRUE(nstest::makeDirs(kLive + "/etc/grub.d/15_ostree"));
             ASSERT_TRUE(nstest::writeFile(kLive + "/etc/grub.d/15_ostree/inner", "x"));
         }},
        {"a live /boot that is no directory", "failed to copy kernel to /boot: ",
         [](Fixture&, std::string&, std::string&, std::string&) {
             ASSERT_TRUE(file::removeAll(kLive + "/boot"));
             ASSERT_TRUE(nstest::writeFile(kLive + "/boot", "not a directory"));
         }},
        {"a ref the data repository refuses", "failed to commit directory ",
         [](Fixture&, std::string&, std::string&, std::string& ref) { ref = "bad ref"; }},
        {"a system repository that refuses the ref", "failed to create ref in sys repo: ",
         [](Fixture& fx, std::string&, std::string&, std::string& ref) {
             // "snapshot" cannot become a directory of refs there.
             ASSERT_TRUE(nstest::writeFile(std::string(kSystemRepo) + "/refs/heads/snapshot", fx.sys.commit + "\n"));
             // The data commit is made on its branch before the system ref is created, so this
             // case fails after the commit exists. The check on the repositories still holds,
             // since it looks at earlier objects only.
             ref = "snapshot/x";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int status = nstest::runInPrivateNamespace([&] {
            (void)logger();
            Fixture fx;
            // The defaults are those of a run that would succeed; setup() then spoils one thing,
            // after the fixture has recorded its link counts.
            std::string dataCommit = fx.data.commit, sysCommit = fx.sys.commit, ref;
            c.setup(fx, dataCommit, sysCommit, ref);
            auto r = initDataLayerFrom(kLive, kBase, dataCommit, sysCommit, ref);
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().text().find(c.message), std::string::npos) << r.error().text();
            EXPECT_EQ(leftovers(), std::vector<std::string>{});
            fx.expectRepositoriesIntact();
        });
        EXPECT_EQ(status, 0);
    }
}

// A link in the live tree is copied as a link and never followed by the steps that write or
// remove inside the overlay.
TEST(InitDataLayer, NeverWritesThroughALinkOfTheLiveTree) {
    NEEDS_ROOT();
    int status = nstest::runInPrivateNamespace([&] {
        (void)logger();
        Fixture fx;
        // The fixture's grub.d is a real directory and has to go before a link can take its name.
        ASSERT_TRUE(file::removeAll(kLive + "/etc/grub.d"));
        ASSERT_TRUE(nstest::makeDirs("/tmp/outside"));
        ASSERT_TRUE(nstest::writeFile("/tmp/outside/15_ostree", "outside\n"));
        ASSERT_EQ(::symlink("/tmp/outside", (kLive + "/etc/grub.d").c_str()), 0);
        auto r = initDataLayerFrom(kLive, kBase, fx.data.commit, fx.sys.commit, "");
        // The link is copied into the overlay as a link, and the removal below it must fail rather
        // than go through it to /tmp/outside/15_ostree.
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().text().find("failed to remove grub.d/15_ostree: "), std::string::npos) << r.error().text();
        // The file outside has the very name the removal looks for, so a followed link would have
        // deleted it.
        EXPECT_EQ(nstest::readFile("/tmp/outside/15_ostree"), "outside\n");
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vt::admin
