// Package-manager runs: the exit statuses passed on, the environment and the first argument the
// program sees, the file-creation mask, and the follow-ups (the merge trigger on a changed
// package database, the kernel and menu steps of an initramfs update), each run by real
// programs in a throwaway root.
#include "internal/subcmd/admin/lifecycle/package_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/subcmd/admin/gc/gc_testing.h"
#include "internal/subcmd/admin/lifecycle/manager.h"
#include "pkg/base/strings.h"
#include "pkg/mount/mount.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::admin {
namespace {

#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

using Args = std::vector<std::string>;

// Counts the merge triggers instead of changing an installation.
class CountingManager : public OSTreeManager {
public:
    int triggers = 0;
    bool fail = false;
    Result<void> TriggerMergeModification() override {
        ++triggers;
        if (fail) return errorf("trigger refused");
        return ok();
    }
};

// The run with its standard output in /tmp/out.txt; the ExitStatus of a failed run, else 0.
int runWithOutput(const Args& args, const PackageRunSettings& s, interfaces::AbstractAdminManager& m) {
    std::fflush(nullptr);
    int saved = ::dup(1);
    int fd = ::open("/tmp/out.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (saved < 0 || fd < 0) testing::die("redirect standard output");
    ::dup2(fd, 1);
    ::close(fd);
    auto r = runPackageCommand(args, s, m);
    ::dup2(saved, 1);
    ::close(saved);
    if (r) return 0;
    const auto* st = as<ExitStatus>(r.error());
    if (!st) testing::die("a failed run without an exit status: " + r.error().text());
    return st->code;
}

TEST(PackageRunNames, RealSuffixAndInitramfs) {
    EXPECT_EQ(packageRunArgv0("dpkg.real"), "dpkg");
    EXPECT_EQ(packageRunArgv0("/usr/sbin/update-initramfs.real"), "/usr/sbin/update-initramfs");
    EXPECT_EQ(packageRunArgv0("dpkg"), "dpkg");
    EXPECT_EQ(packageRunArgv0(".real"), "");
    EXPECT_EQ(packageRunArgv0("x.real.real"), "x.real");
    EXPECT_TRUE(isInitramfsRun("update-initramfs"));
    EXPECT_TRUE(isInitramfsRun("/usr/sbin/update-initramfs"));
    EXPECT_TRUE(isInitramfsRun(packageRunArgv0("/usr/sbin/update-initramfs.real")));
    EXPECT_FALSE(isInitramfsRun("update-initramfs.sh"));
    EXPECT_FALSE(isInitramfsRun("/usr/sbin/update-initramfs/x"));
    EXPECT_FALSE(isInitramfsRun("xupdate-initramfs"));
}

TEST(PackageRun, ExitStatusesEnvironmentArgv0AndMask) {
    NEEDS_ROOT();
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
                  CountingManager m;
                  PackageRunSettings user{};
                  struct Case {
                      Args args;
                      int status;
                  };
                  const std::vector<Case> cases = {
                      {{"sh", "-c", "exit 0"}, 0},
                      {{"sh", "-c", "exit 3"}, 3},
                      {{"/bin/sh", "-c", "exit 100"}, 100},
                      {{"sh", "-c", "kill -KILL $$"}, 255},
                      {{"sh", "-c", "kill -TERM $$"}, 255},
                      {{"no-such-program-here"}, 255},
                      {{"/tmp/no/such/program"}, 255},
                  };
                  for (const auto& c : cases) {
                      SCOPED_TRACE(strings::join(c.args, " "));
                      EXPECT_EQ(runWithOutput(c.args, user, m), c.status);
                  }
                  EXPECT_EQ(m.triggers, 0);
                  auto none = runPackageCommand({}, user, m);
                  ASSERT_FALSE(none);
                  EXPECT_EQ(none.error().text(), "length of args not matched");

                  // One marker, the last entry, whatever the caller had.
                  ASSERT_EQ(::setenv("RUN_BY_VANTREL", "0", 1), 0);
                  ASSERT_EQ(runWithOutput({"env"}, user, m), 0);
                  const std::string env = nstest::readFile("/tmp/out.txt");
                  auto lines = strings::split(env, '\n');
                  ASSERT_GE(lines.size(), 2u);
                  EXPECT_EQ(lines[lines.size() - 2], "RUN_BY_VANTREL=1");
                  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                          [](std::string_view l) { return l.starts_with("RUN_BY_VANTREL="); }),
                            1);

