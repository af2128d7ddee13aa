// Rollbacks and promotions in a throwaway installation with real repositories: the answers of
// canRollback for each situation, the full and the simplified rollback, promotion by index and
// by ID, the hooks, and /boot after a failure or a crash once another deployment's kernels
// were copied into it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/execenv/execenv.h"
#include "internal/subcmd/admin/deploy/deploy_testing.h"
#include "internal/subcmd/admin/deploy/orchestration.h"
#include "internal/subcmd/admin/engine/marks.h"
#include "internal/subcmd/admin/lifecycle/manager.h"
#include "internal/subcmd/admin/lifecycle/rollback.h"
#include "pkg/file/file.h"
#include "pkg/paths/paths.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vt::admin {
namespace {

using interfaces::CanRollbackResult;
using testing::Deployment;
using testing::DeployInstallation;

// GTEST_SKIP returns from the function it stands in, so this has to be used directly in the test
// body and not inside a helper.
#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

// access follows links, so a dangling link counts as absent.
bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// Builds the status list text to compare with: the default first, one ID per line, the expired
// entry last. IDs a and b with c expired give "a\nb\nexpired:c\n".
std::string listOf(const std::vector<std::string>& ids, const std::string& expired = "") {
    std::string s;
    for (const auto& id : ids) s += id + "\n";
    if (!expired.empty()) s += "expired:" + expired + "\n";
    return s;
}

// Without a name this is the deployment's overlay directory, otherwise a path inside it.
std::string overlay(const std::string& id, const std::string& name = "") {
    return name.empty() ? path::join(kOverlayDataDir, id) : path::join(kOverlayDataDir, id, name);
}

const std::string kHookDir(kRollbackHookDir);

// The booted deployment a (kernel 5.10.0) and two more, b (6.1.0) and c (6.2.0), each with its
// kernel directory and a configured time; /boot holds the kernels of the list's default.
struct Site {
    DeployInstallation inst;
    Deployment a, b, c;

    // Each deployment has its own time, so a result with 1700000001 shows that the booted one was
    // read and not its neighbours.
    explicit Site(const std::string& config = "") : inst({.config = config, .bootedConfig = {.Time = 1700000001}}) {
        a = inst.booted;
        b = inst.deployment('b', {.Upper = "default", .Lower = "none", .Time = 1700000002});
        c = inst.deployment('c', {.Upper = "default", .Lower = "none", .Time = 1700000003});
        // The versions and the tags differ between deployments, so a comparison of /boot with one
        // set cannot succeed by accident with another.
        testing::writeKernelSet(path::join(kBootImmutableDir, b.id), "6.1.0", "b");
        testing::writeKernelSet(path::join(kBootImmutableDir, c.id), "6.2.0", "c");
        if (!nstest::makeDirs(overlay(b.id)) || !nstest::makeDirs(overlay(c.id)) || !nstest::makeDirs(kHookDir) ||
            !nstest::makeDirs(std::string(kGrubDefaultDir)))
            testing::die("create the overlay directories");
        // These three keys are where the expected name "Orvane V25 Pro" comes from.
        if (!nstest::writeFile("/etc/os-version", "[Version]\nSystemName=Orvane\nMajorVersion=25\nEditionName=Pro\n"))
            testing::die("write os-version");
    }

    // The live list, the list as it was at boot, and /boot set to the live default's kernels.
    void lists(const std::vector<Deployment>& live, const std::vector<Deployment>& atBoot, const std::string& expired = "") {
        // live must not be empty, as its first entry decides what /boot holds. The two lists
        // separate the situations while a is running: b, a in both is a rollback boot, whereas b,
        // a now and a, b at boot means that the default changed after the start.
        std::vector<std::string> ids, bootIds;
        for (const auto& d : live) ids.push_back(d.id);
        for (const auto& d : atBoot) bootIds.push_back(d.id);
        inst.writeList(ids, expired);
        if (!nstest::writeFile(std::string(paths::kBootedStatusListFile), listOf(bootIds))) testing::die("write the boot list");
        bootKernelsOf(live.front());
    }

