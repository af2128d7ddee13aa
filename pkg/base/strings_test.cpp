#include "pkg/base/strings.h"

#include <gtest/gtest.h>

namespace vt::strings {
namespace {

using SV = std::vector<std::string_view>;

TEST(Strings, SplitKeepsEmptyPieces) {
    EXPECT_EQ(split("a,,b", ','), (SV{"a", "", "b"}));
    EXPECT_EQ(split("", ','), (SV{""}));
    EXPECT_EQ(split("line\n", '\n'), (SV{"line", ""}));
}

TEST(Strings, FieldsAndTrim) {
    EXPECT_EQ(fields("  a\tb \n c  "), (SV{"a", "b", "c"}));
    EXPECT_TRUE(fields(" \t\n").empty());
    EXPECT_EQ(trimSpace("\t x y \r\n"), "x y");
    EXPECT_EQ(trimLeftSpace("  x "), "x ");
    EXPECT_EQ(trimRightSpace("  x "), "  x");
    EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(join({}, ","), "");
}

}  // namespace
}  // namespace vt::strings
