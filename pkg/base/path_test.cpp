/*
 * Checks the lexical path functions against tables of inputs and the exact text expected. The
 * paths need not exist, since each case passes or fails on text alone.
 */
#include "pkg/base/path.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(Path, CleanAsGo) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "."},           {"/", "/"},        {"a/b/../c", "a/c"}, {"/../a", "/a"}, {"../../a", "../../a"},
        {"a//b/./c/", "a/b/c"}, {"/a/b/..", "/a"}, {"a/..", "."},    {"//x", "/x"},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(path::clean(in), want);
    }
}

TEST(Path, JoinBaseDir) {
    EXPECT_EQ(path::join("/persistent", "overlay", "../data"), "/persistent/data");
    // An empty element adds no slash, and two of them give an empty string rather than the "."
    // that clean returns for "". A later element that starts with a slash does not restart the
    // path.
    EXPECT_EQ(path::join("", "a"), "a");
    EXPECT_EQ(path::join("", ""), "");
    EXPECT_EQ(path::join("/a", "/b"), "/a/b");
    EXPECT_EQ(path::base("/a/b/"), "b");
    EXPECT_EQ(path::base(""), ".");
    EXPECT_EQ(path::base("///"), "/");
    EXPECT_EQ(path::dir("/a/b"), "/a");
    EXPECT_EQ(path::dir("b"), ".");
    EXPECT_EQ(path::dir("/"), "/");
    EXPECT_EQ(path::ext("x/a.tar.zst"), ".zst");
}

TEST(Path, WithinIsNotATextPrefix) {
    EXPECT_TRUE(path::within("/a/mnt", "/a/mnt"));
    EXPECT_TRUE(path::within("/a/mnt", "/a/mnt/x"));
    EXPECT_FALSE(path::within("/a/mnt", "/a/mnt2"));
    EXPECT_FALSE(path::within("/a/mnt", "/a/mnt/../x"));
    EXPECT_TRUE(path::within("/", "/x"));
    EXPECT_EQ(path::rel("/a/b", "/a/c/d"), "../c/d");
    EXPECT_EQ(path::rel("/a", "/a"), ".");
}

}  // namespace
}  // namespace vt
