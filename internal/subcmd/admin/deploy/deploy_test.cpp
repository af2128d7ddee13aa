// Deploys of real commit sets into a throwaway installation: the trees, refs, configuration,
// kernels and list a deploy leaves, each deploy type and configuration factory, every failure
// taking the installation back to exactly what it was, and deploys killed half-way.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "internal/deploycfg/deploycfg.h"
#include "internal/execenv/execenv.h"
#include "internal/subcmd/admin/deploy/deploy_testing.h"
#include "internal/subcmd/admin/deploy/orchestration.h"
#include "internal/subcmd/admin/deploy/shared_opt.h"
#include "internal/subcmd/admin/deploy/sockets.h"
#include "internal/subcmd/admin/deploy/sysversion.h"
#include "internal/subcmd/admin/engine/marks.h"
#include "pkg/deployid/deployid.h"
#include "pkg/executil/executil.h"

// Configurations are written with designated initialisers that name only the keys that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vt::admin {
namespace {

using interfaces::OSVersionState;
using testing::DeployInstallation;
using testing::LiveState;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: it has to
// be in the test body itself to skip the test. Private namespaces, mounts and changes of owner
// need root.
#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

// Used where /opt is not the subject: with sharing off the new configuration has no /opt layer
// keys and no overlay directory is made, which keeps the expected state small.
const std::string kOptOff = "[global]\nopt-shared-across-deploys = false\n";

// The entries the stand-in writes for a list of IDs, and the entries of a menu it wrote (the
// first line names the list file it read).
std::string menuFor(const std::vector<std::string>& ids) {
    // Only the first entry boots from /boot itself, since /boot holds one kernel set; later
    // entries point into their own kernel directory. For IDs X and Y with kernel 6.1.0 the paths
    // are /boot/vmlinuz-6.1.0 and /boot/immutable/Y/vmlinuz-6.1.0.
    std::string m;
    bool first = true;
    for (const auto& id : ids) {
        std::string version;
        // The prefix is 8 characters long, so vmlinuz-6.1.0 gives 6.1.0. An ID without a kernel
        // directory leaves the version empty, and the comparison with the real menu then fails.
        for (const auto& n : testing::names(path::join(kBootImmutableDir, id)))
            if (n.starts_with("vmlinuz-")) version = n.substr(8);
        m += "menuentry 'Orvane (" + id + ")' --id '" + id + "' {\n  linux " +
             (first ? "/boot/vmlinuz-" + version : "/boot/immutable/" + id + "/vmlinuz-" + version) + "\n}\n";
        first = false;
    }
    return m;
}

// The first line is dropped because it names a temporary list file, whose name a test cannot know
// beforehand. A text without a newline is returned whole, so a broken menu still shows up in the
// failure message.
std::string entriesOf(const std::string& menu) {
    size_t nl = menu.find('\n');
    return nl == std::string::npos ? menu : menu.substr(nl + 1);
}

// The exact text of a list file with no further sections. Comparing it with the whole file also
// catches surplus lines, duplicates and a wrong order.
std::string listOf(const std::vector<std::string>& ids) {
    std::string s;
    for (const auto& id : ids) s += id + "\n";
    return s;
}

// A deployment ID is the data commit, a dot and an index: abc.0 gives abc. Without a dot, find
// returns npos and the whole text comes back.
std::string commitOf(const std::string& id) { return id.substr(0, id.find('.')); }

// The link count tells a private copy (1) from a file that shares its inode with a repository
// object (2 or more). A missing file counts 0, so a check for 1 also proves that the file is
// there. lstat keeps a symbolic link from being followed.
nlink_t links(const std::string& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_nlink;
}

// access follows links, so a dangling symbolic link counts as missing; checks on the entry itself
// use lstat instead.
bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

std::vector<std::string> withPrefix(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& n : testing::names(dir))
        if (n.starts_with(prefix)) out.push_back(n);
    return out;
}

// Holds after a successful deploy as well as after a failed one that was fully taken back. The
// prefixes are those of half-written trees, pending status lists and pending menus; a marker left
// behind would make the next clean-up treat /boot as unfinished.
void expectNoTemporaries() {
    EXPECT_TRUE(withPrefix(std::string(kDataDir), "tmp-").empty());
    EXPECT_TRUE(withPrefix(std::string(kDataDir), "status.list-").empty());
    EXPECT_TRUE(withPrefix("/sysroot/ostree", "tmp-").empty());
    EXPECT_TRUE(withPrefix("/boot/grub", "grub.cfg-").empty());
    EXPECT_TRUE(testing::names("/var/tmp").empty() || testing::names("/var/tmp") == std::set<std::string>{"immutable"});
    EXPECT_TRUE(testing::names(std::string(kIncrementBootDir)).empty());
    EXPECT_FALSE(exists(std::string(kBootSyncMarker)));
}

// An incremental layer's tree: etc, opt, usr and boot of a snapshot, below `root`.
void makeIncrementTree(const std::string& root, const std::string& kernel) {
    for (auto d : {"/etc", "/opt", "/usr/lib", "/boot"})
        if (!nstest::makeDirs(root + d)) testing::die("create the increment");
    if (!nstest::writeFile(root + "/etc/inc.conf", "inc etc\n") || !nstest::writeFile(root + "/opt/inc-opt", "inc opt\n") ||
        !nstest::writeFile(root + "/usr/lib/inc-usr", "inc usr\n"))
        testing::die("write the increment");
    // The tag becomes part of each file's content: vmlinuz-6.2.0 then reads "vmlinuz-6.2.0 inc",
    // which tells the increment's kernels from those of a commit set.
    testing::writeKernelSet(root + "/boot", kernel, "inc");
    // A socket of the snapshot's /etc, recorded by its system path.
    if (!saveLostSockets(root, kSocketLostIncrementRel,
                         {file::Attributes{.Name = "/etc/inc.sock", .Mode = file::kModeSocket | 0644}}))
        testing::die("record the increment's socket");
}

// An incremental layer commit of such a tree.
std::string incrementCommit(const std::string& kernel) {
    std::string root = "/tmp/increment";
    makeIncrementTree(root, kernel);
    auto c = ostree::Commit(std::string(kDataRepo), "", root);
    if (!c) testing::die("commit the increment");
    return *c;
}

// Such a tree as an export file's extraction leaves it (no commit), with a whiteout marker of
// a removed file and two names of one file. It lies below the data snapshot directory, as an
// extraction does.
const std::string kExtractedIncrement = "/persistent/ostree/snapshot/snapshot-extract-test/increment";
std::string incrementTree(const std::string& kernel) {
    makeIncrementTree(kExtractedIncrement, kernel);
    // The marker gets the unusual owner 5:6 so that the test can see the whiteout made from it
    // take over that owner instead of root's.
    if (!nstest::writeFile(kExtractedIncrement + "/usr/lib/.ostree-wh.gone", "") ||
        ::chown((kExtractedIncrement + "/usr/lib/.ostree-wh.gone").c_str(), 5, 6) != 0 ||
        ::link((kExtractedIncrement + "/usr/lib/inc-usr").c_str(), (kExtractedIncrement + "/usr/lib/inc-usr2").c_str()) != 0)
        testing::die("write the increment's whiteout and link");
    return kExtractedIncrement;
}

