#include "pkg/deployid/deployid.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "pkg/mount/nstest/nstest.h"

namespace vt::deployid {
namespace {

const std::string kC(64, 'a');
const std::string kD = std::string(63, '0') + "F";

TEST(DeployID, CommitIDAndHex) {
    EXPECT_TRUE(IsValidCommitID(kC));
    EXPECT_TRUE(IsValidCommitID(kD));
    EXPECT_FALSE(IsValidCommitID(std::string(63, 'a')));
    EXPECT_FALSE(IsValidCommitID(std::string(65, 'a')));
    EXPECT_FALSE(IsValidCommitID(std::string(63, 'a') + "g"));
    EXPECT_TRUE(IsHexString("09afAF"));
    EXPECT_TRUE(IsHexString(""));
    EXPECT_FALSE(IsHexString("0x1"));
}

TEST(DeployIDSyntax, FullIDsOnly) {
    const std::string hex = std::string(32, 'a') + std::string(32, 'F');
    for (const auto& ok : {hex + ".0", hex + ".-1", hex + ".+3", hex + ".9223372036854775807", hex + ".007"}) {
        SCOPED_TRACE(ok);
        EXPECT_TRUE(isValidDeployID(ok));
    }
    for (const auto& bad : {hex, hex.substr(1) + ".0", hex + ".x", hex + ".", hex + ".1.2", hex + ".9223372036854775808",
                            hex.substr(1) + "g.0", std::string(".0")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(isValidDeployID(bad));
    }
}

// A name below the overlay data directory: a bare commit ID is one, a path is none.
TEST(DeployIDSyntax, SafeIDsAreOnePathComponent) {
    for (const auto& ok : {kC, kC + ".0", kC + ".-1", kD + ".007"}) {
        SCOPED_TRACE(ok);
        EXPECT_TRUE(isSafeDeployID(ok));
    }
    for (const auto& bad : {std::string(), std::string("."), std::string(".."), kC + "/", "../" + kC, kC + ".0/x",
                            kC + "\\.0", kC + ".x", kC.substr(1)}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(isSafeDeployID(bad));
    }
}

TEST(DeployID, Split) {
    struct Case {
        std::string id, commit, index, err;
    };
    const Case cases[] = {
        {kC, kC, "0", ""},
        {kC + ".3", kC, "3", ""},
        {kC + ".007", kC, "007", ""},
        {kC + ".-1", kC, "-1", ""},
        {kC + ".+2", kC, "+2", ""},
        {kC + ".9223372036854775807", kC, "9223372036854775807", ""},
        {kC + ".9223372036854775808", "", "", "invalid index in deploy ID: \"" + kC + ".9223372036854775808\""},
        {kC + ".1.2", "", "", "invalid index in deploy ID: \"" + kC + ".1.2\""},
        {kC + ".", "", "", "invalid index in deploy ID: \"" + kC + ".\""},
        {kC + ".x", "", "", "invalid index in deploy ID: \"" + kC + ".x\""},
        {std::string(63, 'a') + ".0", "", "", "invalid commitID in deploy ID: \"" + std::string(63, 'a') + ".0\""},
        {std::string(65, 'a'), "", "", "invalid commitID format: \"" + std::string(65, 'a') + "\""},
        {"", "", "", "invalid commitID format: \"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto r = SplitDeployID(c.id);
        if (c.err.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(r->commitID, c.commit);
            EXPECT_EQ(r->index, c.index);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.err);
        }
    }
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override { dir_ = nstest::makeTempDir("deployid"); }
    void TearDown() override { ASSERT_EQ(::system(("rm -rf " + dir_).c_str()), 0); }
    std::string dir_;
};

using NextDeployID = TempDir;

TEST_F(NextDeployID, HighestIndexOfEveryDirectoryPlusOne) {
    const std::string data = dir_ + "/data", overlay = dir_ + "/overlay";
    ASSERT_TRUE(nstest::makeDirs(data));
    ASSERT_TRUE(nstest::makeDirs(overlay));
    auto next = GetNextDeployID(data, kC, {overlay});
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, kC + ".0");

    ASSERT_TRUE(nstest::makeDirs(data + "/" + kC + ".0"));
    ASSERT_TRUE(nstest::writeFile(data + "/" + kC + ".3", ""));  // any kind of entry counts
    ASSERT_TRUE(nstest::makeDirs(data + "/" + kC + ".x"));
    ASSERT_TRUE(nstest::makeDirs(data + "/" + kD + ".9"));  // another commit
    EXPECT_EQ(*GetNextDeployID(data, kC, {overlay}), kC + ".4");

    // An index used only in the overlay directory is not handed out again.
    ASSERT_TRUE(nstest::makeDirs(overlay + "/" + kD + ".2"));
    EXPECT_EQ(*GetNextDeployID(data, kD, {overlay}), kD + ".10");
    EXPECT_EQ(*GetNextDeployID(overlay, kD), kD + ".3");

    // A missing directory contributes nothing.
    EXPECT_EQ(*GetNextDeployID(dir_ + "/missing", kC, {data}), kC + ".4");
}

TEST_F(NextDeployID, PatternCharactersInTheCommitAreText) {
    ASSERT_TRUE(nstest::makeDirs(dir_ + "/" + kC + ".5"));
    // Expanded as a shell pattern, "*" would match the entry above.
    auto r = GetNextDeployID(dir_, "*");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "*.0");
}

TEST(StatusList, Parse) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> ids;
        std::string expired;
    };
    const std::string a = kC + ".0", b = kC + ".1", c = kD + ".0";
    const Case cases[] = {
        {"plain", a + "\n" + b + "\n", {a, b}, ""},
        {"no final newline", a + "\n" + b, {a, b}, ""},
        {"blanks, tabs, carriage returns, blank lines", "\n  " + a + " \r\n\n\t" + b + "\t\n\n", {a, b}, ""},
        {"expired", a + "\nexpired:" + c + "\n", {a}, c},
        {"expired with blanks", a + "\nexpired:   " + c + "  \n", {a}, c},
        {"later expired wins", "expired:" + b + "\n" + a + "\nexpired:" + c + "\n", {a}, c},
        {"expired also listed", a + "\n" + c + "\nexpired:" + c + "\n", {a, c}, ""},
        {"repeated id", a + "\n" + b + "\n" + a + "\n", {a, b}, ""},
        {"bare commit and signed index", kC + "\n" + kD + ".-1\n", {kC, kD + ".-1"}, ""},
        {"empty", "", {}, ""},
        {"blank lines only", "\n \n\t\n", {}, ""},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        auto r = ParseStatusList(cs.content);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->deployIDs, cs.ids);
        EXPECT_EQ(r->expiredID, cs.expired);
    }
}

