/*
 * Checks the control text parsers on literal input, then the functions that run dpkg-deb and dpkg
 * against the real programs. The parser tests need no outside program; the package test builds its
 * own .deb in a temporary directory, and the comparison tests need dpkg installed. One test
 * changes PATH for the whole process and puts it back before it ends.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/debtree/debtree.h"
#include "pkg/debtree/testutil.h"

namespace vt::debtree {
namespace {

using namespace testing;

// One block mixes the accepted shapes: an empty line in the middle, continuations by space and by
// tab, an empty value, a value with a colon and a repeated name.
TEST(StatusBlock, Fields) {
    auto st = ParsePackageStatusBlock({"Package: foo", "Version: 1.0", "", "Architecture: amd64",
                                       "Description: short", " long line one", "\t.", "Section:", "Homepage: a:b",
                                       "Source:  src (1.0)  ", "Section: again"});
    ASSERT_TRUE(st.has_value()) << st.error().text();
    EXPECT_EQ(st->package, "foo");
    EXPECT_EQ(st->version, "1.0");
    EXPECT_EQ(st->arch, "amd64");
    EXPECT_EQ(st->fields.at("Description"), "short\n long line one\n\t.");
    // The later "Section: again" replaces the earlier empty one.
    EXPECT_EQ(st->fields.at("Section"), "again");
    EXPECT_EQ(st->fields.at("Homepage"), "a:b");
    EXPECT_EQ(st->fields.at("Source"), "src (1.0)");
    // The three named fields go only to their own members, so a caller walking the map does not
    // meet them.
    EXPECT_FALSE(st->fields.contains("Package"));
    // Names are compared exactly.
    st = ParsePackageStatusBlock({"package: lower", "Section:"});
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->package, "");
    EXPECT_EQ(st->fields.at("package"), "lower");
    EXPECT_EQ(st->fields.at("Section"), "");
    // A lone carriage return continues the field before it; Unicode blanks count as white space.
    st = ParsePackageStatusBlock({"Description: x", "\r", "\xc2\xa0nbsp"});
    ASSERT_TRUE(st.has_value());
    // The first line was trimmed to "x", but the continuations are joined untouched, carriage
    // return and no-break space included.
    EXPECT_EQ(st->fields.at("Description"), "x\n\r\n\xc2\xa0nbsp");
}

// A continuation with no field before it and an unindented line without a colon give the same
// error text.
TEST(StatusBlock, Refusals) {
    for (const std::vector<std::string>& lines :
         {std::vector<std::string>{" starts with a blank", "Package: x"}, {"Package: x", "no colon here"}}) {
        auto st = ParsePackageStatusBlock(lines);
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().text(), "invalid package status block");
    }
    // No lines at all is not an error; the result simply has empty members.
    EXPECT_TRUE(ParsePackageStatusBlock({}).has_value());
}

// The table fixes the piece count rule, the single separator rule and the handling of missing,
// repeated and unknown fields.
TEST(DpkgDebOutput, Table) {
    struct Case {
        std::string out;
        bool ok;
        std::string name, version, arch;
    };
    std::vector<Case> cases{
        {"Package: foo\nVersion: 1.0\nArchitecture: amd64\n", true, "foo", "1.0", "amd64"},
        {"Package: foo\nVersion: 1.0\n", true, "foo", "1.0", ""},
        {"Package: foo\n", false, "", "", ""},
        {"Package: foo", false, "", "", ""},
        {"Package: foo\nDescription: a: b\n", false, "", "", ""},
        {"Package: a\nPackage: b\n\n  \n", true, "b", "", ""},
        {"Other: x\nVersion:  2 \n", true, "", "2", ""},
        {"no separator\n\n", false, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        auto r = parseDpkgDebFields(c.out);
        // An assertion, not an expectation: the code below reads either the error or the value,
        // and the wrong one must not be touched.
        ASSERT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error().text(), "invalid dpkg-deb output");
            continue;
        }
        EXPECT_EQ(r->name, c.name);
        EXPECT_EQ(r->version, c.version);
        EXPECT_EQ(r->arch, c.arch);
    }
}

// Goes through dpkg-deb both ways, building a package and reading it back, with a name and a
// version holding characters such as "+" and an epoch colon.
TEST(DebFileBaseInfo, ReadsABuiltPackage) {
    TempDir tmp;
    writeFile(tmp / "pkg/DEBIAN/control", controlText("libstdc++6", "1:2.30-1", "amd64"));
    writeFile(tmp / "pkg/usr/share/x", "x");
    // Records root as owner of the packed files, whoever runs the test.
    run("/usr/bin/dpkg-deb", {"--root-owner-group", "-b", tmp / "pkg", tmp / "p.deb"});
    auto info = GetDebFileBaseInfo(tmp / "p.deb");
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_EQ(info->name, "libstdc++6");
    EXPECT_EQ(info->version, "1:2.30-1");
    EXPECT_EQ(info->arch, "amd64");
    auto missing = GetDebFileBaseInfo(tmp / "missing.deb");
    ASSERT_FALSE(missing.has_value());
    // Searching backwards from position 0 can match only at the start, so this is a prefix check;
    // the rest of the message, after the path, is left open.
    EXPECT_EQ(missing.error().text().rfind("dpkg-deb error: command { /usr/bin/dpkg-deb -f " + tmp / "missing.deb", 0),
              0u)
        << missing.error().text();
}

TEST(DebVersionCompare, AgreesWithDpkg) {
    struct Case {
        std::string a, rel, b;
        bool want;
    };
    // Covers symbolic and lettered relations. A tilde sorts before the end of the string, epoch 1
    // outranks a missing epoch, revision 1 is below 10 as a number, and a missing revision equals
    // 0. The last two rows expect false for an unknown relation and a malformed version.
    std::vector<Case> cases{
        {"1.0", "<=", "1.0", true},     {"1.0", "<<", "1.0", false},      {"1.0~rc1", "<<", "1.0", true},
        {"1:0.1", ">>", "2.0", true},   {"2.0-1", "lt", "2.0-10", true},  {"1.0+b1", "gt", "1.0", true},
        {"1.0", "eq", "1.0-0", true},  {"1.0a", ">=", "1.0", true},      {"1.0", "ne", "1.0", false},
        {"1.0", "bogus", "1.0", false}, {"not a version!", "<=", "1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a + " " + c.rel + " " + c.b);
        EXPECT_EQ(CompareVersions(c.a, c.rel, c.b), c.want);
        // The program itself is the oracle.
        bool dpkg = runCombined("/usr/bin/dpkg", {"--compare-versions", c.a, c.rel, c.b}).status.has_value();
        // Guards the hand-written expectations too: a wrong row fails here or above, even if
        // dpkg's rules were misremembered.
        EXPECT_EQ(CompareVersions(c.a, c.rel, c.b), dpkg);
    }
}

TEST(DebVersionCompare, FalseWithoutDpkg) {
    TempDir tmp;
    // Copied into a string because the pointer from getenv may not survive the setenv that
    // follows.
    std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", tmp.path().c_str(), 1);
    // The relation holds, as the table above shows, so false can only come from dpkg not being
    // found in the empty directory.
    bool r = CompareVersions("1.0", "<=", "1.0");
    ::setenv("PATH", old.c_str(), 1);
    EXPECT_FALSE(r);
}

}  // namespace
}  // namespace vt::debtree