// The full picture of one plain deploy: the list, the menu, the configuration text, the link
// counts of the trees, the kernels and the refs. The other tests look at what differs from this.
TEST(Deploy, PushFrontLeavesTreesRefsConfigKernelsAndList) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        DeployInstallation inst({.config = kOptOff});
        OSVersionState set = inst.commitSet("b");
        set.SystemVersion = "12-testos";
        ::testing::internal::CaptureStdout();
        auto id = DeployOS(set, interfaces::DeployPushFront);
        std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(id) << id.error().text();
        // The first deployment of a commit takes index 0.
        EXPECT_EQ(*id, set.DataCommit + ".0");
        EXPECT_EQ(out, "Deploy successfully.\n");

        std::string dir = path::join(kDataDir, *id), checkout = path::join(dir, kCheckoutName);
        std::string sysID = set.SysCommit + ".0", sysDir = path::join(kSystemDeployDir, sysID);
        EXPECT_EQ(nstest::readFile(std::string(kStatusListFile)), listOf({*id, inst.booted.id}));
        EXPECT_EQ(entriesOf(nstest::readFile(std::string(kGrubCfg))), menuFor({*id, inst.booted.id}));
        // This file ties the data deployment to its system deployment.
        // getSystemVersionForDataDeploy reads it to find the lowest etc layer, and fails without
        // it.
        EXPECT_EQ(nstest::readFile(path::join(checkout, deployid::kOstreeParentFile)), sysID + "\n");

        auto cfg = deploycfg::Load(path::join(dir, kConfigName));
        ASSERT_TRUE(cfg);
        // The layer name and the time are made during the deploy, so they are checked for shape
        // only. The text check below puts the two loaded values back in and compares the whole
        // file, which fixes the order of the keys, the empty replace key and the absence of any
        // /opt layer keys.
        EXPECT_EQ(cfg->Upper.size(), 16u);
        EXPECT_GT(cfg->Time, 0);
        EXPECT_EQ(nstest::readFile(path::join(dir, kConfigName)),
                  "upper=" + cfg->Upper + "\nlower=default\nreplace=\ntime=" + std::to_string(cfg->Time) +
                      "\nsystem_version=12-testos\nopt_shared_across_deploys=false\n");

        // etc holds copies of its own, usr shares its files with the repository.
        EXPECT_EQ(nstest::readFile(path::join(checkout, "etc/data.conf")), "data b\n");
        EXPECT_EQ(links(path::join(checkout, "etc/data.conf")), 1u);
        EXPECT_EQ(links(path::join(sysDir, "etc/sys.conf")), 1u);
        // At least 2 and not exactly 2: other trees and names with the same content may share the
        // repository object.
        EXPECT_GE(links(path::join(checkout, "usr/share/app/file")), 2u);
        EXPECT_GE(links(path::join(sysDir, "usr/bin/tool")), 2u);
        EXPECT_TRUE(exists(path::join(checkout, "opt")));

        // The kernels: the new deployment's directory, and /boot holds its set alone.
        std::string kdir = path::join(kBootImmutableDir, *id);
        EXPECT_EQ(nstest::readFile(path::join(kdir, "vmlinuz-6.1.0")), "vmlinuz-6.1.0 b\n");
        // The map is compared as a whole, so the test also fails when a kernel of the booted
        // deployment (5.10.0) is left in /boot beside the new 6.1.0 set.
        std::map<std::string, std::string> boot;
        for (const char* f : testing::kKernelFiles) boot[std::string(f) + "6.1.0"] = std::string(f) + "6.1.0 b\n";
        EXPECT_EQ(testing::regularFiles("/boot"), boot);

        // Refs of one generation in both repositories.
        auto data = LiveState::refs(kDataRepo), sys = LiveState::refs(kSystemRepo);
        ASSERT_EQ(data.size(), 2u);
        // The generation in the ref names is not fixed by the test: it is cut from the first data
        // ref, so a ref ending in /0 yields the part before that slash. The lookups below then
        // demand the same prefix in both repositories. The last number is the place in the list, 0
        // for the new deployment.
        std::string major = data.begin()->first.substr(0, data.begin()->first.rfind('/'));
        // A lookup of a missing name inserts an empty commit, so a ref of another generation shows
        // up as a failed comparison and not as a crash.
        EXPECT_EQ(data[major + "/0"], set.DataCommit);
        EXPECT_EQ(data[major + "/1"], inst.booted.dataCommit);
        EXPECT_EQ(sys[major + "/0"], set.SysCommit);
        EXPECT_EQ(sys[major + "/1"], inst.booted.sysCommit);
        // Without an increment and without a shared /opt there is nothing to put into an overlay
        // directory, so none may appear.
        EXPECT_FALSE(exists(path::join(kOverlayDataDir, *id)));
        expectNoTemporaries();
    });
}