// A line that is no deploy ID is damage (a list cut off, overwritten, edited by hand): the whole
// reading fails and names the line, so that nothing is decided on what is left of the list.
TEST(StatusList, DamagedLinesFailWithTheirNumber) {
    struct Case {
        const char* name;
        std::string content;
        std::string err;
    };
    const std::string a = kC + ".0", b = kD + ".1";
    const Case cases[] = {
        {"cut off in the second line", a + "\n" + b.substr(0, 30), "line 2: \"" + b.substr(0, 30) + "\" is not a deploy ID"},
        {"cut off after the point", a + "\n" + kD + ".", "line 2: \"" + kD + ".\" is not a deploy ID"},
        {"garbage after blank lines", a + "\n\n\nwhatever\n", "line 4: \"whatever\" is not a deploy ID"},
        {"binary zeros", std::string("\0\0\0", 3), "line 1: \"\\x00\\x00\\x00\" is not a deploy ID"},
        {"other key", a + "\nfoo:bar\n", "line 2: \"foo:bar\" is not a deploy ID"},
        {"key in other case", a + "\nExpired:" + b + "\n", "line 2: \"Expired:" + b + "\" is not a deploy ID"},
        {"expired without ID", a + "\nexpired:\n", "line 2: \"expired:\" names no expired deploy ID"},
        {"expired cut off", a + "\nexpired:" + b.substr(0, 10), "line 2: \"expired:" + b.substr(0, 10) + "\" names no expired deploy ID"},
        {"two IDs on one line", a + " " + b + "\n", "line 1: \"" + a + " " + b + "\" is not a deploy ID"},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        auto r = ParseStatusList(cs.content);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), cs.err);
    }
}

