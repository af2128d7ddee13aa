// The deployment refs on real repositories of a throwaway installation.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/subcmd/admin/engine/installation_testing.h"
#include "internal/subcmd/admin/engine/refs.h"

namespace vt::admin {
namespace {

using testing::Installation;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and must
// leave the test body itself.
#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

// An error comes back as a single entry in angle brackets, so a comparison fails and shows its
// text. Sorting lets the expected lists be written in alphabetical order.
std::vector<std::string> allRefs(const std::string& repo) {
    auto refs = ostree::GetRefsWithPrefix(repo, "", ostree::FullNames::Yes);
    if (!refs) return {"<" + refs.error().text() + ">"};
    std::sort(refs->begin(), refs->end());
    return *refs;
}

// A failed ASSERT_TRUE leaves only this helper; the calling test is marked as failed but goes on.
void createRefs(const std::string& repo, const std::string& commit, const std::vector<std::string>& names) {
    for (const auto& n : names) ASSERT_TRUE(ostree::CreateRefForce(repo, commit, n)) << n;
}

TEST(DeployRefs, NextMajorCountsOnlyNumberedGenerations) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        Installation inst;
        auto a = inst.deployment('a');
        const std::string repo(kDataRepo);
        EXPECT_EQ(*nextDeployRefMajor(repo), 0);
        // Neither a non-numeric major nor a name of two parts counts.
        createRefs(repo, a.dataCommit, {"deployment/x/0", "deployment/7"});
        EXPECT_EQ(*nextDeployRefMajor(repo), 0);
        struct Step {
            std::vector<std::string> add, remove;
            int want;
        };
        // The steps build on each other: each one starts from the refs the one before left. The
        // second finds major 0, adds 1 and removes 0, so only 1 is left and 0 is free again.
        const std::vector<Step> steps = {
            {{"deployment/0/0"}, {}, 1},                       // {0}
            {{"deployment/1/0"}, {"deployment/0"}, 0},         // {1}
            {{"deployment/0/0", "deployment/2/expired"}, {"deployment/1"}, 1},  // {0, 2}
            {{"deployment/1/booted"}, {"deployment/2"}, 2},    // {0, 1}
        };
        for (const auto& s : steps) {
            createRefs(repo, a.dataCommit, s.add);
            // Names such as "deployment/0" are prefixes here: the delete takes away the refs below
            // them.
            for (const auto& r : s.remove) ASSERT_TRUE(ostree::DeleteRefs(repo, {r}));
            auto majors = listDeployMajorNumbers(repo);
            ASSERT_TRUE(majors);
            SCOPED_TRACE(sprintf("%v", *majors));
            EXPECT_EQ(*nextDeployRefMajor(repo), s.want);
        }
    });
}

