// The pieces of the refresh on a throwaway installation with real repositories: the entry a
// refresh stands in for, the undo of a prior refresh, the flag files, the single-layer rewrite
// of the booted configuration, and the private /opt copy for deployments whose shared upper
// became the new mainline's lower.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/deploycfg/deploycfg.h"
#include "internal/subcmd/admin/deploy/deploy_testing.h"
#include "internal/subcmd/admin/deploy/orchestration.h"
#include "internal/subcmd/admin/deploy/shared_opt.h"
#include "internal/subcmd/admin/engine/status.h"
#include "internal/subcmd/admin/layers/refresh.h"

// Configurations are written with designated initialisers that name only the keys that matter.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vt::admin {
namespace {

using interfaces::OSVersionState;
using testing::DeployInstallation;

#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

const std::string kOptOff = "[global]\nopt-shared-across-deploys = false\n";

std::string listOf(const std::vector<std::string>& ids, const std::string& expired = "") {
    std::string s;
    for (const auto& id : ids) s += id + "\n";
    if (!expired.empty()) s += "expired:" + expired + "\n";
    return s;
}

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

deploycfg::Config configOf(const testing::Deployment& d) {
    auto c = deploycfg::Load(path::join(d.dir(), kConfigName));
    if (!c) testing::die("load a configuration");
    return *c;
}

// The entry a refresh stands in for, and the list a refresh of each starting list leaves: the
// booted deployment wherever it stands, else the entry that replaces it, else nothing.
TEST(Refresh, StandsInForTheBootedDeploymentOrItsPendingReplacement) {
    NEEDS_ROOT();
    int status = nstest::runInPrivateNamespace([] {
        DeployInstallation inst({.config = kOptOff + "max-backup-deploys = 3\n"});
        const std::string A = inst.booted.id;
        auto b = inst.deployment('b');
        auto x = inst.deployment('x', {.Upper = "aaaabbbbccccdddd", .Lower = "default", .Replace = A});
        auto y = inst.deployment('y', {.Replace = b.id});
        struct Case {
            std::string name;
            std::vector<std::string> list;
            std::string want;
        };
        const std::vector<Case> cases = {
            {"booted first", {A, b.id}, A},
            {"booted second after a rollback", {b.id, A}, A},
            {"booted listed beside its replacement", {x.id, A}, A},
            {"a pending refresh of this boot", {x.id, b.id}, x.id},
            {"a replacement of another deployment", {y.id, b.id}, A},
            {"neither listed", {b.id}, A},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            inst.writeList(c.list, "");
            EXPECT_EQ(refreshReplacedEntry(A), c.want);
        }

        // The deploy with that placement: every entry but the replaced one stays, in order.
        inst.writeList({b.id, A}, "");
        OSVersionState set = inst.commitSet("n");
        auto n = deploy(DeployPlacement::refresh(refreshReplacedEntry(A)), {}, ForceKernelSync::No, set);
        ASSERT_TRUE(n) << n.error().text();
        EXPECT_EQ(nstest::readFile(std::string(kStatusListFile)), listOf({*n, b.id}));
    });
    EXPECT_EQ(status, 0);
}

// A full merge after a refresh of the same boot: the booted deployment returns to the front,
// the refresh's deployment is collected, the flags go, the rest of the list stays.
TEST(Refresh, UndoGivesBackTheListBeforeTheRefresh) {
    NEEDS_ROOT();
    int status = nstest::runInPrivateNamespace([] {
        DeployInstallation inst({.config = kOptOff + "max-backup-deploys = 3\n"});
        const std::string A = inst.booted.id;
        auto b = inst.deployment('b');
        auto e = inst.deployment('e');
        inst.writeList({b.id, A}, e.id);
        OSVersionState set = inst.commitSet("n");
        CfgFactory replacing = [A](const std::string&, const std::string& layer, int64_t t) -> Result<deploycfg::Config> {
            return deploycfg::Config{.Upper = layer, .Lower = "aaaabbbbccccdddd", .Replace = A, .Time = t};
        };
        auto n = deploy(DeployPlacement::refresh(A), replacing, ForceKernelSync::No, set);
        ASSERT_TRUE(n) << n.error().text();
        ASSERT_EQ(nstest::readFile(std::string(kStatusListFile)), listOf({*n, b.id}, e.id));
        for (const auto& f : refreshFlagPaths()) ASSERT_TRUE(nstest::makeDirs(path::dir(f)) && nstest::writeFile(f, ""));
        ASSERT_EQ(findRefreshFlag(refreshFlagPaths()), refreshFlagPaths()[0]);

        AdminStatus st = *getAdminStatus(std::string(kPersistentRoot), AddHiddenBooted::No);
        auto r = undoRefreshDeploy(A, st.deploys, st.expiredID, refreshFlagPaths());
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(nstest::readFile(std::string(kStatusListFile)), listOf({A, b.id}, e.id));
        EXPECT_NE(nstest::readFile(std::string(kGrubCfg)).find("(" + A + ")"), std::string::npos);
        EXPECT_EQ(nstest::readFile(std::string(kGrubCfg)).find("(" + *n + ")"), std::string::npos);
        EXPECT_FALSE(exists(path::join(kDataDir, *n))) << "the undone deployment is collected";
        EXPECT_TRUE(exists(b.checkout()));
        EXPECT_FALSE(findRefreshFlag(refreshFlagPaths()));

        // A menu that cannot be generated leaves the list and no pending list behind.
        ASSERT_TRUE(nstest::writeFile("/var/log/standins/grub-mkconfig.fail", "no\n"));
        inst.writeList({b.id, A}, "");
        st = *getAdminStatus(std::string(kPersistentRoot), AddHiddenBooted::No);
        r = undoRefreshDeploy(A, st.deploys, st.expiredID, refreshFlagPaths());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().text().starts_with("failed to update grub for undo: ")) << r.error().text();
        EXPECT_EQ(nstest::readFile(std::string(kStatusListFile)), listOf({b.id, A}));
        for (const auto& name : testing::names(std::string(kDataDir)))
            EXPECT_FALSE(name.starts_with("status.list-")) << name;
    });
    EXPECT_EQ(status, 0);
}