using ReadStatusListTest = TempDir;

TEST_F(ReadStatusListTest, MissingFileIsEmptyOtherFailuresAreErrors) {
    auto missing = ReadStatusList(dir_ + "/status.list");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->deployIDs.empty());
    EXPECT_EQ(missing->expiredID, "");

    ASSERT_TRUE(nstest::writeFile(dir_ + "/status.list", kC + ".0\nexpired:" + kD + ".1\n"));
    auto ok = ReadStatusList(dir_ + "/status.list");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->deployIDs, std::vector<std::string>{kC + ".0"});
    EXPECT_EQ(ok->expiredID, kD + ".1");

    auto dirErr = ReadStatusList(dir_);
    ASSERT_FALSE(dirErr);
    EXPECT_EQ(dirErr.error().text(), "failed to read status list: read " + dir_ + ": is a directory");
}

// Read from a file, a damaged list names the file; a list that names no deployment while its
// directory holds deployments is damage too (the list was emptied or lost), and the error tells
// which IDs the directory holds. Not a deployment: other entries, files, temporary lists.
TEST_F(ReadStatusListTest, DamagedOrEmptyBesideDeploymentsFailsNamingTheFile) {
    const std::string list = dir_ + "/status.list";
    const std::string a = kC + ".0", b = kD + ".1";
    ASSERT_TRUE(nstest::writeFile(list, a + "\n" + b.substr(0, 20)));
    auto cut = ReadStatusList(list);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().text(), "damaged status list " + list + ": line 2: \"" + b.substr(0, 20) + "\" is not a deploy ID");

    // Nothing beside the list but what is no deployment: an empty or missing list is no damage.
    ASSERT_TRUE(nstest::makeDirs(dir_ + "/tmp-deploy-1"));
    ASSERT_TRUE(nstest::makeDirs(dir_ + "/" + kC + ".x"));
    ASSERT_TRUE(nstest::writeFile(dir_ + "/" + kD + ".7", ""));
    ASSERT_TRUE(nstest::writeFile(dir_ + "/status.list-123", a + "\n"));
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
    };
    for (const Case& c : {Case{"missing", std::nullopt}, Case{"empty", ""}, Case{"blank", "\n\n"}}) {
        SCOPED_TRACE(c.name);
        ::unlink(list.c_str());
        if (c.content) {
            ASSERT_TRUE(nstest::writeFile(list, *c.content));
        }
        auto r = ReadStatusList(list);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_TRUE(r->deployIDs.empty());
    }

    ASSERT_TRUE(nstest::makeDirs(dir_ + "/" + b + "/checkout"));
    ASSERT_TRUE(nstest::makeDirs(dir_ + "/" + a));
    const std::string holds = "damaged status list " + list + ": it names no deployment, but " + dir_ +
                              " holds the deployments " + b + " " + a +  // in name order
                              "; write the IDs of those to keep into it, one a line, the default first";
    for (const Case& c : {Case{"missing", std::nullopt}, Case{"empty", ""}, Case{"blank", "\n \n"},
                          Case{"only an expired line naming another", "expired:" + kC + ".5\n"}}) {
        SCOPED_TRACE(c.name);
        ::unlink(list.c_str());
        if (c.content) {
            ASSERT_TRUE(nstest::writeFile(list, *c.content));
        }
        auto r = ReadStatusList(list);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), holds);
    }
    // The expired deployment is named: only the other one is missing from the list.
    ASSERT_TRUE(nstest::writeFile(list, "expired:" + a + "\n"));
    auto r = ReadStatusList(list);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "damaged status list " + list + ": it names no deployment, but " + dir_ +
                                    " holds the deployments " + b +
                                    "; write the IDs of those to keep into it, one a line, the default first");
    ASSERT_TRUE(nstest::writeFile(list, b + "\n"));
    EXPECT_TRUE(ReadStatusList(list));
}