                  // The program file keeps its name; its first argument loses ".real", also
                  // when found in the search path.
                  ASSERT_TRUE(nstest::makeDirs("/tmp/bin"));
                  ASSERT_TRUE(nstest::writeFile("/tmp/bin/dpkg.real", nstest::readFile("/usr/bin/cat"), 0755));
                  ASSERT_EQ(::setenv("PATH", "/tmp/bin:/usr/bin:/bin", 1), 0);
                  ASSERT_EQ(runWithOutput({"dpkg.real", "/proc/self/cmdline"}, user, m), 0);
                  EXPECT_EQ(nstest::readFile("/tmp/out.txt"), std::string("dpkg\0/proc/self/cmdline\0", 24));
                  ASSERT_EQ(runWithOutput({"/tmp/bin/dpkg.real", "/proc/self/cmdline"}, user, m), 0);
                  EXPECT_EQ(nstest::readFile("/tmp/out.txt"), std::string("/tmp/bin/dpkg\0/proc/self/cmdline\0", 33));

                  // Whatever mask the caller had, the program runs with 022; another one is a warning.
                  testing::LogCapture logs;
                  ::umask(077);
                  ASSERT_EQ(runWithOutput({"sh", "-c", "umask"}, user, m), 0);
                  EXPECT_EQ(nstest::readFile("/tmp/out.txt"), "0022\n");
                  EXPECT_TRUE(logs.has("Old umask is 77, resetting to 022 (Force)")) << logs.all();
                  logs.lines.clear();
                  ASSERT_EQ(runWithOutput({"sh", "-c", "umask"}, user, m), 0);
                  EXPECT_EQ(nstest::readFile("/tmp/out.txt"), "0022\n");
                  EXPECT_FALSE(logs.hasPart("Old umask")) << logs.all();
              }),
              0);
}

TEST(PackageRun, MergeTriggerFollowsAChangedPackageDatabase) {
    NEEDS_ROOT();
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
                  const std::string status(kDpkgStatusFile);
                  ASSERT_TRUE(nstest::makeDirs("/var/lib/dpkg"));
                  ASSERT_TRUE(nstest::writeFile(status, "Package: a\n"));
                  const std::string touch = "touch -d '2001-02-03 04:05:06' " + status;
                  PackageRunSettings root{.asRoot = true, .mergeModificationEnabled = true};
                  testing::LogCapture logs;

                  // Unchanged database: no trigger.
                  CountingManager m;
                  ASSERT_EQ(runWithOutput({"true"}, root, m), 0);
                  EXPECT_EQ(m.triggers, 0);

                  // Changed: one trigger, after /persistent/ostree was taken off in this namespace.
                  ASSERT_TRUE(nstest::mountTmpfs("/persistent/ostree"));
                  ASSERT_EQ(runWithOutput({"sh", "-c", touch}, root, m), 0);
                  EXPECT_EQ(m.triggers, 1);
                  EXPECT_TRUE(logs.hasPart("Package database modified: /var/lib/dpkg/status changed from ")) << logs.all();
                  EXPECT_TRUE(logs.hasPart(" to 2001-02-03T04:05:06")) << logs.all();
                  auto mounted = mount::IsMountPoint("/persistent/ostree");
                  ASSERT_TRUE(mounted);
                  EXPECT_FALSE(*mounted);

                  // A failed program changes the database in vain: no follow-up.
                  ASSERT_EQ(runWithOutput({"sh", "-c", "touch " + status + "; exit 2"}, root, m), 2);
                  EXPECT_EQ(m.triggers, 1);

                  // A failing trigger is a warning; the run succeeds.
                  m.fail = true;
                  ASSERT_EQ(runWithOutput({"sh", "-c", touch}, root, m), 0);
                  EXPECT_EQ(m.triggers, 2);
                  EXPECT_TRUE(logs.has("Failed to trigger merge modification: trigger refused")) << logs.all();
                  m.fail = false;

                  // Disabled merging, or a run that is not root's: the database is never looked at.
                  logs.lines.clear();
                  ASSERT_EQ(::unlink(status.c_str()), 0);
                  CountingManager quiet;
                  for (PackageRunSettings s : {PackageRunSettings{.asRoot = true, .mergeModificationEnabled = false},
                                               PackageRunSettings{.asRoot = false, .mergeModificationEnabled = true}}) {
                      ASSERT_EQ(runWithOutput({"sh", "-c", "echo > " + status}, s, quiet), 0);
                      ASSERT_EQ(::unlink(status.c_str()), 0);
                  }
                  EXPECT_EQ(quiet.triggers, 0);
                  EXPECT_FALSE(logs.hasPart("modification time")) << logs.all();

                  // No time before the run (the database was missing): nothing to compare with.
                  ASSERT_EQ(runWithOutput({"sh", "-c", "echo > " + status}, root, quiet), 0);
                  EXPECT_EQ(quiet.triggers, 0);
                  EXPECT_TRUE(logs.hasPart("Failed to check /var/lib/dpkg/status modification time: ")) << logs.all();
                  // ...and missing afterwards: a warning of its own.
                  ASSERT_EQ(runWithOutput({"rm", status}, root, quiet), 0);
                  EXPECT_EQ(quiet.triggers, 0);
                  EXPECT_TRUE(logs.hasPart("Failed to check /var/lib/dpkg/status modification time after command: "))
                      << logs.all();
              }),
              0);
}