// Each type and factory, from the starting configurations they are chosen for.
TEST(Deploy, TypesAndFactories) {
    NEEDS_ROOT();
    // The IDs are known only once an installation exists and the deploy has run, so the table
    // holds these marks and `subst` puts the real IDs in afterwards.
    const std::string A = "<A>", N = "<N>";
    // One row: the starting state (global configuration, the booted deployment's configuration, an
    // optional increment), the deploy to run and the state expected after it. The name is more
    // than a label: checks below depend on its beginning and its end.
    struct Case {
        std::string name;
        std::string config;
        deploycfg::Config booted;
        std::function<Result<std::string>(const OSVersionState&)> run;
        enum class Increment { None, Commit, Tree } increment;
        std::vector<std::string> list;  // A and N stand for the booted and the new ID
        std::string optUpper, optLower;  // expected; A and N replaced
        bool shared;
        // Whether /boot changes to the new kernels. In the table only the legacy type leaves the
        // booted ones there.
        bool kernelsSynced;
        // Whether GRUB_DEFAULT=1 is written. GRUB counts menu entries from 0, so this picks the
        // second entry, which is where an insert-second deploy puts the new deployment.
        bool grubDefaults;
    };
    auto deployOS = [](interfaces::DeployType t) {
        return [t](const OSVersionState& s) { return DeployOS(s, t); };
    };
    // The OptLayers argument decides about sharing here: with an empty global configuration the No
    // row expects an unshared /opt and the Yes rows expect a shared one.
    auto rollback = [](interfaces::DeployType t, interfaces::OptLayers o) {
        return [t, o](const OSVersionState& s) { return DeployOSForSnapshotRollback(s, t, o); };
    };
    // The booted side of the "booted shares" rows. Its upper "default" means the deployment's own
    // directory, so the new configuration has to name the owner: "default:" and the booted ID. The
    // empty OptLower falls back to Lower, which gives "none".
    deploycfg::Config sharing{.Upper = "default", .Lower = "none", .OptUpper = "default", .OptLower = "", .OptSharedAcrossDeploys = true};
    // Both /opt keys are empty, so Upper and Lower stand in for them: the named layer
    // 1111222233334444 means the same in every deployment and is taken as it is, while "default"
    // becomes "default:" and the booted ID.
    deploycfg::Config layered{.Upper = "1111222233334444", .Lower = "default", .OptSharedAcrossDeploys = true};
    // An empty global configuration means /opt is shared for the DeployOS rows. The transition row
    // starts from a booted deployment that does not share yet: there are no layers to refer to, so
    // both keys stay empty and the booted /opt is copied into the new deployment's own upper
    // directory.
    std::vector<Case> cases = {
        {"push front, /opt not shared", kOptOff, {}, deployOS(interfaces::DeployPushFront), Case::Increment::None, {N, A}, "", "", false, true, false},
        {"push front, booted shares", "", sharing, deployOS(interfaces::DeployPushFront), Case::Increment::None, {N, A}, "default:" + A, "none", true, true, false},
        {"push front, layers qualified", "", layered, deployOS(interfaces::DeployPushFront), Case::Increment::None, {N, A}, "1111222233334444", "default:" + A, true, true, false},
        {"push front, transition", "", {}, deployOS(interfaces::DeployPushFront), Case::Increment::None, {N, A}, "", "", true, true, false},
        {"insert second, booted shares", "", sharing, deployOS(interfaces::DeployInsertSecond), Case::Increment::None, {A, N}, "default:" + A, "none", true, true, true},
        {"insert second, /opt not shared", kOptOff, sharing, deployOS(interfaces::DeployInsertSecond), Case::Increment::None, {A, N}, "", "", false, true, true},
        {"legacy push front", kOptOff, {}, deployOS(interfaces::DeployAppendLegacy), Case::Increment::None, {N, A}, "", "", false, false, false},
        {"snapshot rollback replace front", "", {}, rollback(interfaces::DeployReplaceFront, interfaces::OptLayers::No), Case::Increment::None, {N}, "", "", false, true, false},
        {"snapshot rollback delete others, opt-aware", "", {}, rollback(interfaces::DeployDeleteOthers, interfaces::OptLayers::Yes), Case::Increment::Commit, {N}, "", "", true, true, false},
        {"snapshot rollback from an extracted tree", "", {}, rollback(interfaces::DeployReplaceFront, interfaces::OptLayers::Yes), Case::Increment::Tree, {N}, "", "", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a namespace and an installation of its own, so no row sees the lists, refs
        // or mounts of an earlier one.
        int status = nstest::runInPrivateNamespace([&] {
            DeployInstallation inst({.config = c.config, .bootedConfig = c.booted});
            OSVersionState set = inst.commitSet("b");
            // The increment carries kernel 6.2.0 while the commit set has 6.1.0, so the version
            // found in /boot shows which of the two sources was used.
            if (c.increment == Case::Increment::Commit) set.DataIncrementCommit = incrementCommit("6.2.0");
            if (c.increment == Case::Increment::Tree) set.DataIncrementDir = incrementTree("6.2.0");
            auto id = c.run(set);
            ASSERT_TRUE(id) << id.error().text();
            auto subst = [&](std::string s) {
                for (auto [from, to] : {std::pair{A, inst.booted.id}, std::pair{N, *id}}) {
                    // Searches from the start again after each replacement. This ends because a
                    // deployment ID does not contain a mark. A row such as {A, N} thus becomes the
                    // booted ID followed by the new one.
                    for (size_t p; (p = s.find(from)) != std::string::npos;) s.replace(p, from.size(), to);
                }
                return s;
            };
            std::vector<std::string> list;
            for (const auto& e : c.list) list.push_back(subst(e));
            EXPECT_EQ(nstest::readFile(std::string(kStatusListFile)), listOf(list));
            auto cfg = deploycfg::Load(path::join(kDataDir, *id, kConfigName));
            ASSERT_TRUE(cfg);
            // Always the deployment's own default directory, even in the rows where the booted
            // deployment has "none": Lower is not inherited, only the /opt keys are derived from
            // the booted configuration.
            EXPECT_EQ(cfg->Lower, "default");
            EXPECT_EQ(cfg->OptUpper, subst(c.optUpper));
            EXPECT_EQ(cfg->OptLower, subst(c.optLower));
            EXPECT_EQ(cfg->OptSharedAcrossDeploys, c.shared);
            EXPECT_EQ(cfg->Replace, "");
            // An increment's kernels take precedence over those of the data commit.
            std::string version = c.increment != Case::Increment::None ? "6.2.0" : "6.1.0";
            EXPECT_EQ(exists("/boot/vmlinuz-" + version), c.kernelsSynced);
            // 5.10.0 is the booted deployment's kernel. It has to be gone after a sync and still
            // there without one, so a mix of both sets fails one of the two checks.
            EXPECT_EQ(exists("/boot/vmlinuz-5.10.0"), !c.kernelsSynced);
            EXPECT_EQ(nstest::readFile(std::string(kGrubDefaultSecondFile)), c.grubDefaults ? "GRUB_DEFAULT=1\n" : "");
            // Only the rollback rows are to leave the pending-clean mark. The test tells them by
            // their name, so a new rollback row has to begin with "snapshot" and another row must
            // not.
            EXPECT_EQ(needPendingClean(*id), c.name.starts_with("snapshot"));
            std::string own = path::join(kOverlayDataDir, *id);
            // Chosen by the end of the row's name; a renamed row would skip this check without a
            // failure.
            if (c.name.ends_with("transition")) {
                // The booted /opt (no /opt in its commit) with its upper layer applied.
                EXPECT_EQ(nstest::readFile(own + "/opt-upper/app.conf"), "booted opt\n");
            }
            if (c.increment != Case::Increment::None) {
                EXPECT_EQ(nstest::readFile(own + "/etc-upper/inc.conf"), "inc etc\n");
                EXPECT_EQ(links(own + "/etc-upper/inc.conf"), 1u);
                // The tree holds no socket, only a record of one under its system path
                // /etc/inc.sock. The deploy has to make the socket anew in the etc upper
                // directory.
                struct stat sock {};
                EXPECT_EQ(::lstat((own + "/etc-upper/inc.sock").c_str(), &sock), 0);
                EXPECT_TRUE(S_ISSOCK(sock.st_mode));
                // The live upper directories hold copies, never the repository's objects.
                EXPECT_EQ(links(own + "/usr-upper/lib/inc-usr"), 1u);
                // The commit's /opt moved below the increment's, the checkout's /opt emptied.
                EXPECT_EQ(nstest::readFile(own + "/opt-upper/app/bin"), "opt b\n");
                // Files of the commit (app/bin) and of the increment (inc-opt) have to meet in the
                // one upper directory; either alone would mean that one side replaced the other.
                EXPECT_EQ(nstest::readFile(own + "/opt-upper/inc-opt"), "inc opt\n");
                EXPECT_EQ(links(own + "/opt-upper/app/bin"), 1u);
                EXPECT_EQ(links(own + "/opt-upper/inc-opt"), 1u);
                EXPECT_TRUE(testing::names(path::join(kDataDir, *id, "checkout/opt")).empty());
                EXPECT_EQ(nstest::readFile(path::join(kBootImmutableDir, *id, "vmlinuz-6.2.0")), "vmlinuz-6.2.0 inc\n");
            }
            if (c.increment == Case::Increment::Tree) {
                // The tree is moved in as a checkout would make it: the marker an overlay
                // whiteout with its owner, each name a file of its own.
                struct stat wh {};
                // An overlay whiteout is a character device with device number 0. lstat is needed,
                // as the entry itself is what is checked.
                ASSERT_EQ(::lstat((own + "/usr-upper/lib/gone").c_str(), &wh), 0);
                EXPECT_TRUE(S_ISCHR(wh.st_mode) && wh.st_rdev == 0) << wh.st_mode;
                EXPECT_EQ(wh.st_uid, 5u);
                EXPECT_EQ(wh.st_gid, 6u);
                EXPECT_FALSE(exists(own + "/usr-upper/lib/.ostree-wh.gone"));
                // inc-usr and inc-usr2 were hard links to one inode in the extracted tree. The
                // content has to be there under both names, with a link count of 1.
                EXPECT_EQ(nstest::readFile(own + "/usr-upper/lib/inc-usr2"), "inc usr\n");
                EXPECT_EQ(links(own + "/usr-upper/lib/inc-usr2"), 1u);
                // etc, opt and usr were moved away; boot stays because the kernels are read from
                // it and committed to the boot repository, not moved.
                EXPECT_EQ(testing::names(kExtractedIncrement), (std::set<std::string>{"boot"}));
            }
            expectNoTemporaries();
        });
        EXPECT_EQ(status, 0);
    }
}

// A generator that writes the menu from the pending list and then covers the live list with a
// bind mount of its copy, so that the list cannot be renamed over: the menu is replaced, the
// list stays. Without a pending list it writes "repaired" and the live list, or fails.
const char* kListBlocker =
    "#!/bin/sh\n"
    "if [ -n \"$ORVANE_IMMUTABLE_STATUS_LIST_FILE\" ]; then\n"
    "  cat \"$ORVANE_IMMUTABLE_STATUS_LIST_FILE\" >\"$2\"\n"
    "  cp /persistent/ostree/data/status.list /tmp/list-copy\n"
    "  mount --bind /tmp/list-copy /persistent/ostree/data/status.list; exit 0\n"
    "fi\n"
    "[ -e /tmp/repair-fails ] && exit 3\n"
    "echo repaired >\"$2\"; cat /persistent/ostree/data/status.list >>\"$2\"\n";

// Every failure leaves the list, the menu, the refs, the kernels of /boot and the GRUB defaults
// file as they were, and nothing new but the boot repository's commit.
TEST(Deploy, FailureAtEachStepTakesEverythingBack) {
    NEEDS_ROOT();
    // One way to make a deploy fail. `inject` damages the installation or the version state
    // beforehand, `factory` steps in at the point where the configuration is built, and `error`
    // shows that the deploy failed at the intended step and not at an earlier one.
    struct Case {
        std::string name;
        interfaces::DeployType type;
        std::string grubDefaultsBefore;  // empty: no file
        // Runs once the installation, the commit set and the staged backup exist, but before the
        // state is captured: what it plants belongs to the state that has to be found again.
        std::function<void(DeployInstallation&, OSVersionState&)> inject;
        CfgFactory factory;
        std::string error;  // a part of the error text
    };
    std::vector<Case> cases = {
        {"invalid data commit", interfaces::DeployPushFront, "",
         [](DeployInstallation&, OSVersionState& s) { s.DataCommit.pop_back(); }, {}, "invalid data commit ID: "},
        {"invalid system commit", interfaces::DeployPushFront, "",
         [](DeployInstallation&, OSVersionState& s) { s.SysCommit += "a"; }, {}, "invalid system commit ID: "},
        {"missing initrd", interfaces::DeployPushFront, "",
         [](DeployInstallation&, OSVersionState& s) {
             // A commit whose kernel set lacks its initrd. The deploy gets past the commit ID
             // check and the checkout and fails when the kernels are committed.
             std::string d = "/tmp/noinitrd";
             nstest::makeDirs(d + "/boot");
             testing::writeKernelSet(d + "/boot", "6.3.0", "x");
             ::unlink((d + "/boot/initrd.img-6.3.0").c_str());
             // If the commit itself failed, the ID would be empty and the deploy would stop with
             // another error, which the check of the text then reports.
             s.DataCommit = ostree::Commit(std::string(kDataRepo), "", d).value_or("");
         }, {}, "failed to commit and checkout kernel: "},
        {"increment tree whose kernels are a link to a directory outside", interfaces::DeployPushFront, "",
         [](DeployInstallation&, OSVersionState& s) {
             s.DataIncrementDir = incrementTree("6.2.0");
             // The tree is complete before its boot directory is exchanged for a link to a
             // directory outside.
             if (!nstest::makeDirs("/tmp/outside-boot") || !file::removeAll(kExtractedIncrement + "/boot") ||
                 ::symlink("/tmp/outside-boot", (kExtractedIncrement + "/boot").c_str()) != 0)
                 testing::die("plant the link");
             // A full kernel set lies behind the link, so a deploy that followed it would find
             // usable kernels and not fail for lack of files.
             testing::writeKernelSet("/tmp/outside-boot", "6.9.0", "outside");
         }, {}, "failed to place increment tree for directory boot: failed to open " + kExtractedIncrement +
                    "/boot: open " + kExtractedIncrement + "/boot: is a symbolic link, refused"},
        {"generator fails", interfaces::DeployPushFront, "",
         [](DeployInstallation&, OSVersionState&) { nstest::writeFile(testing::kGeneratorFail, "broken\n"); }, {},
         "failed to update grub: failed to run grub-mkconfig: "},
        {"generator fails, insert second, no defaults file", interfaces::DeployInsertSecond, "",
         [](DeployInstallation&, OSVersionState&) { nstest::writeFile(testing::kGeneratorFail, "broken\n"); }, {},
         "failed to update grub: "},
        {"generator fails, insert second, defaults file", interfaces::DeployInsertSecond, "GRUB_DEFAULT=saved\n",
         [](DeployInstallation&, OSVersionState&) { nstest::writeFile(testing::kGeneratorFail, "broken\n"); }, {},
         "failed to update grub: "},
        {"system ref cannot be written", interfaces::DeployPushFront, "",
         [](DeployInstallation&, OSVersionState&) {
             // A plain file where the refs need a directory makes the writing of the system refs
             // fail. The comparison of both repositories afterwards shows that data refs written
             // by then are removed too.
             nstest::writeFile(std::string(kSystemRepo) + "/refs/heads/deployment", "not a directory\n");
         }, {}, "failed to create deploy refs: "},
        {"configuration cannot be written", interfaces::DeployPushFront, "", {},
         [](const std::string& id, const std::string& layer, int64_t t) -> Result<deploycfg::Config> {
             // Makes a directory at the place of the configuration file, so that writing the file
             // fails. It is done in the factory because the new ID is not known any earlier; by
             // then the trees are checked out.
             nstest::makeDirs(path::join(kDataDir, id, kConfigName, "x"));
             return deploycfg::Config{.Upper = layer, .Lower = "default", .Time = t};
         }, "failed to write deploy config: "},
        {"factory fails", interfaces::DeployPushFront, "", {},
         [](const std::string&, const std::string&, int64_t) -> Result<deploycfg::Config> { return errorf("no"); },
         "failed to build deploy config: no"},
    };
    // A kernel file that is a link, in each kind of kernel source: the extracted increment tree
    // (each of the four files), the increment commit's /boot and the data commit's /boot. Its
    // target outside is copied nowhere.
    auto plantLink = [](const std::string& p) {
        // Exchanges an existing kernel file for a link. The text behind it occurs nowhere else, so
        // the search at the end of each case can tell whether the content was copied.
        if (!nstest::writeFile("/tmp/outside-kernel", "outside kernel secret\n") || ::unlink(p.c_str()) != 0 ||
            ::symlink("/tmp/outside-kernel", p.c_str()) != 0)
            testing::die("plant the link");
    };
    for (const char* k : testing::kKernelFiles) {
        std::string name = std::string(k) + "6.2.0";
        // The lambda captures by copy: it runs in the loop further below, when this loop's `name`
        // is gone.
        cases.push_back({"increment tree whose " + name + " is a link to a file outside", interfaces::DeployPushFront, "",
                         [=](DeployInstallation&, OSVersionState& s) {
                             s.DataIncrementDir = incrementTree("6.2.0");
                             plantLink(kExtractedIncrement + "/boot/" + name);
                         },
                         {},
                         "failed to commit and checkout kernel: open " + kExtractedIncrement + "/boot/" + name +
                             ": is a symbolic link, refused"});
    }
    // The link is planted before the commit, so it is stored in the repository as a link and comes
    // out again at the checkout. Only the end of the path is checked, as the checkout's place is
    // not part of what the case fixes.
    cases.push_back({"increment commit whose vmlinuz is a link to a file outside", interfaces::DeployPushFront, "",
                     [=](DeployInstallation&, OSVersionState& s) {
                         makeIncrementTree("/tmp/increment", "6.2.0");
                         plantLink("/tmp/increment/boot/vmlinuz-6.2.0");
                         s.DataIncrementCommit = ostree::Commit(std::string(kDataRepo), "", "/tmp/increment").value_or("");
                     },
                     {},
                     "/vmlinuz-6.2.0: is a symbolic link, refused"});
    cases.push_back({"data commit whose config is a link to a file outside", interfaces::DeployPushFront, "",
                     [=](DeployInstallation&, OSVersionState& s) {
                         std::string d = "/tmp/linkeddata";
                         testing::writeKernelSet(d + "/boot", "6.3.0", "x");
                         plantLink(d + "/boot/config-6.3.0");
                         s.DataCommit = ostree::Commit(std::string(kDataRepo), "", d).value_or("");
                     },
                     {},
                     "/checkout/boot/config-6.3.0: is a symbolic link, refused"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = nstest::runInPrivateNamespace([&] {
            DeployInstallation inst({.config = kOptOff});
            // Mode 0640 differs from the usual 0644, so a file that was rewritten with default
            // permissions instead of being put back is noticed below.
            if (!c.grubDefaultsBefore.empty()) {
                nstest::makeDirs(std::string(kGrubDefaultDir));
                nstest::writeFile(std::string(kGrubDefaultSecondFile), c.grubDefaultsBefore, 0640);
            }
            OSVersionState set = inst.commitSet("b");
            // Every case hands over a staged backup of extra files. A failed deploy has to remove
            // it whether or not it was already moved to the overlay directory.
            nstest::makeDirs("/tmp/staging/var-upper/lib");
            nstest::writeFile("/tmp/staging/var-upper/lib/kept", "x\n");
            set.ExtraFilesBackupDir = "/tmp/staging";
            if (c.inject) c.inject(inst, set);
            // Captured as late as possible, so that the only difference to the state afterwards
            // can come from the deploy.
            LiveState before = LiveState::capture();
            // Calls deploy directly and not DeployOS, since only this takes a factory. An empty
            // factory leaves the choice to the deploy.
            auto id = deploy(DeployPlacement{c.type}, c.factory, ForceKernelSync::No, set);
            ASSERT_FALSE(id);
            EXPECT_NE(id.error().text().find(c.error), std::string::npos) << id.error().text();
            // The error of a failed undo step is appended to the first error. Its absence shows
            // that putting the kernels back worked or was not needed.
            EXPECT_EQ(id.error().text().find("sync kernels back"), std::string::npos) << id.error().text();
            LiveState after = LiveState::capture();
            EXPECT_EQ(after.list, before.list);
            EXPECT_EQ(after.grubCfg, before.grubCfg);
            EXPECT_EQ(after.grubDefaults, before.grubDefaults);
            // Existence is compared apart from the content, since a missing file and an empty one
            // are different states: a file that was not there before must be removed and not just
            // emptied.
            EXPECT_EQ(after.grubDefaultsExists, before.grubDefaultsExists);
            EXPECT_EQ(after.dataRefs, before.dataRefs);
            EXPECT_EQ(after.sysRefs, before.sysRefs);
            EXPECT_EQ(after.bootFiles, before.bootFiles);
            EXPECT_EQ(after.dataDir, before.dataDir);
            EXPECT_EQ(after.sysDeploy, before.sysDeploy);
            EXPECT_EQ(after.bootImmutable, before.bootImmutable);
            EXPECT_EQ(after.overlay, before.overlay);
            if (!c.grubDefaultsBefore.empty()) {
                struct stat st{};
                ASSERT_EQ(::stat(std::string(kGrubDefaultSecondFile).c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 0777, 0640u);
            }
            EXPECT_FALSE(exists("/tmp/staging")) << "the staged extra-file backup is removed";
            expectNoTemporaries();
            // The leading ! turns grep's "nothing found" into success. grep -r passes over links
            // it meets on its way, so a planted link does not count, only content that was copied.
            EXPECT_EQ(::system("! grep -rqsF 'outside kernel secret' /boot /persistent /sysroot /var/tmp"), 0)
                << "a file outside was copied in";
        });
        EXPECT_EQ(status, 0);
    }
}

// A full /boot: the copy of the kernels into /boot fails after the marker was written.
TEST(Deploy, FullBootTakesTheKernelsBack) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        DeployInstallation inst({.config = kOptOff});
        OSVersionState set = inst.commitSet("b");
        // Kernel files of 400 KiB: the boot repository and the kernel directory take one copy,
        // /boot has no room for a second.
        LiveState before = LiveState::capture();
        // /boot is rebuilt on a file system of limited size: its content goes to a second tmpfs,
        // the small one is mounted over /boot and the content is copied back. The state captured
        // before thus still holds for the files in /boot.
        ASSERT_TRUE(nstest::mountTmpfs("/tmp/bootcopy"));
        ASSERT_EQ(::system("cp -a /boot/. /tmp/bootcopy/"), 0);
        // Four kernel files of 400 KiB make 1600 KiB. After the repository and the kernel
        // directory took their one copy, at most 2200 - 1600 = 600 KiB are left, too little for
        // the second 1600 KiB that /boot itself needs.
        ASSERT_EQ(::mount("tmpfs", "/boot", "tmpfs", 0, "size=2200k,mode=0755"), 0);
        ASSERT_EQ(::system("cp -a /tmp/bootcopy/. /boot/"), 0);
        std::string big = "/tmp/big";
        nstest::makeDirs(big + "/boot");
        // Each file is filled with the first letter of its name. Files with the same content would
        // be one object in the repository and take up less room than the test counts on.
        for (const char* f : testing::kKernelFiles)
            nstest::writeFile(big + "/boot/" + f + "6.4.0", std::string(400 * 1024, f[0]));
        set.DataCommit = ostree::Commit(std::string(kDataRepo), "", big).value_or("");
        auto id = deploy(interfaces::DeployPushFront, {}, ForceKernelSync::No, set);
        ASSERT_FALSE(id);
        EXPECT_NE(id.error().text().find("failed to synchronize kernels to /boot: "), std::string::npos) << id.error().text();
        LiveState after = LiveState::capture();
        // Files that were copied before the space ran out have to be gone, and the booted kernels
        // back in place.
        EXPECT_EQ(after.bootFiles, before.bootFiles);
        EXPECT_EQ(after.list, before.list);
        EXPECT_EQ(after.bootImmutable, before.bootImmutable);
        EXPECT_FALSE(exists(std::string(kBootSyncMarker)));
    });
}