    static void bootKernelsOf(const Deployment& d) {
        // The old files go first, because the tests compare the whole directory and a file of
        // another version would remain beside the new ones.
        for (const auto& [name, _] : testing::regularFiles("/boot")) ::unlink(path::join("/boot", name).c_str());
        for (const auto& [name, text] : kernelsOf(d))
            if (!nstest::writeFile(path::join("/boot", name), text)) testing::die("write /boot");
    }
    // Maps each file name to its content, so equality covers both.
    static std::map<std::string, std::string> kernelsOf(const Deployment& d) {
        return testing::regularFiles(path::join(kBootImmutableDir, d.id));
    }
    static std::map<std::string, std::string> bootKernels() {
        auto files = testing::regularFiles("/boot");
        // The lock file is no kernel and would break the comparison with kernelsOf.
        files.erase("lock");
        return files;
    }
    // A hook that appends its name to /tmp/hooks.
    static void hook(const std::string& name, const std::string& body = "") {
        // The name is logged before the body runs, so a hook that fails in its body still leaves
        // its trace. The extra output line goes to standard output.
        if (!nstest::writeFile(path::join(kHookDir, name),
                               "#!/bin/sh\necho " + name + " >>/tmp/hooks\necho output of " + name + "\n" + body, 0755))
            testing::die("write a hook");
    }
    // Gives an empty string when no hook has run, which the tests rely on.
    static std::string hooksRun() { return nstest::readFile("/tmp/hooks"); }
};

// Empty when no one-time boot entry was set, "0\n" after one call with entry 0.
std::string grubRebootLog() { return nstest::readFile("/var/log/standins/grub-reboot.log"); }

TEST(CanRollback, AnswersEachSituation) {
    NEEDS_ROOT();
    struct Case {
        const char* name;
        const char* config;
        bool bootedIsDefault, mark, rollbackBoot, upgradeFailed;
        // The values stand in the order CanRollback, Time, Name, Auto, Reboot, Simplified. The
        // first case thus expects an automatic, simplified rollback without a reboot.
        CanRollbackResult want;
    };
    const CanRollbackResult none{};
    const Case cases[] = {
        {"default with the mark", "", true, true, false, false, {true, 1700000001, "Orvane V25 Pro", true, false, true}},
        {"default without the mark", "", true, false, false, false, none},
        {"not the default, not a rollback boot", "", false, false, false, false, none},
        {"rollback boot", "", false, false, true, false, {true, 1700000001, "Orvane V25 Pro", false, true, false}},
        {"rollback boot, default failed", "", false, false, true, true,
         {true, 1700000001, "Orvane V25 Pro", true, true, false}},
        {"rollback boot, default failed, automatic rollback off", "[global]\nauto-rollback-on-failure = false\n", false,
         false, true, true, {true, 1700000001, "Orvane V25 Pro", false, true, false}},
        // The mark counts only on the default.
        {"rollback boot with the mark", "", false, true, true, false,
         {true, 1700000001, "Orvane V25 Pro", false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own installation, so marks and lists of one case cannot influence the
        // next. The status is checked afterwards for each case.
        int status = nstest::runInPrivateNamespace([&] {
            Site s(c.config);
            if (c.bootedIsDefault) {
                s.lists({s.a, s.b}, {s.a, s.b});
            } else {
                // a is running and b is the default in both variants. What differs is the list at
                // boot: b already first means that a was started as a rollback, a first means that
                // b was added since.
                s.lists({s.b, s.a}, c.rollbackBoot ? std::vector<Deployment>{s.b, s.a} : std::vector<Deployment>{s.a, s.b});
            }
            // The mark is put on a, the booted deployment, also in the case where b is the default
            // and the mark must be ignored.
            if (c.mark) ASSERT_TRUE(nstest::writeFile(overlay(s.a.id, std::string(kSnapshotRollbackFlag)), ""));
            // The failure belongs to b, which is the default in the cases that set it.
            if (c.upgradeFailed) ASSERT_TRUE(createUpgradeFailedMarkFile(s.b.id));
            auto r = NewManager().CanRollback();
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, c.want);
        });
        EXPECT_EQ(status, 0);
    }
}

TEST(CanRollback, WithoutTheReleaseFileTheNameIsUnknown) {
    NEEDS_ROOT();
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
                  Site s;
                  // A rollback boot is needed here, since canRollback returns before it looks for
                  // the name when there is nothing to complete.
                  s.lists({s.b, s.a}, {s.b, s.a});
                  ::unlink("/etc/os-version");
                  auto r = canRollback();
                  ASSERT_TRUE(r) << r.error().text();
                  EXPECT_EQ(r->Name, "(Unknown)");
                  // An empty list beside other deployments is a damaged one.
                  auto empty = (s.inst.writeList({}, ""), canRollback());
                  // A damaged list has to surface as an error and not as the answer "cannot roll
                  // back".
                  ASSERT_FALSE(empty);
                  EXPECT_NE(empty.error().text().find("damaged status list /persistent/ostree/data/status.list: it names no deployment"),
                            std::string::npos)
                      << empty.error().text();
              }),
              0);
}