TEST(StatusList, ValidateAndUnique) {
    EXPECT_TRUE(ValidateDeployIDs({"a", "b"}, "c"));
    auto exp = ValidateDeployIDs({"a", "b"}, "b");
    ASSERT_FALSE(exp);
    EXPECT_EQ(exp.error().text(), "expired deploy ID b cannot appear in deploy IDs");
    auto dup = ValidateDeployIDs({"a", "b", "c", "b", "a"}, "");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().text(), "duplicate deploy ID found: b");
    EXPECT_EQ(UniqueSliceString({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_TRUE(UniqueSliceString({}).empty());
}

using OstreeParent = TempDir;

TEST_F(OstreeParent, CurrentLegacyAndFailures) {
    const std::string id = kD + ".2";
    ASSERT_TRUE(nstest::makeDirs(dir_ + "/usr/share/vantrel/state"));
    ASSERT_TRUE(nstest::writeFile(dir_ + "/usr/ostree-parent", "legacy\n"));
    auto legacy = ReadOstreeParentFile(dir_);
    ASSERT_TRUE(legacy) << legacy.error().text();
    EXPECT_EQ(*legacy, "legacy");

    ASSERT_TRUE(nstest::writeFile(dir_ + "/usr/share/vantrel/state/ostree-parent", " " + id + "\n"));
    EXPECT_EQ(*ReadOstreeParentFile(dir_), id);

    ASSERT_TRUE(nstest::writeFile(dir_ + "/usr/share/vantrel/state/ostree-parent", ""));
    EXPECT_EQ(*ReadOstreeParentFile(dir_), "");

    // Unreadable (not missing) current file: an error, even with the legacy file present.
    ASSERT_EQ(::unlink((dir_ + "/usr/share/vantrel/state/ostree-parent").c_str()), 0);
    ASSERT_TRUE(nstest::makeDirs(dir_ + "/usr/share/vantrel/state/ostree-parent"));
    auto bad = ReadOstreeParentFile(dir_);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "failed to read ostree-parent file: read " + dir_ +
                                      "/usr/share/vantrel/state/ostree-parent: is a directory");

    auto none = ReadOstreeParentFile(dir_ + "/nothing");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "failed to read ostree-parent file: open " + dir_ +
                                       "/nothing/usr/ostree-parent: no such file or directory");
}

// The file is replaced, never written through: a hard link shared with another tree keeps
// that tree's ID.
TEST_F(OstreeParent, WriteReplacesOnlyThisTreesName) {
    const std::string t1 = dir_ + "/t1", t2 = dir_ + "/t2";
    ASSERT_TRUE(writeOstreeParentFile(t1, "old.0"));
    ASSERT_TRUE(nstest::makeDirs(t2 + "/usr/share/vantrel/state"));
    ASSERT_EQ(::link((t1 + "/usr/share/vantrel/state/ostree-parent").c_str(),
                     (t2 + "/usr/share/vantrel/state/ostree-parent").c_str()),
              0);
    ASSERT_TRUE(writeOstreeParentFile(t1, "new.0"));
    EXPECT_EQ(nstest::readFile(t1 + "/usr/share/vantrel/state/ostree-parent"), "new.0\n");
    EXPECT_EQ(nstest::readFile(t2 + "/usr/share/vantrel/state/ostree-parent"), "old.0\n");
    EXPECT_EQ(*ReadOstreeParentFile(t1), "new.0");
    EXPECT_EQ(writeOstreeParentFile(t1, "").error().text(), "parameter sysDeployID is empty");
}

