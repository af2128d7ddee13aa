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
    // Unicode white space as Go sees it; an invalid byte is not white space.
    EXPECT_EQ(trimSpace("\xc2\xa0x\xe3\x80\x80"), "x");
    EXPECT_EQ(trimSpace("\xff x \xa0"), "\xff x \xa0");
    EXPECT_EQ(fields("a\xe2\x80\x83" "b\xc2\x85" "c"), (SV{"a", "b", "c"}));
}

TEST(Strings, UnescapeMountField) {
    const std::pair<std::string, std::string> cases[] = {
        {"/plain", "/plain"},
        {"/my\\040disk", "/my disk"},
        {"/a\\011b\\012c\\134d", "/a\tb\nc\\d"},
        {"\\134040", "\\040"},           // an escaped backslash is not the start of another escape
        {"/x\\043y", "/x#y"},             // any byte, not only the four the kernel writes
        {"/end\\04", "/end\\04"},         // too short at the end
        {"/bad\\08x", "/bad\\08x"},       // not octal
        {"/big\\777", "/big\\777"},       // beyond one byte
        {"\\", "\\"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(unescapeMountField(in), want);
    }
}

}  // namespace
}  // namespace vt::strings
