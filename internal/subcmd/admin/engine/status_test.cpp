// The status list read from real trees and the pending list written beside it, in a throwaway
// installation.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "internal/subcmd/admin/engine/installation_testing.h"
#include "internal/subcmd/admin/engine/marks.h"
#include "internal/subcmd/admin/engine/status.h"

namespace vt::admin {
namespace {

using testing::Installation;

#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

std::vector<std::string> pendingLists() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(std::string(kDataDir)))
        if (e.path().filename().string().starts_with("status.list-")) out.push_back(e.path().string());
    return out;
}

TEST(AdminStatus, RecordsFromRealTrees) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
                  Installation inst;
                  deploycfg::Config ca;
                  ca.Time = 100;
                  ca.SystemVersion = "a-version";
                  deploycfg::Config cb;
                  cb.Time = 200;
                  cb.Replace = "x";
                  cb.SystemVersion = "b-version";
                  deploycfg::Config ch;
                  ch.Time = 300;
                  ch.Replace = "y";
                  ch.SystemVersion = "stale";
                  auto a = inst.deployment('a', ca);
                  auto b = inst.deployment('b', cb);
                  auto h = inst.deployment('h', ch);
                  inst.boot(h);
                  ASSERT_TRUE(createRollbackBackupMarkFile(b.id));
                  const std::string missing = std::string(64, 'e') + ".0";
                  const std::string expired = std::string(64, '9') + ".3";
                  inst.writeList({a.id, missing, b.id}, expired);

                  // The missing checkout takes no index; the unlisted booted one comes second.
                  auto st = getAdminStatus("/persistent", AddHiddenBooted::Yes);
                  ASSERT_TRUE(st) << st.error().text();
                  EXPECT_EQ(st->expiredID, expired);
                  ASSERT_EQ(st->deploys.size(), 3u);
                  const auto& r0 = st->deploys[0];
                  const auto& r1 = st->deploys[1];
                  const auto& r2 = st->deploys[2];
                  EXPECT_EQ(r0.DataDeployID, a.id);
                  EXPECT_EQ(r0.SystemDeployID, a.sysID);
                  EXPECT_EQ(r0.Index, 0);
                  EXPECT_FALSE(r0.IsBooted || r0.Hidden || r0.IsRollbackBackup);
                  EXPECT_EQ(r0.Time, 100);
                  EXPECT_EQ(r0.SystemVersion, "a-version");
                  EXPECT_EQ(r1.DataDeployID, h.id);
                  EXPECT_TRUE(r1.IsBooted && r1.Hidden);
                  EXPECT_EQ(r1.Index, 0);
                  EXPECT_EQ(r1.Time, 300);
                  EXPECT_EQ(r1.Replace, "y");
                  EXPECT_EQ(r1.SystemVersion, "77-testos");  // the running system's, not the stored one
                  EXPECT_EQ(r2.DataDeployID, b.id);
                  EXPECT_EQ(r2.Index, 1);
                  EXPECT_TRUE(r2.IsRollbackBackup);
                  EXPECT_EQ(r2.Replace, "x");

                  auto plain = getAdminStatus("/persistent", AddHiddenBooted::No);
                  ASSERT_TRUE(plain);
                  ASSERT_EQ(plain->deploys.size(), 2u);
                  EXPECT_EQ(plain->deploys[1].DataDeployID, b.id);

                  // Only listed IDs without checkouts: the hidden booted record is the only one.
                  inst.writeList({missing}, "");
                  auto only = getAdminStatus("/persistent", AddHiddenBooted::Yes);
                  ASSERT_TRUE(only);
                  ASSERT_EQ(only->deploys.size(), 1u);
                  EXPECT_TRUE(only->deploys[0].Hidden);

                  // The booted one listed: not hidden, its version the running system's.
                  inst.writeList({b.id, h.id}, "");
                  auto listed = getAdminStatus("/persistent", AddHiddenBooted::Yes);
                  ASSERT_TRUE(listed);
                  ASSERT_EQ(listed->deploys.size(), 2u);
                  EXPECT_TRUE(listed->deploys[1].IsBooted);
                  EXPECT_FALSE(listed->deploys[1].Hidden);
                  EXPECT_EQ(listed->deploys[1].Index, 1);
                  EXPECT_EQ(listed->deploys[1].SystemVersion, "77-testos");

                  // An expired line alone names none of the deployments beside the booted
                  // one: a damaged list, which no record is made from.
                  inst.writeList({}, expired);
                  auto empty = getAdminStatus("/persistent", AddHiddenBooted::Yes);
                  ASSERT_FALSE(empty);
                  EXPECT_EQ(empty.error().text(),
                            "failed to read admin status: damaged status list /persistent/ostree/data/status.list: "
                            "it names no deployment, but /persistent/ostree/data holds the deployments " +
                                std::min(a.id, b.id) + " " + std::max(a.id, b.id) +
                                "; write the IDs of those to keep into it, one a line, the default first");
    });
}