TEST(Rollback, NothingToCompleteChangesNothing) {
    NEEDS_ROOT();
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
                  Site s;
                  // a is both booted and the default, and carries no mark, so there is nothing to
                  // complete.
                  s.lists({s.a, s.b}, {s.a, s.b});
                  Site::hook("10-hook");
                  std::string list = nstest::readFile(std::string(kStatusListFile));
                  auto r = NewManager().Rollback();
                  ASSERT_FALSE(r);
                  EXPECT_EQ(r.error().text(), "cannot rollback");
                  EXPECT_EQ(nstest::readFile(std::string(kStatusListFile)), list);
                  EXPECT_EQ(Site::hooksRun(), "");
                  // The refusal has to come before the kernel copy as well as before the hooks.
                  EXPECT_EQ(Site::bootKernels(), Site::kernelsOf(s.a));
              }),
              0);
}

// The booted default with the mark: hooks, mark gone, GRUB's desktop default reset, nothing else.
TEST(Rollback, SimplifiedRunsTheHooksAndClearsTheMark) {
    NEEDS_ROOT();
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
                  Site s;
                  s.lists({s.a, s.b}, {s.a, s.b});
                  ASSERT_TRUE(nstest::writeFile(overlay(s.a.id, std::string(kSnapshotRollbackFlag)), ""));
                  // The value 2 makes the reset a real change, which is what triggers the new
                  // menu. The comment line shows that the rest of the file is preserved.
                  ASSERT_TRUE(nstest::writeFile("/etc/default/grub.d/11_ypq.cfg", "# c\nGRUB_DEFAULT=2\n"));
                  // Created in reverse, so the expected order below can come from the names and
                  // not from the order of creation.
                  Site::hook("20-second");
                  Site::hook("10-first");
                  std::string list = nstest::readFile(std::string(kStatusListFile));
                  auto r = NewManager().Rollback();
                  ASSERT_TRUE(r) << r.error().text();
                  EXPECT_EQ(Site::hooksRun(), "10-first\n20-second\n");
                  EXPECT_FALSE(exists(overlay(s.a.id, std::string(kSnapshotRollbackFlag))));
                  EXPECT_EQ(nstest::readFile("/etc/default/grub.d/11_ypq.cfg"), "# c\nGRUB_DEFAULT=0\n");
                  EXPECT_EQ(nstest::readFile(std::string(kStatusListFile)), list);
                  // The menu was regenerated from the live list because the defaults changed.
                  EXPECT_TRUE(nstest::readFile(std::string(kGrubCfg))
                                  .starts_with("# Generated by the grub-mkconfig stand-in from /persistent/ostree/data/status.list\n"));
                  // The confirmation flag and the backup mark belong to a rollback that changes
                  // the default, and this path leaves the default as it was.
                  EXPECT_FALSE(exists(overlay(s.a.id, std::string(kConfirmRollbackFlag))));
                  EXPECT_FALSE(isDeployRollbackBackup(s.b.id));
                  EXPECT_FALSE(exists(std::string(kBootSyncMarker)));
              }),
              0);
}