// A data checkout may come from outside (a tree imported from an export file): a link on the
// way to the file, to a directory outside the tree, is refused and nothing outside changes; a
// link at the file itself is replaced by the file, not written through. The checkout lies below
// the installation's own directories: a link at its root is refused too.
TEST(OstreeParentInTree, NoLinkOnTheWayIsFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    int status = nstest::runInPrivateNamespace([] {
        const std::string root = "/tmp/tree", outside = "/tmp/outside";
        const std::string file = root + "/usr/share/vantrel/state/ostree-parent";
        ASSERT_TRUE(nstest::makeDirs(outside + "/usr/share/vantrel/state"));
        ASSERT_TRUE(nstest::writeFile(outside + "/usr/share/vantrel/state/ostree-parent", "outside.0\n"));
        const std::string before = nstest::treeState(outside);
        struct Case {
            std::string link;    // below the root ("": the root itself)
            std::string target;  // empty: the same path below the outside directory
            bool refused;
        } cases[] = {
            {"", "", true},
            {"usr", "", true},
            {"usr/share", "", true},
            {"usr/share/vantrel", "", true},
            {"usr/share/vantrel", "../../../outside/usr/share/vantrel", true},
            {"usr/share/vantrel/state", "", true},
            {"usr/share/vantrel/state", outside + "/missing", true},
            {"usr/share/vantrel/state/ostree-parent", "", false},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.link + " -> " + c.target);
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
            ASSERT_FALSE(ec) << ec.message();
            const std::string link = c.link.empty() ? root : root + "/" + c.link;
            ASSERT_TRUE(nstest::makeDirs(std::filesystem::path(link).parent_path().string()));
            const std::string target = c.target.empty() ? (c.link.empty() ? outside : outside + "/" + c.link) : c.target;
            ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
            auto r = writeOstreeParentFile(root, kC + ".0");
            if (c.refused) {
                EXPECT_FALSE(r) << "written";
                if (!r) {
                    EXPECT_EQ(r.error().text(),
                              "failed to make directory for " + file + ": open " + link + ": is a symbolic link, refused");
                }
            } else {
                EXPECT_TRUE(r) << r.error().text();
                struct stat st {};
                ASSERT_EQ(::lstat(file.c_str(), &st), 0);
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(st.st_mode & 07777, 0644u);
                EXPECT_EQ(nstest::readFile(file), kC + ".0\n");
            }
            EXPECT_EQ(nstest::treeState(outside), before);
        }
    });
    EXPECT_EQ(status, 0);
}

// The ostree-parent file of a data checkout from outside is read without following a link on
// the way to it or at it, for the current and for the older place: a link to a directory
// outside holding such a file is refused, naming the link, and the file outside is not read.
TEST(OstreeParentInTree, ReadFollowsNoLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
    int status = nstest::runInPrivateNamespace([] {
        const std::string root = "/tmp/tree", outside = "/tmp/outside";
        ASSERT_TRUE(nstest::makeDirs(outside + "/usr/share/vantrel/state"));
        ASSERT_TRUE(nstest::writeFile(outside + "/usr/share/vantrel/state/ostree-parent", "outside.0\n"));
        ASSERT_TRUE(nstest::writeFile(outside + "/usr/ostree-parent", "outside-legacy.0\n"));
        struct Case {
            std::string link;    // below the root, to the same path below the outside directory
            bool stateInTree;    // the tree's own usr/share/vantrel/state, without the file
        } cases[] = {
            {"usr", false},
            {"usr/share", false},
            {"usr/share/vantrel", false},
            {"usr/share/vantrel/state", false},
            {"usr/share/vantrel/state/ostree-parent", true},
            // The older place, read when the current one is missing.
            {"usr/ostree-parent", true},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.link);
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
            ASSERT_FALSE(ec) << ec.message();
            if (c.stateInTree) {
                ASSERT_TRUE(nstest::makeDirs(root + "/usr/share/vantrel/state"));
            }
            const std::string link = root + "/" + c.link;
            ASSERT_TRUE(nstest::makeDirs(std::filesystem::path(link).parent_path().string()));
            ASSERT_EQ(::symlink((outside + "/" + c.link).c_str(), link.c_str()), 0);
            auto r = ReadOstreeParentFile(root);
            ASSERT_FALSE(r) << "read " << *r;
            EXPECT_EQ(r.error().text(), "failed to read ostree-parent file: open " + link + ": is a symbolic link, refused");
        }
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vt::deployid
