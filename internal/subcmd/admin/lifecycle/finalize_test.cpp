// Finalize in a throwaway installation with real repositories: the GRUB defaults file, the
// expired line, the upgrade-failed marks, the merge cache and the pending-clean mark, for the
// booted deployment first in the list, listed further down, not listed, and an empty list.
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/subcmd/admin/deploy/deploy_testing.h"
#include "internal/subcmd/admin/engine/marks.h"
#include "internal/subcmd/admin/lifecycle/manager.h"

namespace vt::admin {
namespace {

using testing::Deployment;
using testing::DeployInstallation;

bool exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// The expected text of a status list without an expired line: IDs a and b give "a\nb\n", no IDs
// give the empty string.
std::string listOf(const std::vector<std::string>& ids) {
    std::string s;
    for (const auto& id : ids) s += id + "\n";
    return s;
}

TEST(Finalize, ClearsTheUpgradeCycle) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    // The position of the booted deployment decides which marks go: in First it is also the
    // default, in Second and Unlisted the default is b, so two deployments are cleared.
    enum class Where { First, Second, Unlisted, Empty };
    const std::pair<const char*, Where> cases[] = {
        {"booted first", Where::First}, {"booted second", Where::Second},
        {"booted not listed", Where::Unlisted}, {"empty list beside other deployments", Where::Empty}};
    for (const auto& [name, where] : cases) {
        SCOPED_TRACE(name);
        // An ASSERT that fails inside the lambda leaves only the lambda, so the loop still goes on
        // to the next case after the status is compared.
        int status = nstest::runInPrivateNamespace([where] {
            DeployInstallation inst;
            Deployment a = inst.booted, b = inst.deployment('b'), e = inst.deployment('e');
            // One ID without a checkout stays in the list: the IDs are written as listed.
            std::string gone = std::string(64, 'f') + ".0";
            std::vector<std::string> ids;
            switch (where) {
                case Where::First: ids = {a.id, b.id, gone}; break;
                case Where::Second: ids = {b.id, a.id, gone}; break;
                case Where::Unlisted: ids = {b.id, gone}; break;
                case Where::Empty: break;
            }
            // The second argument is the expired ID. The empty case passes none, so its file has
            // no content at all, which is what the check after the refusal expects.
            inst.writeList(ids, where == Where::Empty ? "" : e.id);
            ASSERT_TRUE(nstest::makeDirs(std::string(kGrubDefaultDir)));
            ASSERT_TRUE(nstest::writeFile(std::string(kGrubDefaultSecondFile), "GRUB_DEFAULT=1\n"));
            // All three deployments get a mark, so that the checks below can tell a mark that was
            // cleared from one that was left alone.
            for (const auto& d : {a, b, e}) ASSERT_TRUE(createUpgradeFailedMarkFile(d.id));
            ASSERT_TRUE(nstest::makeDirs(std::string(kRunDir)));
            ASSERT_TRUE(nstest::writeFile(std::string(kMergeCacheFile), "{}"));
            // The merge cache ref is planted in both repositories; without it the search for
            // leftover refs below would pass even if nothing had been deleted.
            ASSERT_TRUE(ostree::CreateRefForce(std::string(kDataRepo), b.dataCommit, std::string(kMergeCacheRef)));
            ASSERT_TRUE(ostree::CreateRefForce(std::string(kSystemRepo), b.sysCommit, std::string(kMergeCacheRef)));

            auto r = NewManager().Finalize();
            if (where == Where::Empty) {
                // Beside other deployments an empty list is a damaged one: nothing changes.
                ASSERT_FALSE(r);
                EXPECT_NE(r.error().text().find("damaged status list /persistent/ostree/data/status.list: it names no deployment"),
                          std::string::npos)
                    << r.error().text();
                EXPECT_EQ(nstest::readFile(std::string(kStatusListFile)), "");
                // The refusal comes before the loop over the marks and before the merge cache is
                // dropped, so all of these must survive.
                for (const auto& d : {a, b, e}) EXPECT_TRUE(isDeployUpgradeFailed(d.id));
                EXPECT_TRUE(exists(std::string(kMergeCacheFile)));
                return;
            }
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_FALSE(exists(std::string(kGrubDefaultSecondFile)));
            // listOf adds no "expired:" line, so equality shows both that the expired entry is
            // gone and that the ID without a checkout kept its place.
            EXPECT_EQ(nstest::readFile(std::string(kStatusListFile)), listOf(ids));
            // The installation starts with "old menu\n", so different content means that the menu
            // was generated anew.
            EXPECT_NE(nstest::readFile(std::string(kGrubCfg)), "old menu\n");
            EXPECT_FALSE(isDeployUpgradeFailed(a.id));
            // The default's mark goes too; a deployment that is neither keeps its own.
            EXPECT_EQ(isDeployUpgradeFailed(b.id), where == Where::First);
            // The entry of e leaves the list, but its mark stays: only the booted and the first
            // listed deployment are cleared.
            EXPECT_TRUE(isDeployUpgradeFailed(e.id));
            // The flag follows the booted deployment, even where b is the default or a is not
            // listed.
            EXPECT_TRUE(needPendingClean(a.id));
            EXPECT_FALSE(needPendingClean(b.id));
            EXPECT_FALSE(exists(std::string(kMergeCacheFile)));
            for (auto repo : {kDataRepo, kSystemRepo}) {
                auto refs = ostree::GetRefsWithRevision(std::string(repo), "");
                ASSERT_TRUE(refs);
                EXPECT_EQ(refs->count(std::string(kMergeCacheRef)), 0u) << repo;
            }
            EXPECT_TRUE(testing::names(std::string(kDataDir)).count("status.list") == 1);
            // A name beginning with "status.list-" would be a pending list left behind by the
            // commit.
            for (const auto& n : testing::names(std::string(kDataDir))) EXPECT_FALSE(n.starts_with("status.list-")) << n;
        });
        EXPECT_EQ(status, 0);
    }
}

// A menu that cannot be generated: the list, the GRUB menu and the marks stay, no pending list.
TEST(Finalize, FailedMenuChangesTheListAndMarksNot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
                  DeployInstallation inst;
                  Deployment a = inst.booted, e = inst.deployment('e');
                  // The file starts as the ID of a followed by the line "expired:" with the ID of
                  // e, which is the text compared after the failure.
                  inst.writeList({a.id}, e.id);
                  ASSERT_TRUE(createUpgradeFailedMarkFile(a.id));
                  // The presence of this file makes the menu generator of the test installation
                  // fail, which stops the commit halfway.
                  ASSERT_TRUE(nstest::writeFile(testing::kGeneratorFail, "broken\n"));
                  auto r = NewManager().Finalize();
                  ASSERT_FALSE(r);
                  // The outer "failed to finalize: " is added by the manager's facade, the rest by
                  // finalize itself.
                  EXPECT_TRUE(r.error().text().starts_with("failed to finalize: failed to update grub: ")) << r.error().text();
                  // The expired line is still there: the new list must not replace the live one
                  // before the menu has been generated.
                  EXPECT_EQ(nstest::readFile(std::string(kStatusListFile)), a.id + "\nexpired:" + e.id + "\n");
                  EXPECT_EQ(nstest::readFile(std::string(kGrubCfg)), "old menu\n");
                  // The error returns before the second part of finalize, so neither the mark nor
                  // the flag of the booted deployment may have changed.
                  EXPECT_TRUE(isDeployUpgradeFailed(a.id));
                  EXPECT_FALSE(needPendingClean(a.id));
                  for (const auto& n : testing::names(std::string(kDataDir))) EXPECT_FALSE(n.starts_with("status.list-")) << n;
              }),
              0);
}

}  // namespace
}  // namespace vt::admin