TEST(PackageRun, InitramfsRunsAreFollowedUp) {
    NEEDS_ROOT();
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
                  // No installation here: each step fails, and its warning shows that it ran.
                  ASSERT_TRUE(nstest::makeDirs("/tmp/bin"));
                  for (const char* name : {"update-initramfs", "update-initramfs.real"})
                      ASSERT_TRUE(nstest::writeFile(std::string("/tmp/bin/") + name, "#!/bin/sh\nexit ${FAIL:-0}\n", 0755));
                  ASSERT_EQ(::setenv("PATH", "/tmp/bin:/usr/bin:/bin", 1), 0);
                  CountingManager m;
                  testing::LogCapture logs;
                  const PackageRunSettings root{.asRoot = true};
                  for (const char* program : {"update-initramfs", "/tmp/bin/update-initramfs.real"}) {
                      SCOPED_TRACE(program);
                      logs.lines.clear();
                      ASSERT_EQ(runWithOutput({program, "-u"}, root, m), 0);
                      EXPECT_TRUE(logs.hasPart("failed to check kernel files under boot: ")) << logs.all();
                      EXPECT_TRUE(logs.hasPart("failed to sync kernel from boot: ")) << logs.all();
                      EXPECT_TRUE(logs.hasPart("failed to update grub: ")) << logs.all();
                  }
                  // A failed update: the check before, nothing after.
                  logs.lines.clear();
                  ASSERT_EQ(::setenv("FAIL", "4", 1), 0);
                  ASSERT_EQ(runWithOutput({"update-initramfs"}, root, m), 4);
                  EXPECT_TRUE(logs.hasPart("failed to check kernel files under boot: ")) << logs.all();
                  EXPECT_FALSE(logs.hasPart("failed to sync kernel")) << logs.all();
                  EXPECT_FALSE(logs.hasPart("failed to update grub")) << logs.all();
                  // Not root's run, or another program: none of the kernel steps.
                  ASSERT_EQ(::unsetenv("FAIL"), 0);
                  logs.lines.clear();
                  ASSERT_EQ(runWithOutput({"update-initramfs"}, PackageRunSettings{}, m), 0);
                  ASSERT_EQ(runWithOutput({"true", "update-initramfs"}, root, m), 0);
                  EXPECT_FALSE(logs.hasPart("kernel")) << logs.all();
                  EXPECT_FALSE(logs.hasPart("grub")) << logs.all();
                  EXPECT_EQ(m.triggers, 0);
              }),
              0);
}

}  // namespace
}  // namespace vt::admin
