/*
 * Checks the naming functions against fixed tables and one round trip. Quoting and unquoting are
 * tested apart, each with literal expected texts, so an error made alike in both would still show.
 * Branches are built, parsed back and compared part by part.
 */
#include "internal/subcmd/upgrade/base/naming.h"

#include <gtest/gtest.h>

namespace vt::upgrade {
namespace {

// The rows cover an epoch's colon, a name with an architecture suffix, an underscore in a name,
// and a space, percent sign and dot.
TEST(Naming, DebFileName) {
    struct Case {
        std::string name, version, arch, want;
    };
    std::vector<Case> cases = {
        {"libstdc++6", "1:2.30-1", "amd64", "libstdc++6_1%3a2.30-1_amd64.deb"},
        {"libc6:i386", "2.36-9", "i386", "libc6_2.36-9_i386.deb"},
        {"a_b", "1.0~rc1", "all", "a%5fb_1.0~rc1_all.deb"},
        {"x", "1 2%", "am.d", "x_1%202%25_am%2ed.deb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetDebFileName(c.name, c.version, c.arch), c.want);
    }
    // With no extra characters, bytes from 0x7F up are still quoted, one by one even within a
    // UTF-8 character.
    EXPECT_EQ(APTQuoteString("\x7f\xc3\xa9", ""), "%7f%c3%a9");
}

TEST(Naming, Unquote) {
    // An empty error text marks a row that must decode; otherwise the full message is compared,
    // including the offset of the "%".
    struct Case {
        std::string in, want, error;
    };
    std::vector<Case> cases = {
        {"1%3a2.30-1", "1:2.30-1", ""},
        {"%7E%7e+", "~~+", ""},
        {"ab%3", "", "invalid percent encoding at position 2: incomplete sequence"},
        {"ab%", "", "invalid percent encoding at position 2: incomplete sequence"},
        {"%zz", "", "invalid percent encoding at position 0: encoding/hex: invalid byte: U+007A 'z'"},
        {"x%4g", "", "invalid percent encoding at position 1: encoding/hex: invalid byte: U+0067 'g'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto r = APTUnquoteString(c.in);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, c.want);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

TEST(Naming, PackageBranches) {
    EXPECT_EQ(makePkgBrName("bookworm", "libc6:i386", "2.36-9", "i386"), "bookworm/libc6/2.36-9/i386");
    // The epoch's colon and the plus signs must survive the trip through the branch name.
    std::string br = makePkgBrName("bookworm", "g++", "1:2.0+x", "amd64");
    PkgBrParts p = parsePkgBrName(br);
    EXPECT_EQ(p.codename, "bookworm");
    EXPECT_EQ(p.name, "g++");
    EXPECT_EQ(p.version, "1:2.0+x");
    EXPECT_EQ(p.arch, "amd64");
    // Too few parts, too many, and an empty branch must each give four empty texts.
    for (std::string bad : {"a/b/c", "a/b/c/d/e", "deployment/x", ""}) {
        SCOPED_TRACE(bad);
        PkgBrParts q = parsePkgBrName(bad);
        EXPECT_TRUE(q.codename.empty() && q.name.empty() && q.version.empty() && q.arch.empty());
    }
}

}  // namespace
}  // namespace vt::upgrade