// Kernels that cannot be put back: the error says so, and the marker stays for the stale clean-up.
TEST(Deploy, KernelsThatCannotBePutBackAreReported) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        DeployInstallation inst({.config = kOptOff});
        OSVersionState set = inst.commitSet("b");
        // The kernel commit fills missing kernel directories of listed deployments, so the
        // booted one goes only once the kernels were copied, from the generator.
        inst.generator("#!/bin/sh\nrm -rf /boot/immutable/" + inst.booted.id + "\necho broken >&2\nexit 1\n");
        auto id = deploy(interfaces::DeployPushFront, {}, ForceKernelSync::No, set);
        ASSERT_FALSE(id);
        // The first failure stays at the front of the text and the failed undo follows after a
        // semicolon, so the cause is not hidden by its consequence.
        EXPECT_TRUE(id.error().text().starts_with("failed to update grub: ")) << id.error().text();
        EXPECT_NE(id.error().text().find("; failed to sync kernels back to /boot: kernel directory /boot/immutable/" +
                                         inst.booted.id + " does not exist"),
                  std::string::npos)
            << id.error().text();
        // With the marker still there, a later clean-up knows that /boot may not match the live
        // list.
        EXPECT_TRUE(exists(std::string(kBootSyncMarker)));
    });
}

// The list rename fails after the menu was replaced: the menu is regenerated from the live list
// before anything goes; when that fails too, the new deployment stays until the stale clean-up.
TEST(Deploy, MenuReplacedBeforeTheListIsRepairedFirst) {
    NEEDS_ROOT();
    for (bool repairFails : {false, true}) {
        SCOPED_TRACE(repairFails ? "repair fails" : "repaired");
        int status = nstest::runInPrivateNamespace([&] {
            DeployInstallation inst({.config = kOptOff});
            inst.generator(kListBlocker);
            OSVersionState set = inst.commitSet("b");
            // The generator looks for this file when it is run without a pending list, which is
            // the repair run; the run for the new menu succeeds in both rounds.
            if (repairFails) nstest::writeFile("/tmp/repair-fails", "");
            LiveState before = LiveState::capture();
            auto id = deploy(interfaces::DeployPushFront, {}, ForceKernelSync::No, set);
            // Uncovers the list before anything reads it again. The check also proves that the
            // generator got as far as its bind mount, without which the rename would not have
            // failed.
            ASSERT_EQ(::umount(std::string(kStatusListFile).c_str()), 0);
            ASSERT_FALSE(id);
            EXPECT_NE(id.error().text().find("failed to update grub: failed to rename temp status list file: "),
                      std::string::npos)
                << id.error().text();
            LiveState after = LiveState::capture();
            EXPECT_EQ(after.list, before.list);
            std::string newID = set.DataCommit + ".0";
            if (!repairFails) {
                // The word is written only by a run without a pending list, so the menu is shown
                // to come from the repair and not to be the old file left in place.
                EXPECT_EQ(after.grubCfg, "repaired\n" + before.list);
                EXPECT_EQ(after.dataRefs, before.dataRefs);
                EXPECT_EQ(after.bootFiles, before.bootFiles);
                EXPECT_EQ(after.dataDir, before.dataDir);
                EXPECT_EQ(after.bootImmutable, before.bootImmutable);
                // Leaves the lambda only; the second round with the failing repair goes on to the
                // checks below.
                return;
            }
            // The menu names the new deployment, which is kept whole.
            EXPECT_EQ(after.grubCfg, listOf({newID, inst.booted.id}));
            EXPECT_TRUE(exists(path::join(kDataDir, newID, kConfigName)));
            EXPECT_TRUE(exists(path::join(kBootImmutableDir, newID)));
            EXPECT_EQ(after.dataRefs.size(), 2u);
            EXPECT_TRUE(exists(std::string(kBootSyncMarker)));
            // The next changing command's clean-up regenerates the menu and puts the kernels back.
            ::unlink("/tmp/repair-fails");
            // The clean-up of execenv reaches the deploy code through this hook. It is taken out
            // again after the call so that later code in the process does not run it.
            installDeployStaleCleanupHook();
            execenv::CleanupDeployTempFiles(execenv::DryRun::No);
            execenv::setStaleCleanupHook(nullptr);
            LiveState cleaned = LiveState::capture();
            EXPECT_EQ(cleaned.grubCfg, "repaired\n" + before.list);
            EXPECT_EQ(cleaned.bootFiles, before.bootFiles);
            EXPECT_FALSE(exists(std::string(kBootSyncMarker)));
            // The pending list was kept with the new deployment; the clean-up has to remove it
            // too.
            EXPECT_TRUE(withPrefix(std::string(kDataDir), "status.list-").empty());
        });
        EXPECT_EQ(status, 0);
    }
}