// A rollback boot into a: a becomes the default; b stays second unless it failed to upgrade
// and failed entries are not kept.
TEST(Rollback, FullRollbackMakesTheBootedDeploymentTheDefault) {
    NEEDS_ROOT();
    struct Case {
        const char* name;
        const char* config;
        bool upgradeFailed;
        // Whether the outgoing default is still in the list afterwards.
        bool bKept;
    };
    const Case cases[] = {
        {"default kept", "", false, true},
        {"failed default removed", "", true, false},
        {"failed default kept by the configuration", "[global]\nkeep-failed-boot-entry = true\n", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int status = nstest::runInPrivateNamespace([&] {
            Site s(c.config);
            // c starts as the expired entry, so the test also sees what becomes of it: it is
            // dropped when b stays and listed again when b goes.
            s.lists({s.b, s.a}, {s.b, s.a}, s.c.id);
            if (c.upgradeFailed) ASSERT_TRUE(createUpgradeFailedMarkFile(s.b.id));
            // Both GRUB files start with a value other than 0, so that the removal of one and the
            // reset of the other can be seen.
            ASSERT_TRUE(nstest::writeFile(std::string(kGrubDefaultSecondFile), "GRUB_DEFAULT=1\n"));
            ASSERT_TRUE(nstest::writeFile("/etc/default/grub.d/11_ypq.cfg", "GRUB_DEFAULT=1\n"));
            Site::hook("10-hook");
            auto r = NewManager().Rollback();
            ASSERT_TRUE(r) << r.error().text();
            // Keeping b drops the expired entry; removing b brings it back at the end.
            EXPECT_EQ(nstest::readFile(std::string(kStatusListFile)),
                      c.bKept ? listOf({s.a.id, s.b.id}) : listOf({s.a.id, s.c.id}));
            EXPECT_EQ(Site::bootKernels(), Site::kernelsOf(s.a));
            EXPECT_FALSE(exists(std::string(kBootSyncMarker)));
            EXPECT_FALSE(exists(std::string(kGrubDefaultSecondFile)));
            EXPECT_EQ(nstest::readFile("/etc/default/grub.d/11_ypq.cfg"), "GRUB_DEFAULT=0\n");
            EXPECT_TRUE(exists(overlay(s.a.id, std::string(kConfirmRollbackFlag))));
            EXPECT_EQ(Site::hooksRun(), "10-hook\n");
            // The mark is checked just for the cases where b remains in the list.
            if (c.bKept) EXPECT_TRUE(isDeployRollbackBackup(s.b.id));
            // Unlike a promotion, completing a rollback sets no one-time boot entry: the
            // deployment is already running.
            EXPECT_EQ(grubRebootLog(), "");
        });
        EXPECT_EQ(status, 0);
    }
}

TEST(Rollback, HooksThatFailAreReportedAndTheOthersRun) {
    NEEDS_ROOT();
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
                  Site s;
                  s.lists({s.b, s.a}, {s.b, s.a});
                  // The script writes its name to the log and then exits with 3, so it counts as
                  // run and as failed.
                  Site::hook("10-fails", "exit 3\n");
                  Site::hook("20-runs");
                  // A directory between the two hooks by name; it must neither run nor stop the
                  // second hook.
                  ASSERT_TRUE(nstest::makeDirs(path::join(kHookDir, "15-directory")));
                  ::testing::internal::CaptureStdout();
                  auto r = NewManager().Rollback();
                  std::string out = ::testing::internal::GetCapturedStdout();
                  ASSERT_TRUE(r) << r.error().text();
                  EXPECT_EQ(Site::hooksRun(), "10-fails\n20-runs\n");
                  // The report goes to standard output, in addition to the log, which is why it is
                  // captured.
                  EXPECT_NE(out.find("failed to run rollback hook " + path::join(kHookDir, "10-fails") + ": "),
                            std::string::npos)
                      << out;
                  // A failing hook does not stop the rollback: the default has changed all the
                  // same.
                  EXPECT_EQ(nstest::readFile(std::string(kStatusListFile)), listOf({s.a.id, s.b.id}));
              }),
              0);
}

