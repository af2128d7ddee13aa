/*
 * Exercises the reorder of deployment IDs, the default switch, undeploy and the kernel checks
 * against a live installation built inside a private namespace. A typical test makes deployments
 * with kernel sets, boots one, writes and pins the status list, runs one operation and compares
 * list, refs, menu and kernel files afterwards. Refusals and failures are checked by taking a
 * ListState before the call and expecting an equal one after it. The order of setup matters: a
 * deployment must exist before its ID can go into a list, and damage to files comes after the
 * installation is complete.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "internal/filelock/filelock.h"
#include "internal/global/global.h"
#include "internal/subcmd/admin/engine/config.h"
#include "internal/subcmd/admin/engine/status.h"
#include "internal/subcmd/admin/lifecycle/default_entry.h"
#include "internal/subcmd/admin/lifecycle/kernels.h"
#include "internal/subcmd/admin/lifecycle/lifecycle_testing.h"
#include "internal/subcmd/admin/lifecycle/undeploy.h"
#include "pkg/base/timefmt.h"

namespace vt::admin {
namespace {

using testing::Deployment;
using testing::exists;
using testing::kernelDir;
using testing::LifecycleInstallation;
using testing::ListState;
using testing::LogCapture;
using testing::regularFiles;
using testing::StdoutCapture;

// A fatal assertion inside the body returns from the lambda alone, so the result of the namespace
// run is what carries a failure back to the test.
void inNamespace(const std::function<void()>& body) { EXPECT_EQ(nstest::runInPrivateNamespace(body), 0); }

// Skipping in SetUp keeps the test body from running at all, so without root no installation is
// attempted. The plain reorder test does not use this fixture and runs for any user.
class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    }
};

// The expected text comes from the program's own formatter, so the tests compare which IDs are
// listed and in which order, not the file format itself.
std::string listText(const std::vector<std::string>& ids, const std::string& expired = "") {
    return formatStatusList(ids, expired);
}

std::string readList() { return nstest::readFile(std::string(kStatusListFile)); }

// The refs deployment/<major>/... of the data repository, without the major.
std::map<std::string, std::string> pinned() {
    std::map<std::string, std::string> out;
    for (const auto& [ref, commit] : testing::LiveState::refs(kDataRepo)) {
        if (!ref.starts_with("deployment/")) continue;
        // The search starts behind the prefix of 11 characters: in "deployment/4/0" it finds the
        // slash at 12, and the remainder from 13 is "0".
        auto rest = ref.substr(ref.find('/', std::string("deployment/").size()) + 1);
        // Refs of two majors with the same remainder fall onto one key. An older generation
        // therefore shows up here through an index the new list lacks or through a differing
        // commit.
        out[rest] = commit;
    }
    return out;
}

// Reads the deployments without adding a booted one that the list does not name, so an index into
// the result is an index into the status list.
std::vector<DeployInfo> visible() {
    auto st = getAdminStatus(std::string(kPersistentRoot), AddHiddenBooted::No);
    if (!st) testing::die("read the status: " + st.error().text());
    return st->deploys;
}

// The marker file makes later menu generation fail. It has to be written after the setup and
// before the operation under test.
void failGenerator() { ASSERT_TRUE(nstest::writeFile(testing::kGeneratorFail, "generator broke\n")); }

// --- the reorder ---

TEST(ReorderDeployIDList, PutsTheChosenFirstAndKeepsOrDropsThePrevious) {
    // The last member of the wanted result is the previous default, which stays empty when the
    // index is refused.
    struct Case {
        std::vector<std::string> ids;
        int64_t index;
        RemovePrevious remove;
        std::string expired;
        ReorderedList want;
    };
    // With A, B, C, D, index 2, removal and expired E, C moves to the front, A drops out, B and D
    // keep their order and E returns at the end, giving C, B, D, E. Without removal the expired ID
    // is dropped instead, as in the second case. An empty list, an index equal to the length and a
    // negative index hand the input back unchanged, expired ID included.
    const Case cases[] = {
        {{"A", "B", "C"}, 2, RemovePrevious::No, "", {{"C", "A", "B"}, "", "A"}},
        {{"A", "B", "C"}, 1, RemovePrevious::No, "E", {{"B", "A", "C"}, "", "A"}},
        {{"C", "A"}, 1, RemovePrevious::Yes, "B", {{"A", "B"}, "", "C"}},
        {{"A", "B"}, 1, RemovePrevious::Yes, "", {{"B"}, "", "A"}},
        {{"A", "B", "C", "D"}, 2, RemovePrevious::Yes, "E", {{"C", "B", "D", "E"}, "", "A"}},
        {{}, 0, RemovePrevious::No, "E", {{}, "E", ""}},
        {{"A", "B"}, 2, RemovePrevious::Yes, "E", {{"A", "B"}, "E", ""}},
        {{"A", "B"}, -1, RemovePrevious::No, "E", {{"A", "B"}, "E", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "index " << c.index << " of " << c.ids.size());
        EXPECT_EQ(reorderDeployIDList(c.ids, c.index, c.remove, c.expired), c.want);
    }
}

// --- the default entry ---

TEST_F(Lifecycle, SetDefaultKeepsThePreviousSecondAndRefreshesIt) {
    inNamespace([] {
        LifecycleInstallation inst;
        Deployment a = inst.makeWithKernels('a'), b = inst.makeWithKernels('b'), c = inst.makeWithKernels('c'),
                   e = inst.makeWithKernels('e');
        inst.bootWithKernels(a);
        // Index 2 is c, the booted a is the current default, and e sits outside the visible list
        // as the expired one.
        inst.writeList({a.id, b.id, c.id}, e.id);
        inst.pin({a, b, c}, &e, 4);
        // Taken before the call and compared with "not less than", since the switch can finish
        // within the same second.
        int64_t before = Time::now().unix();
        StdoutCapture out;
        ASSERT_TRUE(setDefaultOSWithIdx(visible(), 2, RemovePrevious::No, e.id));
        EXPECT_EQ(out.text(), "Successfully set the OS at index 2 as the default OS.\n");
        // Moving c to the front of a, b, c gives c, a, b. The expired e is gone because the
        // previous default was kept.
        EXPECT_EQ(readList(), listText({c.id, a.id, b.id}));
        // The previous default's configuration is the one refreshed: a gets a new time and the
        // system version of the running root.
        auto cfg = deploycfg::Load(path::join(a.dir(), kConfigName));
        ASSERT_TRUE(cfg);
        EXPECT_GE(cfg->Time, before);
        EXPECT_EQ(cfg->SystemVersion, getSystemVersion("/"));
        // One generation of refs, naming the new list.
        EXPECT_EQ(pinned(), (std::map<std::string, std::string>{{"0", c.dataCommit}, {"1", a.dataCommit}, {"2", b.dataCommit}}));
        // The new default has to come before the previous one in the menu. If c were absent, find
        // would return npos, the largest value, and the comparison would fail as well.
        std::string menu = nstest::readFile(std::string(kGrubCfg));
        EXPECT_LT(menu.find(c.id), menu.find(a.id)) << menu;
        // The generator must have been pointed at the pending list, whose name carries a suffix,
        // because the live status.list still holds the old order at that moment.
        EXPECT_NE(nstest::readFile(testing::kGeneratorLog).find("ORVANE_IMMUTABLE_STATUS_LIST_FILE=/persistent/ostree/data/status.list-"),
                  std::string::npos);
        EXPECT_EQ(testing::names(std::string(kDataDir)).count("status.list-"), 0u);
    });
}

TEST_F(Lifecycle, SetDefaultIndexZeroAndOutOfRangeChangeNothing) {
    inNamespace([] {
        LifecycleInstallation inst;
        Deployment a = inst.makeWithKernels('a'), b = inst.makeWithKernels('b');
        inst.bootWithKernels(a);
        inst.writeList({a.id, b.id}, "");
        inst.pin({a, b}, nullptr, 3);
        ListState before = ListState::capture();
        {
            LogCapture log;
            // Index 0 is already the default, so the call succeeds with a log message and does no
            // work.
            EXPECT_TRUE(setDefaultOSWithIdx(visible(), 0, RemovePrevious::No, ""));
            EXPECT_TRUE(log.has("No need to set the first deployment as the default deployment"));
        }
        // Two entries allow indexes 0 and 1, so 2 is the first value beyond the end.
        auto r = setDefaultOSWithIdx(visible(), 2, RemovePrevious::No, "");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "index 2 out of range");
        EXPECT_EQ(ListState::capture(), before);
        // The absent generator log shows that both calls returned before a menu was generated, not
        // merely that the menu came out the same.
        EXPECT_FALSE(exists(testing::kGeneratorLog));

        // An ID is looked up in the admin status first, so an unknown one fails with its own
        // message and never reaches the index check.
        auto byID = setDefaultOS("f00d.0", RemovePrevious::No);
        ASSERT_FALSE(byID);
        EXPECT_EQ(byID.error().text(), "failed to find deploy f00d.0 in admin status");
    });
}

TEST_F(Lifecycle, SetDefaultWithAFailingGeneratorLeavesTheListAndRefs) {
    inNamespace([] {
        LifecycleInstallation inst;
        Deployment a = inst.makeWithKernels('a'), b = inst.makeWithKernels('b');
        inst.bootWithKernels(a);
        inst.writeList({a.id, b.id}, "");
        inst.pin({a, b}, nullptr, 3);
        failGenerator();
        ListState before = ListState::capture();
        // Had this succeeded, a would have left the list and b would stand alone. The failure
        // comes from the menu step, after the refs of a new major were created, so equal refs
        // afterwards mean those were taken back.
        auto r = setDefaultOS(b.id, RemovePrevious::Yes);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text().starts_with("failed to update grub: failed to run grub-mkconfig")) << r.error().text();
        EXPECT_EQ(ListState::capture(), before);
    });
}

// The collection takes the expired deployment's kernel directory and boot ref. When removing
// the previous default brings it back into the menu, its kernels come back from its checkout,
// and a later promotion of it boots them.
TEST_F(Lifecycle, ExpiredDeploymentBackInTheMenuBootsItsOwnKernels) {
    inNamespace([] {
        LifecycleInstallation inst;
        Deployment c = inst.makeWithKernels('c'), a = inst.makeWithKernels('a'), b = inst.makeWithKernels('b');
        inst.bootWithKernels(a);
        // c is the default, the booted a is second and b is the expired one. Promoting a with
        // removal drops c and brings b back, which gives a, b.
        inst.writeList({c.id, a.id}, b.id);
        inst.pin({c, a}, &b, 2);
        // Kernel directory, boot ref and then the pruned commit go, which leaves the checkout's
        // boot as the one place that still has b's kernels.
        ASSERT_TRUE(file::removeAll(kernelDir(b)));
        ASSERT_TRUE(ostree::DeleteRef(std::string(paths::kBootRepo), "boot/" + b.id));
        ASSERT_TRUE(ostree::PruneRefsOnly(std::string(paths::kBootRepo)));

        ASSERT_TRUE(setDefaultOS(a.id, RemovePrevious::Yes));
        EXPECT_EQ(readList(), listText({a.id, b.id}));
        // The kernel directory was rebuilt from the checkout, and the next check shows that the
        // boot ref was made anew along with it.
        EXPECT_EQ(regularFiles(kernelDir(b)), regularFiles(path::join(b.checkout(), "boot")));
        EXPECT_TRUE(ostree::RefExists(std::string(paths::kBootRepo), "boot/" + b.id));
        // Nothing written into the dropped default's configuration.
        EXPECT_EQ(deploycfg::Load(path::join(c.dir(), kConfigName))->Time, 0);
        std::string menu = nstest::readFile(std::string(kGrubCfg));
        EXPECT_NE(menu.find("/boot/immutable/" + b.id + "/vmlinuz-" + LifecycleInstallation::version(b)), std::string::npos)
            << menu;

        // The promotion copies its kernels into /boot.
        ASSERT_TRUE(ensureKernelDir(b.id));
        ASSERT_TRUE(syncKernelFromImmutableToBoot(b.id));
        // Equality of the whole directory also proves that the kernels of the booted a were
        // removed from /boot.
        EXPECT_EQ(regularFiles("/boot"), regularFiles(path::join(b.checkout(), "boot")));
    });
}

TEST_F(Lifecycle, ExpiredDeploymentWithoutAnyKernelsStaysOutOfTheMenu) {
    inNamespace([] {
        LifecycleInstallation inst;
        Deployment c = inst.makeWithKernels('c'), a = inst.makeWithKernels('a'), b = inst.makeWithKernels('b');
        inst.bootWithKernels(a);
        inst.writeList({c.id, a.id}, b.id);
        inst.pin({c, a}, &b, 2);
        ASSERT_TRUE(file::removeAll(kernelDir(b)));
        ASSERT_TRUE(ostree::DeleteRef(std::string(paths::kBootRepo), "boot/" + b.id));
        // With the kernel directory and the boot ref already gone, this takes the last source from
        // which b's kernels could be restored.
        ASSERT_TRUE(file::removeAll(path::join(b.checkout(), "boot")));
        ListState before = ListState::capture();
        // The restore is attempted before the list, refs or menu are touched, so b cannot enter
        // the menu without kernels and the old state stays whole.
        auto r = setDefaultOS(a.id, RemovePrevious::Yes);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "failed to restore kernels of deployment " + b.id + ": no kernel set found for deployment " + b.id);
        EXPECT_EQ(ListState::capture(), before);
    });
}

TEST_F(Lifecycle, KernelDirectoryComesBackFromItsBootRefFirst) {
    inNamespace([] {
        LifecycleInstallation inst;
        Deployment a = inst.makeWithKernels('a');
        // Captured before the directory is removed, since there is nothing left to compare with
        // afterwards.
        auto want = regularFiles(kernelDir(a));
        ASSERT_TRUE(file::removeAll(kernelDir(a)));
        // Without the checkout's copy the kernels can come from the boot ref alone.
        ASSERT_TRUE(file::removeAll(path::join(a.checkout(), "boot")));
        ASSERT_TRUE(ensureKernelDir(a.id));
        EXPECT_EQ(regularFiles(kernelDir(a)), want);
        // The sibling directory with this suffix must not remain next to the restored one.
        EXPECT_FALSE(exists(kernelDir(a) + "-checkout"));
    });
}

TEST_F(Lifecycle, DefaultDeployIDReadsTheRawList) {
    inNamespace([] {
        LifecycleInstallation inst;
        auto none = getDefaultDeployID();
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().text(), "no deployment found");
        // These IDs have no deployment behind them, so the answer must come from the list text
        // without a look at the disk. The expired ID is not a candidate.
        const std::string first = std::string(64, 'f') + ".0";
        inst.writeList({first, std::string(64, 'b') + ".1"}, std::string(64, 'c') + ".2");
        EXPECT_EQ(getDefaultDeployID().value_or(""), first);
    });
}

// --- undeploy ---

TEST_F(Lifecycle, UndeployRefusalsChangeNothing) {
    inNamespace([] {
        LifecycleInstallation inst;
        deploycfg::Config replacing;
        Deployment a = inst.makeWithKernels('a');
        // a has to be made first, because r's configuration names a's ID when r is written.
        replacing.Replace = a.id;
        Deployment r = inst.makeWithKernels('r', replacing), b = inst.makeWithKernels('b');
        inst.bootWithKernels(a);
        // r: a refresh result that replaces the booted a.
        inst.writeList({r.id, a.id, b.id}, "");
        inst.pin({r, a, b}, nullptr, 1);
        ListState before = ListState::capture();
        struct Case {
            std::string arg, want;
        };
        // The list is r, a, b, so index 1 and a's ID reach the same refusal, and index 0 is
        // refused because r replaces the booted a. "-1" parses as a number and is out of range,
        // whereas "abc" is neither a number nor a known ID.
        const Case cases[] = {
            {"1", "cannot undeploy the current deployment"},
            {a.id, "cannot undeploy the current deployment"},
            {"0", "cannot undeploy the replacement mainline deployment at index 0"},
            {"", "deployment ID or index cannot be empty"},
            {"abc", "invalid deployment ID or index \"abc\""},
            {"-1", "deployment index \"-1\" out of range"},
            {"7", "deployment index \"7\" out of range"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.arg);
            auto res = undeploy(c.arg);
            ASSERT_FALSE(res);
            EXPECT_EQ(res.error().text(), c.want);
        }
        EXPECT_EQ(ListState::capture(), before);

        // The booted deployment is now also the last visible one. The message shows that the check
        // for the current deployment comes before the one for the last entry.
        inst.writeList({a.id}, "");
        auto last = undeploy("0");
        ASSERT_FALSE(last);
        EXPECT_EQ(last.error().text(), "cannot undeploy the current deployment");
    });
}

TEST_F(Lifecycle, UndeployTheLastVisibleDeploymentIsRefused) {
    inNamespace([] {
        LifecycleInstallation inst;
        Deployment a = inst.makeWithKernels('a'), b = inst.makeWithKernels('b');
        inst.bootWithKernels(a);
        // Index 0 is b, which is not booted, so the check for the current deployment lets it pass
        // and the count of visible entries decides.
        inst.writeList({b.id}, "");  // the booted one is not listed
        auto r = undeploy("0");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "cannot undeploy the last visible deployment");
    });
}

TEST_F(Lifecycle, UndeployAMiddleEntryRewritesTheListAndCollects) {
    inNamespace([] {
        LifecycleInstallation inst;
        Deployment a = inst.makeWithKernels('a'), b = inst.makeWithKernels('b'), c = inst.makeWithKernels('c'),
                   e = inst.makeWithKernels('e');
        inst.bootWithKernels(a);
        inst.writeList({a.id, b.id, c.id}, e.id);
        inst.pin({a, b, c}, &e, 0);
        StdoutCapture out;
        // The argument is read as a number, so the leading zero disappears and the message names
        // index 1, which is b.
        ASSERT_TRUE(undeploy("01"));
        EXPECT_EQ(out.text(), "Undeploy index 1 successfully.\n");
        // The rewritten list has no expired entry, so e loses its place together with b and the
        // collection may take both.
        EXPECT_EQ(readList(), listText({a.id, c.id}));
        // The refs are numbered by position in the new list: c moves from 2 to 1 once b is gone.
        EXPECT_EQ(pinned(), (std::map<std::string, std::string>{{"0", a.dataCommit}, {"1", c.dataCommit}}));
        // The collection removed the undeployed and the dropped expired deployment.
        for (const auto& gone : {b, e}) {
            EXPECT_FALSE(exists(gone.dir())) << gone.id;
            EXPECT_FALSE(exists(kernelDir(gone))) << gone.id;
            EXPECT_FALSE(ostree::RefExists(std::string(paths::kBootRepo), "boot/" + gone.id)) << gone.id;
            EXPECT_FALSE(ostree::CommitExists(std::string(kDataRepo), gone.dataCommit)) << gone.id;
        }
        for (const auto& kept : {a, c}) EXPECT_TRUE(exists(kernelDir(kept))) << kept.id;
        EXPECT_EQ(testing::names(std::string(kDataDir)).size(), 3u);  // a, c, status.list
    });
}

TEST_F(Lifecycle, UndeployByIDAddressesTheListWithoutTheHiddenBootedEntry) {
    inNamespace([] {
        LifecycleInstallation inst;
        Deployment a = inst.makeWithKernels('a'), b = inst.makeWithKernels('b'), c = inst.makeWithKernels('c');
        inst.bootWithKernels(a);
        inst.writeList({b.id, c.id}, "");
        inst.pin({b, c}, nullptr, 0);
        StdoutCapture out;
        // The booted a is not in the list and does not shift the numbering, so index 0 means b.
        ASSERT_TRUE(undeploy("0"));
        EXPECT_EQ(out.text(), "Undeploy index 0 successfully.\n");
        EXPECT_EQ(readList(), listText({c.id}));
        EXPECT_TRUE(exists(a.dir()));  // booted, kept
        EXPECT_FALSE(exists(b.dir()));
        EXPECT_FALSE(undeploy(c.id));  // the last visible one
    });
}

TEST_F(Lifecycle, UndeployWithAFailingGeneratorLeavesEverything) {
    inNamespace([] {
        LifecycleInstallation inst;
        Deployment a = inst.makeWithKernels('a'), b = inst.makeWithKernels('b');
        inst.bootWithKernels(a);
        inst.writeList({a.id, b.id}, "");
        inst.pin({a, b}, nullptr, 2);
        failGenerator();
        ListState before = ListState::capture();
        // The menu step fails before the collection starts. The compared state includes the names
        // in the data and kernel directories, so it also shows that nothing of b was deleted.
        auto r = undeploy(b.id);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text().starts_with("failed to update grub: failed to run grub-mkconfig")) << r.error().text();
        EXPECT_EQ(ListState::capture(), before);
    });
}

// The next entry becomes the default that GRUB boots from /boot: /boot gets its kernels once
// the list is committed, and keeps the old ones when the commit fails.
TEST_F(Lifecycle, UndeployTheDefaultPutsTheNewDefaultsKernelsIntoBoot) {
    // Both outcomes run in a namespace and installation of their own, so the second run starts
    // without leftovers from the first.
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "failing generator" : "success");
        inNamespace([&] {
            LifecycleInstallation inst;
            Deployment b = inst.makeWithKernels('b'), a = inst.makeWithKernels('a'), c = inst.makeWithKernels('c');
            inst.bootLive(a);  // a rollback boot: /boot holds the default's kernels
            // The kernels of b are copied by hand because bootWithKernels would put those of the
            // booted a into /boot.
            for (const auto& [name, content] : regularFiles(kernelDir(b)))
                ASSERT_TRUE(nstest::writeFile(path::join("/boot", name), content));
            inst.writeList({b.id, a.id, c.id}, "");
            inst.pin({b, a, c}, nullptr, 0);
            if (failing) failGenerator();
            ListState before = ListState::capture();
            auto r = undeploy(b.id);
            // The marker for a pending /boot sync must be gone after success and failure alike.
            EXPECT_FALSE(exists(std::string(kBootSyncMarker)));
            if (failing) {
                ASSERT_FALSE(r);
                EXPECT_EQ(ListState::capture(), before);
                return;
            }
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(readList(), listText({a.id, c.id}));
            // Nothing but a's files may remain: b's kernels leave /boot when a becomes the
            // default.
            EXPECT_EQ(regularFiles("/boot"), regularFiles(kernelDir(a)));
            EXPECT_FALSE(exists(kernelDir(b)));
        });
    }
}

// --- kernel consistency ---

TEST_F(Lifecycle, CheckBootKernelFilesRestoresAnIncompleteBoot) {
    // A case damages /boot, says whether the store is expected to be copied back, and names the
    // warning to look for, where empty means that no missing file may be reported.
    struct Case {
        std::string name;
        std::function<void()> damage;
        bool restored;
        std::string warning;
    };
    // One missing System.map is reported and repaired, and an empty /boot is repaired silently. A
    // /boot without any initrd image is left exactly as it is.
    const Case cases[] = {
        {"missing System.map", [] { ASSERT_EQ(::unlink("/boot/System.map-9.9"), 0); }, true, "missing kernel file: System.map-9.9"},
        {"no kernel at all", [] { ASSERT_TRUE(file::removeAllFilesInDir("/boot")); }, true, ""},
        {"no initrd images", [] {
             for (const auto& [n, _] : regularFiles("/boot"))
                 if (n.starts_with("initrd.img-")) ASSERT_EQ(::unlink(path::join("/boot", n).c_str()), 0);
         }, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        inNamespace([&] {
            LifecycleInstallation inst;
            Deployment a = inst.makeWithKernels('a');
            inst.bootWithKernels(a);
            // Not in the store: 8.8 complete, 9.9 the one a case damages.
            testing::writeKernelSet("/boot", "8.8", "extra");
            testing::writeKernelSet("/boot", "9.9", "extra");
            c.damage();
            // Taken after the damage and before the check, as it serves both expectations:
            // unchanged, or the source of the leftovers of 9.9.
            auto damaged = regularFiles("/boot");
            LogCapture log;
            ASSERT_TRUE(checkBootKernelFiles());
            if (c.restored) {
                // The store's sets back, the complete version it lacks pruned; what is left of
                // an incomplete version is not a set and stays.
                auto want = regularFiles(kernelDir(a));
                // In the first case the 9.9 files other than System.map are added to the expected
                // set while 8.8 is not. With an emptied /boot the loop adds nothing and the
                // store's files alone are expected.
                for (const auto& [n, content] : damaged)
                    if (n.ends_with("-9.9")) want[n] = content;
                EXPECT_EQ(regularFiles("/boot"), want);
            } else {
                EXPECT_EQ(regularFiles("/boot"), damaged);
            }
            if (!c.warning.empty()) EXPECT_TRUE(log.has(c.warning)) << log.all();
            EXPECT_FALSE(log.hasPart("missing kernel file") && c.warning.empty()) << log.all();
        });
    }
}

TEST_F(Lifecycle, SyncKernelFromBootStoresBootAsTheDefault) {
    inNamespace([] {
        LifecycleInstallation inst;
        Deployment a = inst.makeWithKernels('a');
        inst.bootWithKernels(a);
        // No list has been written yet, and the booted a is the one deployment present, which
        // counts as having no deployment rather than as a damaged list.
        auto none = syncKernelFromBoot();
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error().text(), "no deployment found");
        Deployment b = inst.makeWithKernels('b');
        auto lost = syncKernelFromBoot();  // b is not listed: the list was lost
        ASSERT_FALSE(lost);
        EXPECT_NE(lost.error().text().find("damaged status list "), std::string::npos) << lost.error().text();
        // b comes first and is the default, so /boot is stored under b although a is the booted
        // deployment.
        inst.writeList({b.id, a.id}, "");
        testing::writeKernelSet("/boot", "7.0", "regenerated");
        ASSERT_TRUE(syncKernelFromBoot());
        auto stored = regularFiles(kernelDir(b));
        EXPECT_EQ(stored.count("initrd.img-7.0"), 1u);
        // The store mirrors the whole of /boot, so it holds a's kernel version next to the new 7.0
        // set, and b's own earlier set is gone.
        EXPECT_EQ(stored, regularFiles("/boot"));
        // A missing store restores nothing and succeeds.
        auto bootBefore = regularFiles("/boot");
        EXPECT_TRUE(syncKernelFromImmutableToBoot("f00d.0"));
        EXPECT_EQ(regularFiles("/boot"), bootBefore);
    });
}

// Two commits into the boot repository never run at once: a busy boot lock fails the commit,
// or is waited for when the run's settings ask for it.
TEST_F(Lifecycle, CommitUnderTheBootLockWaitsOrFails) {
    inNamespace([] {
        LifecycleInstallation inst;
        Deployment a = inst.makeWithKernels('a');
        testing::writeKernelSet("/boot", "7.0", "new");
        // The test takes the boot lock itself, so the commit meets a busy lock.
        auto held = filelock::LockFile(std::string(filelock::kBootLockFile), filelock::Wait::No, Duration::max(), {});
        ASSERT_TRUE(held);
        auto before = regularFiles(kernelDir(a));
        auto busy = commitAndCheckoutKernelWithLock("/boot", a.id);
        ASSERT_FALSE(busy);
        EXPECT_TRUE(busy.error().text().starts_with("failed to lock boot: ")) << busy.error().text();
        // The lock is taken before the kernel directory is touched, so a refused commit leaves it
        // as it was.
        EXPECT_EQ(regularFiles(kernelDir(a)), before);

        // From here on a busy boot lock is waited for instead of being returned as an error.
        global::runSettings().lockWait.boot = global::WaitLock::Yes;
        std::thread release([&] {
            // The delay keeps the lock held while the second commit starts, so that it really has
            // to wait.
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            (void)filelock::UnlockFile(*held);
        });
        auto waited = commitAndCheckoutKernelWithLock("/boot", a.id);
        // The join comes before the assertion, which returns on failure: destroying a thread that
        // is still joinable would terminate the process, and the thread also uses the lock by
        // reference.
        release.join();
        ASSERT_TRUE(waited) << waited.error().text();
        EXPECT_EQ(regularFiles(kernelDir(a)), regularFiles("/boot"));
    });
}

}  // namespace
}  // namespace vt::admin