// `ostree fsck` reads the objects of a repository and checks them against their checksums; an
// error means a missing or damaged object.
Result<void> fsck(std::string_view repo) {
    return executil::run(executil::Cmd{.path = "/usr/bin/ostree", .args = {"fsck", "--repo=" + std::string(repo)}});
}

// Deploys killed at points spread over their run: after the next changing command's clean-up
// the installation is in the old or the new state, and every repository is sound.
TEST(Deploy, KilledDeployLeavesOldOrNewState) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        DeployInstallation inst({.config = kOptOff});
        installDeployStaleCleanupHook();
        // One undisturbed deploy measures the run.
        OSVersionState first = inst.commitSet("first");
        // The time of one full deploy is the scale for the kill points of the runs below. Its
        // leftovers are cleaned up before the first of them.
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_TRUE(deploy(interfaces::DeployPushFront, {}, ForceKernelSync::No, first));
        auto total = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
        execenv::CleanupDeployTempFiles(execenv::DryRun::No);

        // The loop below counts from 0 to kRuns inclusive, so there are 11 runs: 10 with a kill
        // point taken from the measured time and one more.
        constexpr int kRuns = 10;
        int killed = 0, old = 0, fresh = 0;
        for (int i = 0; i <= kRuns; ++i) {
            SCOPED_TRACE(i);
            OSVersionState set = inst.commitSet("run" + std::to_string(i));
            // Odd runs and the last insert at the second place, which also rewrites the GRUB
            // defaults file.
            interfaces::DeployType type = i % 2 || i == kRuns ? interfaces::DeployInsertSecond : interfaces::DeployPushFront;
            // The last run is killed by the generator at the moment the menu is written.
            if (i == kRuns) {
                inst.generator("#!/bin/sh\nkill -9 $PPID\nsleep 5\n");
                nstest::writeFile(std::string(kGrubDefaultSecondFile), "GRUB_DEFAULT=saved\n");
            }
            // Captured anew for each run, because a deploy that got through changes what "old"
            // means for the next one.
            LiveState before = LiveState::capture();
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                auto r = deploy(type, {}, ForceKernelSync::No, set);
                // _exit skips the exit handlers and the flushing of the streams, which belong to
                // the parent's test run, so the child's output is flushed by hand.
                std::fflush(stdout);
                ::_exit(r ? 0 : 1);
            }
            // Spreads the kill points evenly and leaves out both ends: with a measured 1.1 s, run
            // 0 is killed after 0.1 s and run 9 after 1.0 s.
            if (i < kRuns) std::this_thread::sleep_for(total * (i + 1) / (kRuns + 1));
            ::kill(pid, SIGKILL);
            int st = 0;
            ::waitpid(pid, &st, 0);
            // A child that was done before the signal came exits normally and is not counted. Such
            // a run is still checked, as a deploy in the new state.
            killed += WIFSIGNALED(st);
            // Before the clean-up, which may have to regenerate the menu and needs the working
            // generator for it.
            if (i == kRuns) inst.generator(inst.grubMkconfig);

            execenv::CleanupDeployTempFiles(execenv::DryRun::No);
            LiveState after = LiveState::capture();
            std::string newID = set.DataCommit + ".0";
            auto list = deployid::ParseStatusList(after.list);
            ASSERT_TRUE(list);
            ASSERT_FALSE(list->deployIDs.empty());
            // The live list decides which state a run reached: with the new ID in it everything
            // else must be new as well, without it everything must be as before.
            if (std::find(list->deployIDs.begin(), list->deployIDs.end(), newID) != list->deployIDs.end()) {
                ++fresh;
                // Index 1 for an insert at the second place, 0 for a push to the front.
                EXPECT_EQ(list->deployIDs[type == interfaces::DeployInsertSecond ? 1 : 0], newID);
                EXPECT_TRUE(exists(path::join(kDataDir, newID, kConfigName)));
                EXPECT_EQ(nstest::readFile(path::join(kBootImmutableDir, newID, "vmlinuz-6.1.0")),
                          "vmlinuz-6.1.0 run" + std::to_string(i) + "\n");
                // Holds for an insert at the second place too: /boot takes the new deployment's
                // kernels although another deployment is still first in the list.
                EXPECT_EQ(after.bootFiles, testing::regularFiles(path::join(kBootImmutableDir, newID)));
                if (type == interfaces::DeployInsertSecond) {
                    EXPECT_EQ(after.grubDefaults, "GRUB_DEFAULT=1\n");
                }
            } else {
                ++old;
                EXPECT_EQ(after.list, before.list);
                // Untouched, or put back to the kernels of the live default.
                if (after.bootFiles != before.bootFiles) {
                    EXPECT_EQ(after.bootFiles, testing::regularFiles(path::join(kBootImmutableDir, list->deployIDs.front())));
                }
                EXPECT_EQ(after.grubDefaults, before.grubDefaults);
                EXPECT_EQ(after.grubDefaultsExists, before.grubDefaultsExists);
            }
            // The journal of the GRUB defaults file must be gone in both states: either the change
            // was kept or the old file was put back.
            EXPECT_FALSE(exists(std::string(kGrubDefaultJournal)));
            // The menu names the live list, and the live list's deployments are protected.
            EXPECT_EQ(entriesOf(after.grubCfg), menuFor(list->deployIDs));
            // Refs keep a commit's objects from being pruned. A listed deployment without a ref to
            // its commit could lose its files to a later clean-up of the repository.
            for (const auto& id : list->deployIDs) {
                bool refd = false;
                for (const auto& [name, commit] : after.dataRefs) refd |= commit == commitOf(id);
                EXPECT_TRUE(refd) << id;
            }
            EXPECT_TRUE(withPrefix(std::string(kDataDir), "tmp-").empty());
            EXPECT_TRUE(withPrefix(std::string(kDataDir), "status.list-").empty());
            EXPECT_TRUE(withPrefix("/sysroot/ostree", "tmp-").empty());
            EXPECT_TRUE(testing::names(std::string(kIncrementBootDir)).empty());
            EXPECT_FALSE(exists(std::string(kBootSyncMarker)));
            // No entry of /boot may begin with a dot, the sign of a file that was still being
            // written when the process died.
            for (const auto& n : testing::names("/boot")) EXPECT_FALSE(n.starts_with(".")) << n;
            for (auto repo : {kDataRepo, kSystemRepo, std::string_view(paths::kBootRepo)}) {
                auto r = fsck(repo);
                // The streamed text is evaluated only when the check fails, so error() is not
                // called on a good result.
                EXPECT_TRUE(r) << repo << ": " << r.error().text();
            }
        }
        // Guards the test itself: if every child got through before its signal, nothing of the
        // above would have been tested.
        EXPECT_GT(killed, 0);
        EXPECT_EQ(nstest::readFile(std::string(kGrubDefaultSecondFile)), "GRUB_DEFAULT=saved\n");
        // How many runs end in which state depends on the machine's timing, so the counts are
        // recorded and not checked.
        RecordProperty("old", old);
        RecordProperty("new", fresh);
        execenv::setStaleCleanupHook(nullptr);
    });
}