// Fault injection after the kernels were copied: the menu cannot be generated, so the list
// keeps b as the default, and /boot gets b's kernels back. When b's kernel directory is gone
// too, both errors are reported and the marker stays for the stale clean-up.
TEST(Rollback, FailureAfterTheKernelCopyPutsTheDefaultsKernelsBack) {
    NEEDS_ROOT();
    for (bool promote : {false, true}) {
        for (bool syncBackFails : {false, true}) {
            SCOPED_TRACE(std::string(promote ? "promotion" : "rollback") + (syncBackFails ? ", sync back fails" : ""));
            int status = nstest::runInPrivateNamespace([&] {
                Site s;
                // With this list the rollback concerns a, the booted deployment, and the promotion
                // of index 2 concerns c. Both start from b's kernels in /boot.
                s.lists({s.b, s.a, s.c}, {s.b, s.a, s.c});
                auto before = Site::bootKernels();
                // Checks the starting point; otherwise the comparison after the failure could
                // succeed with the wrong kernels.
                ASSERT_EQ(before, Site::kernelsOf(s.b));
                std::string list = nstest::readFile(std::string(kStatusListFile));
                std::string script = "#!/bin/sh\n";
                // The script deletes b's kernels while the menu is generated, which is after the
                // copy and before undo. Deleting them earlier would not test the same moment.
                if (syncBackFails) script += "rm -rf /boot/immutable/" + s.b.id + "\n";
                ASSERT_TRUE(nstest::writeFile("/tmp/extra-usr/sbin/grub-mkconfig", script + "echo broken >&2\nexit 1\n", 0755));
                auto r = promote ? NewManager().RollbackToDeploy("2") : NewManager().Rollback();
                ASSERT_FALSE(r);
                std::string id = promote ? s.c.id : s.a.id;
                // The prefix shows that the failure came from setDefaultOS, so the kernels had
                // already been copied by then.
                EXPECT_TRUE(r.error().text().starts_with("failed to set default os by deploy ID " + id + ": ")) << r.error().text();
                EXPECT_EQ(nstest::readFile(std::string(kStatusListFile)), list);
                if (!syncBackFails) {
                    // The list still names b, so undo has to restore b's files and then take the
                    // marker away.
                    EXPECT_EQ(Site::bootKernels(), before);
                    EXPECT_FALSE(exists(std::string(kBootSyncMarker)));
                } else {
                    // The second error follows the first after a semicolon, so the original cause
                    // stays at the front.
                    EXPECT_NE(r.error().text().find("; failed to sync kernels back to /boot: kernel directory /boot/immutable/" +
                                                    s.b.id + " does not exist"),
                              std::string::npos)
                        << r.error().text();
                    EXPECT_TRUE(exists(std::string(kBootSyncMarker)));
                }
            });
            EXPECT_EQ(status, 0);
        }
    }
}

// A crash after the copy (the process killed while the menu is generated): the marker makes the
// next changing command's stale clean-up put the default's kernels back.
TEST(Rollback, CrashAfterTheKernelCopyIsRepairedByTheNextCommand) {
    NEEDS_ROOT();
    for (bool promote : {false, true}) {
        SCOPED_TRACE(promote ? "promotion" : "rollback");
        int status = nstest::runInPrivateNamespace([&] {
            Site s;
            s.lists({s.b, s.a, s.c}, {s.b, s.a, s.c});
            auto before = Site::bootKernels();
            std::string list = nstest::readFile(std::string(kStatusListFile));
            // $PPID is the process that started grub-mkconfig, so the rollback dies in the middle
            // of setDefaultOS. The sleep keeps the script from finishing before the kill has taken
            // effect.
            ASSERT_TRUE(nstest::writeFile("/tmp/extra-usr/sbin/grub-mkconfig", "#!/bin/sh\nkill -9 $PPID\nsleep 5\n", 0755));
            // The rollback runs in a child, so that the kill hits the child and this process can
            // look at what is left.
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                auto r = promote ? rollbackToDeploy("2") : rollback();
                ::_exit(r ? 0 : 1);
            }
            int st = 0;
            ASSERT_EQ(::waitpid(pid, &st, 0), pid);
            // A normal exit would mean that the rollback returned and undo may have run; just a
            // death by signal leaves the state this test needs.
            ASSERT_TRUE(WIFSIGNALED(st));
            EXPECT_TRUE(exists(std::string(kBootSyncMarker)));
            // This is the dangerous state in between: the list names b first while /boot already
            // holds the other deployment's kernels.
            EXPECT_EQ(Site::bootKernels(), Site::kernelsOf(promote ? s.c : s.a));
            // The working script has to be back first, because the clean-up generates the menu
            // before it restores the kernels.
            ASSERT_TRUE(nstest::writeFile("/tmp/extra-usr/sbin/grub-mkconfig", s.inst.grubMkconfig, 0755));
            // The hook is installed for this one call and taken out again, as it is set globally.
            installDeployStaleCleanupHook();
            execenv::CleanupDeployTempFiles(execenv::DryRun::No);
            execenv::setStaleCleanupHook(nullptr);
            // The list did not change in the crash, so the live default is still b and its kernels
            // are the right ones.
            EXPECT_EQ(Site::bootKernels(), before);
            EXPECT_FALSE(exists(std::string(kBootSyncMarker)));
            EXPECT_EQ(nstest::readFile(std::string(kStatusListFile)), list);
        });
        EXPECT_EQ(status, 0);
    }
}

