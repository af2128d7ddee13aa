/*
 * Checks the branch name escaping and parsing on tables of literal strings, and the ref operations
 * against real repositories made with the ostree program in a temporary directory. The fixture
 * makes one empty commit and plants refs to it as plain files, so a test can set up many refs
 * without a commit for each. Results that are lists are sorted before they are compared, and
 * errors from ostree are matched by their leading text.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/debtree/debtree.h"
#include "pkg/debtree/testutil.h"

namespace vt::debtree {
namespace {

using namespace testing;

// Covers the position rule ("-foo" changes, "a-b" does not; ".." changes its first dot only),
// non-ASCII text passing through, and a malformed byte, which comes out as U+FFFD and so cannot be
// restored by unescaping.
TEST(BranchEscape, Table) {
    struct Case {
        std::string in, out;
    };
    std::vector<Case> cases{
        {"libstdc++6", "libstdc_x2b_x2b6"},
        {"1:2.30-1", "1_x3a2.30-1"},
        {"2.0~rc1", "2.0_x7erc1"},
        {"x_y", "x_x5fy"},
        {"-foo", "_x2dfoo"},
        {".profile", "_x2eprofile"},
        {"a-b", "a-b"},
        {"a.b", "a.b"},
        {"amd64", "amd64"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"", ""},
        {"..", "_x2e."},
        {"a/b", "a_x2fb"},
        {"bad\xff", "bad\xef\xbf\xbd"},
        {"~`!@#$%^&*()_+={}[]|\\:;\"'<>,?/",
         "_x7e_x60_x21_x40_x23_x24_x25_x5e_x26_x2a_x28_x29_x5f_x2b_x3d_x7b_x7d_x5b_x5d_x7c_x5c_x3a_x3b_x22_x27"
         "_x3c_x3e_x2c_x3f_x2f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(OstreeRefEscape(c.in), c.out);
    }
}

TEST(BranchEscape, UnescapeTable) {
    struct Case {
        std::string in, out;
    };
    // "_x5fx41" must give "_x41" and not "A": the output of one escape is not scanned again.
    // Incomplete or non-hex sequences stay literal.
    std::vector<Case> cases{
        {"_x5F", "_"},          {"_x5f", "_"},         {"_x41", "A"},       {"_x4", "_x4"},
        {"_xZZ", "_xZZ"},       {"_x5fx41", "_x41"},   {"_xe9", "\xc3\xa9"}, {"_x2dfoo", "-foo"},
        {"plain", "plain"},     {"", ""},              {"_x", "_x"},         {"a_x2", "a_x2"},
        {"1_x3a2.30-1", "1:2.30-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(OstreeRefUnescape(c.in), c.out);
    }
}

TEST(BranchEscape, RoundTrip) {
    std::string ascii;
    // NUL is left out. In this string '.' and '-' stand in the middle and stay plain; the strings
    // below put them first.
    for (int c = 1; c < 128; ++c) ascii.push_back(static_cast<char>(c));
    // "-._x41_" combines a leading dash with text that looks like an escape; it is written
    // "_x2d._x5fx41_x5f".
    for (const std::string& s : {ascii, std::string("-._x41_"), std::string("\xe2\x82\xac\xf0\x9f\x98\x80 ~1"),
                                std::string(".hidden"), std::string("_x5f")}) {
        SCOPED_TRACE(s);
        std::string escaped = OstreeRefEscape(s);
        // A slash left in an escaped field would add a part to the branch.
        EXPECT_EQ(escaped.find('/'), std::string::npos);
        EXPECT_EQ(OstreeRefUnescape(escaped), s);
    }
}

TEST(PackageBranch, MakeAndParse) {
    std::string b = MakePkgBranch("stable", "libstdc++6", "1:2.30-1", "amd64");
    EXPECT_EQ(b, "stable/libstdc_x2b_x2b6/1_x3a2.30-1/amd64");
    auto info = GetDebBaseInfoFromRef(b);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->codename, "stable");
    EXPECT_EQ(info->name, "libstdc++6");
    EXPECT_EQ(info->version, "1:2.30-1");
    EXPECT_EQ(info->arch, "amd64");
    // Slashes inside a field never split it.
    info = GetDebBaseInfoFromRef(MakePkgBranch("a/b", "c", "", "d"));
    // The branch here is "a_x2fb/c//d": the empty version still takes up its place, so there are
    // four parts.
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->codename, "a/b");
    EXPECT_EQ(info->version, "");
    // These split into three, five, one and one parts.
    for (const std::string bad : {"a/b/c", "a/b/c/d/e", "", "abcd"}) {
        auto r = GetDebBaseInfoFromRef(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().text(), "invalid ref: " + bad);
    }
}

// A repository with one empty commit and the given refs pointing at it.
class BranchRepoTest : public ::testing::Test {
protected:
    void SetUp() override {
        repo = tmp / "repo";
        run("/usr/bin/ostree", {"init", "--mode=archive", "--repo=" + repo});
        mkdirs(tmp / "empty");
        // An orphan commit creates no ref, so the repository starts with an empty ref list.
        // Without bindings the commit records no ref name, which suits one commit shared by many
        // refs. The output is the checksum with a newline, trimmed below because addRefs appends
        // its own.
        commit = run("/usr/bin/ostree",
                     {"commit", "--repo=" + repo, "--orphan", "--no-bindings", "--tree=dir=" + tmp / "empty"});
        while (!commit.empty() && commit.back() == '\n') commit.pop_back();
    }
    // Relies on the commit made in SetUp, so r must be the repository that holds it for the refs
    // to resolve.
    void addRefs(const std::string& r, const std::vector<std::string>& refs) {
        // A ref is a file under refs/heads naming its commit.
        for (const auto& ref : refs) writeFile(r + "/refs/heads/" + ref, commit + "\n");
    }
    std::vector<std::string> refsOf(const std::string& r) {
        std::string out = run("/usr/bin/ostree", {"refs", "--repo=" + r});
        std::vector<std::string> lines;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t nl = out.find('\n', pos);
            // A last line without a newline runs to the end of the output.
            if (nl == std::string::npos) nl = out.size();
            if (nl > pos) lines.push_back(out.substr(pos, nl - pos));
            pos = nl + 1;
        }
        // Sorted so that callers can compare with a sorted list, whatever order ostree prints.
        std::sort(lines.begin(), lines.end());
        return lines;
    }
    // Commits a tree holding DEBIAN/control to the ref.
    void commitControl(const std::string& ref, const std::string& control) {
        // The counter gives each call a fresh directory, so no file of an earlier tree ends up in
        // a later commit.
        std::string dir = tmp / ("tree-" + std::to_string(trees++));
        writeFile(dir + "/DEBIAN/control", control);
        run("/usr/bin/ostree", {"commit", "--repo=" + repo, "--branch=" + ref, "--tree=dir=" + dir});
    }

    TempDir tmp;
    std::string repo;
    // Checksum of the empty commit, without a trailing newline.
    std::string commit;
    int trees = 0;
};

TEST_F(BranchRepoTest, QueryRefsByDebInfo) {
    // "foo_x2bx" shares its beginning with "foo" and must not show up in queries for "foo".
    // "stable/odd/ref" has three parts and does not parse as a package branch.
    addRefs(repo, {"stable/foo/1.0/amd64", "stable/foo/1.0/i386", "stable/foo/2.0/amd64", "stable/foo_x2bx/1.0/amd64",
                   "stable/bar/1.0/amd64", "stable/odd/ref", "other/foo/1.0/amd64"});
    struct Case {
        std::string codename, name, version, arch;
        std::vector<std::string> want;
    };
    std::vector<Case> cases{
        {"stable", "foo", "1.0", "", {"stable/foo/1.0/amd64", "stable/foo/1.0/i386"}},
        {"stable", "foo", "1.0", "i386", {"stable/foo/1.0/i386"}},
        // A name without a version lists below codename/name and filters on the architecture.
        {"stable", "foo", "", "amd64", {"stable/foo/1.0/amd64", "stable/foo/2.0/amd64"}},
        {"stable", "foo+x", "1.0", "amd64", {"stable/foo_x2bx/1.0/amd64"}},
        {"stable", "", "", "",
         {"stable/bar/1.0/amd64", "stable/foo/1.0/amd64", "stable/foo/1.0/i386", "stable/foo/2.0/amd64",
          "stable/foo_x2bx/1.0/amd64", "stable/odd/ref"}},
        // Below the codename, a version restricts the parsed branches only.
        {"stable", "", "2.0", "", {"stable/foo/2.0/amd64", "stable/odd/ref"}},
        {"stable", "baz", "", "", {}},
        {"nothing", "", "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.codename + " " + c.name + " " + c.version + " " + c.arch);
        auto got = QueryRefsByDebInfo(c.codename, c.name, c.version, c.arch, repo);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        std::vector<std::string> sorted = *got;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(sorted, c.want);
    }
    // The fallback is the opposite of the expected value, so an error fails the check instead of
    // passing as an answer.
    EXPECT_TRUE(packageExisted("stable", "foo", "2.0", "amd64", repo).value_or(false));
    EXPECT_FALSE(packageExisted("stable", "foo", "2.0", "i386", repo).value_or(true));
    // A repository that cannot be read must give an error, not an empty list.
    auto err = QueryRefsByDebInfo("stable", "", "", "", tmp / "no-repo");
    ASSERT_FALSE(err.has_value());
    EXPECT_EQ(err.error().text().rfind("failed to get refs: failed to execute ostree refs command: ", 0), 0u)
        << err.error().text();
    EXPECT_FALSE(packageExisted("stable", "foo", "1.0", "amd64", tmp / "no-repo").has_value());
}

TEST_F(BranchRepoTest, SourceOfAConvertedTree) {
    commitControl("s/a/1/all", "Package: a\nSource: foo\nVersion: 1\n");
    commitControl("s/b/1/all", "Package: bar\nVersion: 1\n");
    commitControl("s/c/1/all", "Package: c\nSource: foo (1.2)\n");
    // Source is present but empty here, and the expected result is empty too, not "d".
    commitControl("s/d/1/all", "Package: d\nSource:\n");
    // A continuation line with no field before it makes the control file unparsable.
    commitControl("s/e/1/all", " leading continuation\n");
    struct Case {
        std::string ref, want;
    };
    for (const Case& c : std::vector<Case>{{"s/a/1/all", "foo"}, {"s/b/1/all", "bar"}, {"s/c/1/all", "foo (1.2)"},
                                           {"s/d/1/all", ""}}) {
        SCOPED_TRACE(c.ref);
        auto got = GetOstreeRefDebSource(repo, c.ref);
        ASSERT_TRUE(got.has_value()) << got.error().text();
        EXPECT_EQ(*got, c.want);
    }
    auto bad = GetOstreeRefDebSource(repo, "s/e/1/all");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "failed to parse deb control file: invalid package status block");
    // This ref points at the empty commit, so reading DEBIAN/control from it fails before any
    // parsing.
    addRefs(repo, {"s/none/1/all"});
    auto missing = GetOstreeRefDebSource(repo, "s/none/1/all");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text().rfind("failed to get deb source: failed to execute ostree cat command: ", 0), 0u);
}

TEST_F(BranchRepoTest, BatchedDeletionStopsAtTheFailedGroup) {
    std::vector<std::string> refs;
    // Numbering from 100 keeps the names at three digits, so their creation order is also their
    // sorted order and can be compared with refsOf directly.
    for (int i = 0; i < 25; ++i) refs.push_back("g/r" + std::to_string(100 + i));
    addRefs(repo, refs);
    EXPECT_TRUE(DeleteRefsWithGroup(tmp / "no-repo", "ignored", {}, 10).has_value());  // runs nothing

    std::vector<std::string> withBad = refs;
    // Index 10 opens the second group of ten, so the first group has already been deleted when the
    // error occurs.
    withBad[10] = "in valid";  // refused by the program: the second group fails at its start
    auto r = DeleteRefsWithGroup(repo, "", withBad, 10);
    ASSERT_FALSE(r.has_value());
    // The deletions of the first group stay done; the refs behind the failed one stay.
    EXPECT_EQ(r.error().text().rfind("failed to delete refs: failed to execute ostree refs --delete command: ", 0), 0u);
    std::vector<std::string> left = refsOf(repo);
    // g/r100 to g/r109 are gone and 15 refs remain, among them g/r110, whose name was replaced in
    // the list by the bad one.
    std::vector<std::string> want(refs.begin() + 10, refs.end());
    EXPECT_EQ(left, want);

    // The 15 remaining refs take one full group and one of five.
    ASSERT_TRUE(DeleteRefsWithGroup(repo, "", want, 10).has_value());
    EXPECT_TRUE(refsOf(repo).empty());
}

TEST_F(BranchRepoTest, PullAndDeleteRemoteRefs) {
    std::vector<std::string> refs;
    // Twelve refs need two groups of at most ten, so the pull and the deletion both cross a group
    // boundary.
    for (int i = 0; i < 12; ++i) refs.push_back("stable/p" + std::to_string(i) + "/1/all");
    addRefs(repo, refs);
    std::string dest = tmp / "dest";
    run("/usr/bin/ostree", {"init", "--mode=archive", "--repo=" + dest});
    ASSERT_TRUE(DeleteRemoteRefs(dest, "tmp-remote").has_value());  // nothing there yet
    ASSERT_TRUE(PullRefsWithGroup(dest, repo, "tmp-remote", refs, 10).has_value());
    // Has to follow the pull, which brings the commit into dest. This local ref shows later that
    // deleting by remote leaves refs without the remote prefix alone.
    run("/usr/bin/ostree", {"refs", "--repo=" + dest, "--create=kept", commit});
    std::vector<std::string> want{"kept"};
    for (const auto& ref : refs) want.push_back("tmp-remote:" + ref);
    // Needed because "p10" sorts before "p2", unlike the order of creation.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(refsOf(dest), want);

    ASSERT_TRUE(DeleteRemoteRefs(dest, "tmp-remote").has_value());
    EXPECT_EQ(refsOf(dest), std::vector<std::string>{"kept"});

    auto r = PullRefsWithGroup(dest, repo, "tmp-remote", {"stable/missing/1/all"}, 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text().rfind("failed to pull local: failed to execute ostree pull-local command: ", 0), 0u);
    // The listing fails first, so the error names that step and not the deletion.
    auto d = DeleteRemoteRefs(tmp / "no-repo", "tmp-remote");
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().text().rfind("failed to get refs: ", 0), 0u);
}

}  // namespace
}  // namespace vt::debtree