// The etc view of a deployment that is not booted, stacked four deep.
TEST(SystemVersion, OfADeploymentThroughItsStackedEtcLayers) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        DeployInstallation inst({.config = kOptOff});
        auto b = inst.deployment('b', {.Upper = "aaaabbbbccccdddd", .Lower = "1111222233334444"});
        // From the top of the stack to the bottom: the upper layer, the lower layer, the etc of
        // the data checkout and the etc of the system deployment.
        std::string layers[] = {path::join(kOverlayDataDir, "layer-aaaabbbbccccdddd/etc"),
                                path::join(kOverlayDataDir, "layer-1111222233334444/etc"), path::join(b.checkout(), "etc"),
                                path::join(kSystemDeployDir, b.sysID, "etc")};
        for (int i = 0; i < 4; ++i) {
            nstest::makeDirs(layers[i]);
            nstest::writeFile(layers[i] + "/os-release", "ID=layer" + std::to_string(i) + "\nVERSION_ID=" + std::to_string(i) + "\n");
        }
        // Each removal from the top shows the next layer down.
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            auto v = getSystemVersionForDataDeploy(b.id);
            ASSERT_TRUE(v) << v.error().text();
            // The version is VERSION_ID, a dash and ID, so layer 0 gives 0-layer0. With its file
            // gone the next call gives 1-layer1, and so on down to 3-layer3.
            EXPECT_EQ(*v, std::to_string(i) + "-layer" + std::to_string(i));
            ::unlink((layers[i] + "/os-release").c_str());
        }
        // The view is mounted for one call at a time; nothing may be left below the mount root, or
        // mounts would pile up with each query.
        EXPECT_TRUE(testing::names(std::string(kEtcMountRoot)).empty());

        // Links in a layer that came from outside, to files of the host: they are followed inside
        // the stacked view, which has no such files.
        nstest::writeFile("/run/host-os-release", "ID=hostleak\nVERSION_ID=666\n");
        nstest::writeFile("/run/host-lsb-release", "DISTRIB_ID=hostleak\nDISTRIB_RELEASE=666\n");
        // Two kinds of link in two layers: an absolute one, and below a relative one with more
        // steps up than the path is deep. The second one sits at lsb-release, so both release
        // files are covered.
        ASSERT_EQ(::symlink("/run/host-os-release", (layers[2] + "/os-release").c_str()), 0);
        ASSERT_EQ(::symlink("../../../../../../../../../../../../run/host-lsb-release", (layers[3] + "/lsb-release").c_str()), 0);
        auto linked = getSystemVersionForDataDeploy(b.id);
        ASSERT_TRUE(linked) << linked.error().text();
        // No release file that can be read means an empty version and not an error.
        EXPECT_EQ(*linked, "");
        ::unlink((layers[2] + "/os-release").c_str());
        ::unlink((layers[3] + "/lsb-release").c_str());

        // With "none" below: three layers at most.
        auto c = inst.deployment('c', {.Upper = "aaaabbbbccccdddd", .Lower = "none"});
        // "none" takes the lower layer out of the stack: the upper layer, the checkout's etc and
        // the system's etc remain.
        EXPECT_EQ(resolveEtcLowerDirs(c.id, c.sysID, {.Upper = "aaaabbbbccccdddd", .Lower = "none"}).size(), 3u);

        // A missing ostree-parent file, an ID without index.
        ASSERT_EQ(::unlink(path::join(c.checkout(), deployid::kOstreeParentFile).c_str()), 0);
        auto r = getSystemVersionForDataDeploy(c.id);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text().starts_with("failed to mount etc directory: failed to read system deploy ID for " + c.id + ": "))
            << r.error().text();
        // A bare commit without the dot and index is refused as an ID before anything is mounted.
        r = getSystemVersionForDataDeploy(c.dataCommit);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "failed to mount etc directory: invalid data deploy ID: " + c.dataCommit);
        EXPECT_TRUE(testing::names(std::string(kEtcMountRoot)).empty());

        // The version a type-1 deploy records for the deployment it pushes down.
        inst.writeList({b.id, inst.booted.id}, "");
        // The loop above removed every os-release of this stack, so the one written here in the
        // lowest layer is the one seen: 3-sys.
        nstest::writeFile(layers[3] + "/os-release", "ID=sys\nVERSION_ID=3\n");
        ASSERT_TRUE(updateMainlineSystemVersion(interfaces::DeployPushFront));
        EXPECT_EQ(deploycfg::Load(path::join(b.dir(), kConfigName))->SystemVersion, "3-sys");
        // Now the booted deployment is first in the list, and the version goes into its
        // configuration instead.
        inst.writeList({inst.booted.id}, "");
        ASSERT_TRUE(updateMainlineSystemVersion(interfaces::DeployPushFront));
        EXPECT_EQ(deploycfg::Load(path::join(inst.booted.dir(), kConfigName))->SystemVersion, "77-testos");
        // Beside other deployments an empty list is a damaged one: no version is written.
        inst.writeList({}, "");
        auto lost = updateMainlineSystemVersion(interfaces::DeployPushFront);
        ASSERT_FALSE(lost);
        EXPECT_TRUE(lost.error().text().starts_with("failed to read admin status list: damaged status list ")) << lost.error().text();
    });
}