TEST(RollbackToDeploy, RefusesTargetsItCannotPromote) {
    NEEDS_ROOT();
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
                  Site s;
                  s.lists({s.b, s.a}, {s.b, s.a});
                  std::string list = nstest::readFile(std::string(kStatusListFile));
                  // The list has two entries, so 0 and 1 are valid indices and "2" is the first
                  // one out of range. Index 0 and b's own ID must give the same refusal.
                  const std::pair<std::string, std::string> cases[] = {
                      {"0", "deployment " + s.b.id + " is already the default deployment"},
                      {s.b.id, "deployment " + s.b.id + " is already the default deployment"},
                      {"x1", "invalid deployment ID or index \"x1\""},
                      {"2", "deployment index \"2\" out of range"},
                      {"", "deployment ID or index cannot be empty"},
                  };
                  for (const auto& [target, want] : cases) {
                      SCOPED_TRACE(target);
                      auto r = NewManager().RollbackToDeploy(target);
                      ASSERT_FALSE(r);
                      EXPECT_EQ(r.error().text(), want);
                  }
                  EXPECT_EQ(nstest::readFile(std::string(kStatusListFile)), list);
                  // All refusals come before the kernel copy, so b's files are still there.
                  EXPECT_EQ(Site::bootKernels(), Site::kernelsOf(s.b));
                  // Done last, because it destroys the list that the cases above need. The damaged
                  // list is reported before the target is looked at.
                  s.inst.writeList({}, "");
                  auto empty = NewManager().RollbackToDeploy("1");
                  ASSERT_FALSE(empty);
                  EXPECT_NE(empty.error().text().find("damaged status list /persistent/ostree/data/status.list: it names no deployment"),
                            std::string::npos)
                      << empty.error().text();
              }),
              0);
}

// Promotion of the booted deployment (by index) runs the hooks at once; of another one (by ID)
// leaves the request for its first boot. Either way the previous default stays second, the next
// boot goes to entry 0 once, and /boot holds the new default's kernels.
TEST(RollbackToDeploy, PromotesTheBootedOrAnotherDeployment) {
    NEEDS_ROOT();
    for (bool booted : {true, false}) {
        SCOPED_TRACE(booted ? "the booted deployment" : "another deployment");
        int status = nstest::runInPrivateNamespace([&] {
            Site s;
            // Both runs start from the same list with b as the default, so the difference in the
            // results comes from the target alone.
            s.lists({s.b, s.a, s.c}, {s.b, s.a, s.c}, "");
            Site::hook("10-hook");
            // The mark is on a in both runs. Promoting a has to remove it, because the rollback is
            // completed at once and no first boot is awaited.
            ASSERT_TRUE(nstest::writeFile(overlay(s.a.id, std::string(kSnapshotRollbackFlag)), ""));
            ASSERT_TRUE(nstest::writeFile(std::string(kGrubDefaultSecondFile), "GRUB_DEFAULT=1\n"));
            ::rmdir(overlay(s.c.id).c_str());
            ::testing::internal::CaptureStdout();
            auto r = NewManager().RollbackToDeploy(booted ? "1" : s.c.id);
            std::string out = ::testing::internal::GetCapturedStdout();
            ASSERT_TRUE(r) << r.error().text();
            const Deployment& chosen = booted ? s.a : s.c;
            // The chosen deployment moves to the front and the rest keep their order: index 1 of
            // b, a, c gives a, b, c and index 2 gives c, b, a.
            EXPECT_EQ(nstest::readFile(std::string(kStatusListFile)),
                      booted ? listOf({s.a.id, s.b.id, s.c.id}) : listOf({s.c.id, s.b.id, s.a.id}));
            EXPECT_NE(out.find(booted ? "Successfully set the OS at index 1 as the default OS.\n"
                                      : "Successfully set the OS at index 2 as the default OS.\n"),
                      std::string::npos)
                << out;
            EXPECT_EQ(Site::bootKernels(), Site::kernelsOf(chosen));
            EXPECT_FALSE(exists(std::string(kBootSyncMarker)));
            EXPECT_EQ(grubRebootLog(), "0\n");
            EXPECT_FALSE(exists(std::string(kGrubDefaultSecondFile)));
            EXPECT_TRUE(isDeployRollbackBackup(s.b.id));
            // For c the overlay directory was removed before the call, so this flag also shows
            // that promote creates the directory when needed.
            EXPECT_TRUE(exists(overlay(chosen.id, std::string(kConfirmRollbackFlag))));
            if (booted) {
                EXPECT_EQ(Site::hooksRun(), "10-hook\n");
                EXPECT_FALSE(exists(overlay(s.a.id, std::string(kSnapshotRollbackFlag))));
            } else {
                EXPECT_EQ(Site::hooksRun(), "");
                // The request has to outlive the collection at the end of the promotion, since c's
                // first boot depends on it.
                EXPECT_TRUE(exists(overlay(s.c.id, std::string(kSnapshotRollbackFlag))));
            }
        });
        EXPECT_EQ(status, 0);
    }
}