TEST(Refresh, FlagsAreFoundInOrderAndRemovedWhenPresent) {
    NEEDS_ROOT();
    int status = nstest::runInPrivateNamespace([] {
        DeployInstallation inst;
        const auto flags = refreshFlagPaths();
        ASSERT_EQ(flags, (std::vector<std::string>{"/run/vantrel/refresh-flag", "/tmp/vantrel/refresh-flag"}));
        EXPECT_FALSE(findRefreshFlag(flags));
        for (const auto& f : flags) ASSERT_TRUE(nstest::makeDirs(path::dir(f)));
        ASSERT_TRUE(nstest::writeFile(flags[1], ""));
        EXPECT_EQ(findRefreshFlag(flags), flags[1]);
        ASSERT_TRUE(nstest::writeFile(flags[0], ""));
        EXPECT_EQ(findRefreshFlag(flags), flags[0]);
        // A dangling link still counts as there.
        ASSERT_EQ(::unlink(flags[0].c_str()), 0);
        ASSERT_EQ(::symlink("/nowhere", flags[0].c_str()), 0);
        EXPECT_EQ(findRefreshFlag(flags), flags[0]);
        removeRefreshFlags(flags);
        EXPECT_FALSE(findRefreshFlag(flags));
        removeRefreshFlags(flags);  // already gone: nothing to do
        EXPECT_TRUE(exists("/run/vantrel"));
    });
    EXPECT_EQ(status, 0);
}