TEST(SharedOpt, FollowersTakeTheNewMainlinesOptLayers) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        DeployInstallation inst({.config = kOptOff});
        // The new mainline. Its OptLower is empty and falls back to Lower, so both keys are
        // expected in the followers as "default:" and this ID.
        auto m = inst.deployment('m', {.Upper = "aaaabbbbccccdddd", .Lower = "default", .OptUpper = "default", .OptSharedAcrossDeploys = true});
        auto f = inst.deployment('f', {.Upper = "000000000000000f", .Lower = "none", .OptSharedAcrossDeploys = true});
        // Already has the values it would be given, which is the case in which its configuration
        // must keep its exact text.
        auto same = inst.deployment('s', {.Upper = "000000000000000e", .OptUpper = "default:" + m.id, .OptLower = "default:" + m.id, .OptSharedAcrossDeploys = true});
        auto alone = inst.deployment('n', {.Upper = "000000000000000d", .OptSharedAcrossDeploys = false});
        auto expired = inst.deployment('e', {.Upper = "000000000000000c", .OptSharedAcrossDeploys = true});
        // The second argument lists the expired deployment. It takes part like the listed ones,
        // since it shares /opt as well.
        inst.writeList({m.id, f.id, same.id, alone.id}, expired.id);
        std::string sameBefore = nstest::readFile(path::join(same.dir(), kConfigName));
        ASSERT_TRUE(updateSharedOptRefsForNewMainline(m.id));
        // The follower's own Lower is "none", yet its OptLower becomes the mainline's: the /opt
        // layers come from the new mainline and not from the deployment's own keys.
        for (const auto& d : {f, expired}) {
            auto cfg = deploycfg::Load(path::join(d.dir(), kConfigName));
            EXPECT_EQ(cfg->OptUpper, "default:" + m.id);
            EXPECT_EQ(cfg->OptLower, "default:" + m.id);
        }
        EXPECT_EQ(nstest::readFile(path::join(same.dir(), kConfigName)), sameBefore);
        // With sharing off a deployment keeps its own /opt, so the keys stay empty although it is
        // in the list.
        EXPECT_EQ(deploycfg::Load(path::join(alone.dir(), kConfigName))->OptUpper, "");

        auto r = updateSharedOptRefsForNewMainlineIn(std::string(kDataDir), std::string(kDataDir), m.id);  // a directory
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text().starts_with("failed to read status list: ")) << r.error().text();
    });
}

TEST(SharedOpt, NextBootEntryRunsGrubReboot) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        DeployInstallation inst({.config = kOptOff});
        ASSERT_TRUE(setNextBootEntry("0"));
        EXPECT_EQ(nstest::readFile("/var/log/standins/grub-reboot.log"), "0\n");
        nstest::writeFile("/var/log/standins/grub-reboot.fail", "no\n");
        auto r = setNextBootEntry("1");
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text().starts_with("failed to run grub-reboot 1: command { /usr/sbin/grub-reboot 1 } failed"))
            << r.error().text();
        EXPECT_FALSE(setNextBootEntry("--help"));
    });
}

}  // namespace
}  // namespace vt::admin