// The configuration of a deployment that is not the booted one may be unreadable (a directory,
// a FIFO, a link, too large): the record is still made, with what the file would have told
// left empty, and a warning on standard error names the file. A FIFO is never waited on. The
// booted deployment's configuration stays required.
TEST(AdminStatus, UnreadableConfigOfAnotherDeploymentIsAWarning) {
    NEEDS_ROOT();
    struct Case {
        const char* name;
        std::function<bool(const std::string&)> make;  // turns the config file into the case
        std::string why;                                // the end of the warning
    };
    const Case cases[] = {
        {"directory", [](const std::string& p) { return ::unlink(p.c_str()) == 0 && ::mkdir(p.c_str(), 0755) == 0; },
         "read %s: is a directory"},
        {"fifo", [](const std::string& p) { return ::unlink(p.c_str()) == 0 && ::mkfifo(p.c_str(), 0644) == 0; },
         "read %s: not a regular file"},
        {"link", [](const std::string& p) { return ::unlink(p.c_str()) == 0 && ::symlink("/etc/os-release", p.c_str()) == 0; },
         "open %s: is a symbolic link, refused"},
        {"too large", [](const std::string& p) { return ::truncate(p.c_str(), (off_t{16} << 20) + 1) == 0; },
         "read %s: file is larger than 16777216 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nstest::runInPrivateNamespace([&] {
            Installation inst;
            deploycfg::Config ca;
            ca.Time = 100;
            ca.SystemVersion = "a-version";
            ca.Replace = "r";
            auto a = inst.deployment('a', ca);
            auto h = inst.deployment('h');
            inst.boot(h);
            inst.writeList({a.id, h.id}, "");
            const std::string cfg = path::join(a.dir(), kConfigName);
            ASSERT_TRUE(c.make(cfg));
            ASSERT_TRUE(nstest::writeFile("/tmp/err", ""));
            int saved = ::dup(2);
            int err = ::open("/tmp/err", O_WRONLY | O_CLOEXEC);
            ASSERT_GE(err, 0);
            ::dup2(err, 2);
            auto st = getAdminStatus("/persistent", AddHiddenBooted::Yes);
            auto again = getAdminStatus("/persistent", AddHiddenBooted::No);
            ::dup2(saved, 2);
            ASSERT_TRUE(st) << st.error().text();
            ASSERT_TRUE(again) << again.error().text();
            ASSERT_EQ(st->deploys.size(), 2u);
            const auto& r0 = st->deploys[0];
            EXPECT_EQ(r0.DataDeployID, a.id);
            EXPECT_EQ(r0.SystemDeployID, a.sysID);
            EXPECT_EQ(r0.Index, 0);
            EXPECT_EQ(r0.Time, 0);
            EXPECT_EQ(r0.SystemVersion, "");
            EXPECT_EQ(r0.Replace, "");
            EXPECT_TRUE(st->deploys[1].IsBooted);
            EXPECT_EQ(nstest::readFile("/tmp/err"),
                      "Warning: failed to load deploy config: failed to load config file " + cfg + ": " +
                          vt::sprintf(c.why, cfg) + "\n");

            // The same file as the booted deployment's configuration fails the status.
            const std::string bootedCfg = path::join(h.dir(), kConfigName);
            ASSERT_TRUE(c.make(bootedCfg));
            auto booted = getAdminStatus("/persistent", AddHiddenBooted::Yes);
            ASSERT_FALSE(booted);
            EXPECT_EQ(booted.error().text(), "failed to load deploy config: failed to load config file " + bootedCfg +
                                                 ": " + vt::sprintf(c.why, bootedCfg));
        });
    }
}