// The expired deployment, whose kernel directory the collection removed, comes back into the
// list when a rollback drops a failed default; promoted afterwards, it boots its own kernels.
TEST(RollbackToDeploy, ReturnedExpiredDeploymentBootsItsOwnKernels) {
    NEEDS_ROOT();
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
                  Site s;
                  // c is the expired entry and b will be marked as failed, so the rollback removes
                  // b and c moves into the free place at index 1.
                  s.lists({s.b, s.a}, {s.b, s.a}, s.c.id);
                  ASSERT_TRUE(createUpgradeFailedMarkFile(s.b.id));
                  std::string cKernels = path::join(kBootImmutableDir, s.c.id);
                  // Taken before the directory is deleted, as the reference for the set that must
                  // come back.
                  auto cSet = Site::kernelsOf(s.c);
                  // The same kernels are put into c's checkout, from which the kernel directory
                  // can be made again once it is gone.
                  testing::writeKernelSet(path::join(s.c.checkout(), "boot"), "6.2.0", "c");
                  ASSERT_TRUE(file::removeAll(cKernels));
                  auto r = NewManager().Rollback();
                  ASSERT_TRUE(r) << r.error().text();
                  // Confirms that "1" below really means c.
                  ASSERT_EQ(nstest::readFile(std::string(kStatusListFile)), listOf({s.a.id, s.c.id}));
                  auto p = NewManager().RollbackToDeploy("1");
                  ASSERT_TRUE(p) << p.error().text();
                  EXPECT_EQ(nstest::readFile(std::string(kStatusListFile)), listOf({s.c.id, s.a.id}));
                  // First the kernel directory must be restored, then /boot must hold the same
                  // set; a's kernels in /boot would mean that c starts with the wrong ones.
                  EXPECT_EQ(Site::kernelsOf(s.c), cSet);
                  EXPECT_EQ(Site::bootKernels(), cSet);
              }),
              0);
}

TEST(RollbackHelpers, PersistentVarBackupRoot) {
    NEEDS_ROOT();
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
                  // The cases use fixed paths below /tmp, so a file system of their own keeps them
                  // apart from other content there.
                  ASSERT_TRUE(nstest::mountTmpfs("/tmp"));
                  struct Case {
                      const char* name;
                      bool primaryVar;
                      const char* fallbackVar;  // "dir", "link", "file" or ""
                      const char* want;
                  };
                  const Case cases[] = {
                      {"both", true, "dir", "/tmp/f"},
                      {"primary only", true, "", "/tmp/p"},
                      {"fallback var a link", true, "link", "/tmp/p"},
                      {"fallback var a file", true, "file", "/tmp/p"},
                      {"neither", false, "", "/tmp/f"},
                  };
                  for (const auto& c : cases) {
                      SCOPED_TRACE(c.name);
                      // Starts each case from empty directories, so a var left by the previous
                      // case cannot decide the result.
                      ASSERT_EQ(::system("rm -rf /tmp/p /tmp/f && mkdir -p /tmp/p /tmp/f /tmp/elsewhere"), 0);
                      if (c.primaryVar) ASSERT_TRUE(nstest::makeDirs("/tmp/p/var"));
                      std::string f = c.fallbackVar;
                      if (f == "dir") ASSERT_TRUE(nstest::makeDirs("/tmp/f/var"));
                      // The link leads to a real directory. A check that followed it would choose
                      // /tmp/f, so the expected /tmp/p shows that the link itself is examined.
                      if (f == "link") ASSERT_EQ(::symlink("/tmp/elsewhere", "/tmp/f/var"), 0);
                      if (f == "file") ASSERT_TRUE(nstest::writeFile("/tmp/f/var", ""));
                      EXPECT_EQ(persistentVarBackupRoot("/tmp/p", "/tmp/f"), c.want);
                  }
              }),
              0);
}

}  // namespace
}  // namespace vt::admin