// The single-layer case rewrites the booted configuration with exactly three keys set; a
// configuration that already stacks the upper in use stays as it is.
TEST(Refresh, SingleLayerGetsANewUpperOverTheOldOne) {
    NEEDS_ROOT();
    int status = nstest::runInPrivateNamespace([] {
        DeployInstallation inst({.bootedConfig = {.Upper = "1111222233334444", .Lower = "none", .OptUpper = "default",
                                                  .OptLower = "none", .Replace = "old", .Time = 5,
                                                  .SystemVersion = "v1", .OptSharedAcrossDeploys = true}});
        deployConfig dc{.Upper = "1111222233334444", .Lower = "none"};
        ASSERT_TRUE(createNewUpperDir(dc, 1234));
        deploycfg::Config c = configOf(inst.booted);
        EXPECT_EQ(c.Lower, "1111222233334444");
        EXPECT_EQ(c.Upper.size(), 16u);
        EXPECT_NE(c.Upper, dc.Upper);
        EXPECT_EQ(c, (deploycfg::Config{.Upper = c.Upper, .Lower = "1111222233334444", .Time = 1234}));
        std::string bytes = nstest::readFile(path::join(inst.booted.dir(), kConfigName));
        EXPECT_EQ(bytes.find("opt_upper"), std::string::npos);
        EXPECT_EQ(bytes.find("opt_lower"), std::string::npos);

        ASSERT_TRUE(createNewUpperDir(dc, 9999));
        EXPECT_EQ(nstest::readFile(path::join(inst.booted.dir(), kConfigName)), bytes);
    });
    EXPECT_EQ(status, 0);
}

// Deployments that share /opt and whose live /opt upper is the new mainline's /opt lower get
// one copy between them; others, and deployments that do not share, stay as they are.
TEST(Refresh, DecouplesSharedOptUppersThatBecameTheMainlinesLower) {
    NEEDS_ROOT();
    int status = nstest::runInPrivateNamespace([] {
        DeployInstallation inst({.config = kOptOff});
        const std::string shared = "aaaabbbbccccdddd", other = "1111222233334444";
        const std::string sharedDir = path::join(kOverlayDataDir, "layer-" + shared, "opt");
        ASSERT_TRUE(nstest::makeDirs(sharedDir + "/app"));
        ASSERT_TRUE(nstest::writeFile(sharedDir + "/app/conf", "shared\n", 0640));
        ASSERT_TRUE(nstest::makeDirs(path::join(kOverlayDataDir, "layer-" + other, "opt")));
        auto m = inst.deployment('m', {.Upper = "fedcba9876543210", .Lower = "default", .OptLower = shared});
        auto owner = inst.deployment('o', {.Upper = shared, .Lower = "none", .OptSharedAcrossDeploys = true});
        auto follower = inst.deployment('f', {.Upper = "0000000000000f0f", .OptUpper = shared, .OptLower = "none", .OptSharedAcrossDeploys = true});
        auto apart = inst.deployment('a', {.Upper = shared, .Lower = "none", .OptSharedAcrossDeploys = false});
        auto elsewhere = inst.deployment('e', {.Upper = other, .Lower = "none", .OptSharedAcrossDeploys = true});
        auto expired = inst.deployment('x', {.Upper = "0000000000000e0e", .OptUpper = shared, .OptLower = "none", .OptSharedAcrossDeploys = true});
        inst.writeList({m.id, owner.id, follower.id, apart.id, elsewhere.id}, expired.id);
        const auto apartBefore = configOf(apart), elsewhereBefore = configOf(elsewhere);
        auto ownerBefore = configOf(owner);

        auto r = decoupleOptUpperForNonSharedMainline(m.id);
        ASSERT_TRUE(r) << r.error().text();
        std::string copy = configOf(owner).OptUpper;
        ASSERT_EQ(copy.size(), 16u);
        EXPECT_NE(copy, shared);
        for (const auto& d : {follower, expired}) EXPECT_EQ(configOf(d).OptUpper, copy) << d.id;
        ownerBefore.OptUpper = copy;
        EXPECT_EQ(configOf(owner), ownerBefore) << "only opt_upper changes";
        EXPECT_EQ(configOf(apart), apartBefore);
        EXPECT_EQ(configOf(elsewhere), elsewhereBefore);
        std::string copied = path::join(kOverlayDataDir, "layer-" + copy, "opt/app/conf");
        EXPECT_EQ(nstest::readFile(copied), "shared\n");
        struct stat st {};
        ASSERT_EQ(::stat(copied.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(nstest::readFile(sharedDir + "/app/conf"), "shared\n");

        // Now nothing names the shared upper live: no conflict, no second copy.
        auto layersBefore = testing::names(std::string(kOverlayDataDir));
        ASSERT_TRUE(decoupleOptUpperForNonSharedMainline(m.id));
        EXPECT_EQ(testing::names(std::string(kOverlayDataDir)), layersBefore);

    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vt::admin