TEST(AdminStatus, PendingListsOfEveryType) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
                  Installation inst;
                  auto a = inst.deployment('a');
                  inst.boot(a);
                  const std::string n = std::string(64, '1') + ".0";

                  // No list yet beside the booted deployment alone: every type writes only the new ID.
                  for (auto type : {interfaces::DeployPushFront, interfaces::DeployReplaceFront,
                                    interfaces::DeployInsertSecond, interfaces::DeployDeleteOthers}) {
                      SCOPED_TRACE(static_cast<int>(type));
                      auto p = updateDeployStatus("/persistent", n, DeployPlacement{type});
                      ASSERT_TRUE(p) << p.error().text();
                      EXPECT_EQ(nstest::readFile(*p), n + "\n");
                      ::unlink(p->c_str());
                  }
                  // The legacy placement adds the booted deployment from its checkout.
                  auto legacy = updateDeployStatusLegacy("/persistent", n, LegacyAppend::No);
                  ASSERT_TRUE(legacy) << legacy.error().text();
                  EXPECT_EQ(nstest::readFile(*legacy), n + "\n" + a.id + "\n");
                  ::unlink(legacy->c_str());

                  // Another deployment beside it and still no list: the list was lost, and no
                  // placement is made from it.
                  auto b = inst.deployment('b');
                  for (auto type : {interfaces::DeployPushFront, interfaces::DeployDeleteOthers}) {
                      SCOPED_TRACE(static_cast<int>(type));
                      auto lost = updateDeployStatus("/persistent", n, DeployPlacement{type});
                      ASSERT_FALSE(lost);
                      EXPECT_EQ(lost.error().text(),
                                "failed to get admin status: failed to read admin status: damaged status list "
                                "/persistent/ostree/data/status.list: it names no deployment, but /persistent/ostree/data "
                                "holds the deployments " + b.id +
                                    "; write the IDs of those to keep into it, one a line, the default first");
                  }
                  EXPECT_FALSE(updateDeployStatusLegacy("/persistent", n, LegacyAppend::No));
                  EXPECT_TRUE(pendingLists().empty());

                  // Type 2 on [A (booted), B] with max-backup-deploys 1: the booted one leaves the list.
                  inst.writeList({a.id, b.id}, "");
                  auto p = updateDeployStatus("/persistent", n, DeployPlacement{interfaces::DeployReplaceFront});
                  ASSERT_TRUE(p) << p.error().text();
                  EXPECT_EQ(nstest::readFile(*p), n + "\n" + b.id + "\n");
                  struct stat st;
                  ASSERT_EQ(::stat(p->c_str(), &st), 0);
                  EXPECT_EQ(st.st_mode & 07777, 0644u);
                  EXPECT_EQ(nstest::readFile(std::string(kStatusListFile)), a.id + "\n" + b.id + "\n");  // untouched
                  ::unlink(p->c_str());

                  // An expired ID among the IDs: nothing written.
                  auto bad = writeAdminStatusTemp("/persistent", {a.id, b.id}, b.id);
                  ASSERT_FALSE(bad);
                  EXPECT_EQ(bad.error().text(),
                            "invalid deploy IDs: expired deploy ID " + b.id + " cannot appear in deploy IDs");
                  auto dup = writeAdminStatusTemp("/persistent", {a.id, a.id}, "");
                  ASSERT_FALSE(dup);
                  EXPECT_EQ(dup.error().text(), "invalid deploy IDs: duplicate deploy ID found: " + a.id);
                  EXPECT_TRUE(pendingLists().empty());

                  // Another persistent root is read and written there, not under /persistent.
                  ASSERT_TRUE(nstest::makeDirs("/tmp/other/ostree/data"));
                  auto other = writeAdminStatusTemp("/tmp/other", {n}, a.id);
                  ASSERT_TRUE(other);
                  EXPECT_TRUE(other->starts_with("/tmp/other/ostree/data/status.list-"));
                  EXPECT_EQ(nstest::readFile(*other), n + "\nexpired:" + a.id + "\n");

                  // A full file system: the half-made list does not stay behind.
                  ASSERT_TRUE(nstest::mountTmpfs("/tmp/full/ostree/data", "size=4k"));
                  ASSERT_TRUE(nstest::writeFile("/tmp/full/ostree/data/filler", std::string(4096, 'x')));
                  auto full = writeAdminStatusTemp("/tmp/full", {n}, "");
                  ASSERT_FALSE(full);
                  EXPECT_TRUE(full.error().text().starts_with("failed to write temp file: ")) << full.error().text();
                  EXPECT_TRUE(full.error().text().ends_with(": no space left on device")) << full.error().text();
                  size_t left = 0;
                  for (const auto& e : std::filesystem::directory_iterator("/tmp/full/ostree/data"))
                      left += e.path().filename().string().starts_with("status.list-");
                  EXPECT_EQ(left, 0u);

                  // A link at the data directory: refused by name, nothing made where it points.
                  ASSERT_TRUE(nstest::makeDirs("/tmp/linked/ostree") && nstest::makeDirs("/tmp/outside"));
                  ASSERT_EQ(::symlink("/tmp/outside", "/tmp/linked/ostree/data"), 0);
                  auto linked = writeAdminStatusTemp("/tmp/linked", {n}, "");
                  ASSERT_FALSE(linked);
                  EXPECT_EQ(linked.error().text(),
                            "failed to create temp file: open /tmp/linked/ostree/data: is a symbolic link, refused");
                  EXPECT_TRUE(std::filesystem::is_empty("/tmp/outside"));
    });
}

}  // namespace
}  // namespace vt::admin