TEST(DeployRefs, OtherGenerationsAndDeprecatedRefsGoWhileNeighboursStay) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        Installation inst;
        auto a = inst.deployment('a');
        const std::string data(kDataRepo), sys(kSystemRepo);
        // Both repositories get the same names, so the different results below come from the
        // repository kind alone. Each group that must go has a near neighbour that must stay, such
        // as "a/bc/z" beside "a/b/x" and "deb-ostree/mainline" beside "deb-ostree/main".
        const std::vector<std::string> common = {
            "deployment/1/0",   "deployment/1/expired", "deployment/0/0",   "deployment/10/0",  "deployment/2/booted",
            "ostree/1/2/3",     "ostree/12/3/45",       "ostree/1/2/x",     "ostree/keep",      "deb-ostree/main",
            "deb-ostree/pkg",   "deb-ostree/last-applied", "deb-ostree/mainline", "a/b/x", "a/b/c/d", "a/bc/z"};
        createRefs(data, a.dataCommit, common);
        createRefs(sys, a.sysCommit, common);
        // A ref of the remote "default", as older installations left them.
        ASSERT_TRUE(nstest::makeDirs(sys + "/refs/remotes/default/a/b"));
        // Written as a plain file holding the commit, which is how ostree stores a ref of a
        // remote; it is listed as "default:a/b/y".
        ASSERT_TRUE(nstest::writeFile(sys + "/refs/remotes/default/a/b/y", a.sysCommit + "\n"));
        ASSERT_TRUE(nstest::makeDirs("/etc/immutable.conf"));
        // The blanks and the newline around the name must be trimmed before it is split.
        ASSERT_TRUE(nstest::writeFile(std::string(kBaseNameFile), "  a/b/c/d\n"));

        cleanDeployRefs(1);
        // The data repository loses the three fixed deb-ostree names but keeps everything under
        // "a/b", since the base name is not applied to it.
        EXPECT_EQ(allRefs(data), (std::vector<std::string>{"a/b/c/d", "a/b/x", "a/bc/z", "deb-ostree/mainline",
                                                            "deployment/1/0", "deployment/1/expired", "ostree/1/2/x",
                                                            "ostree/keep"}));
        // Here it is the other way round: the deb-ostree names stay, and the refs under "a/b" go,
        // the one of the remote included.
        EXPECT_EQ(allRefs(sys), (std::vector<std::string>{"a/bc/z", "deb-ostree/last-applied", "deb-ostree/main",
                                                           "deb-ostree/mainline", "deb-ostree/pkg", "deployment/1/0",
                                                           "deployment/1/expired", "ostree/1/2/x", "ostree/keep"}));

        // Keeping 10 removes 1 without touching 10, whose name only begins like it.
        createRefs(data, a.dataCommit, {"deployment/10/0"});
        ASSERT_TRUE(cleanRepoDeployRefs(data, 10, RepoKind::Data));
        EXPECT_TRUE(ostree::RefExists(data, "deployment/10/0"));
        EXPECT_FALSE(ostree::RefExists(data, "deployment/1/0"));

        // A base name without four segments removes nothing under it.
        createRefs(sys, a.sysCommit, {"a/b/x"});
        // Three segments, five segments, four with the first two empty, and a leading dash: each
        // is refused before a prefix is built. The ref "a/b/x" was created again above because the
        // first cleanup had removed it.
        for (const char* bad : {"a/b/c", "a/b/c/d/e", "//c/d", "-a/b/c/d"}) {
            SCOPED_TRACE(bad);
            ASSERT_TRUE(nstest::writeFile(std::string(kBaseNameFile), bad));
            cleanDeprecatedRefs(sys, RepoKind::System);
            EXPECT_TRUE(ostree::RefExists(sys, "a/b/x"));
            EXPECT_TRUE(ostree::RefExists(sys, "a/bc/z"));
        }
    });
}

TEST(DeployRefs, DeletingAGenerationInBothRepositories) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        Installation inst;
        auto a = inst.deployment('a');
        const std::string data(kDataRepo), sys(kSystemRepo);
        // "deployment/30/0" shows that deleting major 3 goes by whole name parts and not by
        // leading characters.
        createRefs(data, a.dataCommit, {"deployment/3/0", "deployment/3/expired", "deployment/30/0"});
        // The two repositories hold different names under major 3, as the delete works by prefix
        // and needs no matching pairs.
        createRefs(sys, a.sysCommit, {"deployment/3/0", "deployment/3/booted"});
        deleteDeployRefs(3);
        EXPECT_EQ(allRefs(data), (std::vector<std::string>{"deployment/30/0"}));
        // An empty result also rules out a listing error, which would have given one entry.
        EXPECT_TRUE(allRefs(sys).empty());
        deleteDeployRefs(3);  // nothing left: only warnings

        // One pair: the data commit and the system commit of the checkout.
        ASSERT_TRUE(createRefPair(a.id, "deployment/4/0"));
        EXPECT_EQ(*ostree::GetCommitFromRef(data, "deployment/4/0"), a.dataCommit);
        EXPECT_EQ(*ostree::GetCommitFromRef(sys, "deployment/4/0"), a.sysCommit);
        // The ID is split before any ref is written, so this call fails without leaving half a
        // pair. The text joins the context added by createRefPair with the error of the split.
        auto bad = createRefPair("not-an-id", "deployment/4/1");
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().text(), "failed to split data deploy ID not-an-id: invalid commitID format: \"not-an-id\"");
    });
}

}  // namespace
}  // namespace vt::admin
