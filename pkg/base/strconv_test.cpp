#include "pkg/base/strconv.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(Strconv, ParseIntAsGo) {
    struct Case {
        std::string text;
        bool ok;
        int64_t value;
    };
    const Case cases[] = {
        {"0", true, 0},          {"16", true, 16},        {"-5", true, -5},        {"+7", true, 7},
        {"0x10", true, 16},      {"0X1f", true, 31},      {"0o17", true, 15},      {"017", true, 15},
        {"0b101", true, 5},      {"0x_1_0", true, 16},    {"1_000", true, 1000},   {"0_7", true, 7},
        {"-1_0", true, -10},     {"_1", false, 0},        {"1__0", false, 0},      {"1_", false, 0},
        {"0x", false, 0},        {"0x_", false, 0},       {"08", false, 0},        {"ten", false, 0},
        {"", false, 0},          {"-", false, 0},         {" 1", false, 0},        {"1.5", false, 0},
        {"-9223372036854775808", true, INT64_MIN},        {"9223372036854775807", true, INT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parseInt(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
        if (c.ok) {
            EXPECT_EQ(*r, c.value);
        } else {
            EXPECT_EQ(r.error().text(), "strconv.ParseInt: parsing " + quote(c.text) + ": invalid syntax");
        }
    }
}

TEST(Strconv, OutOfRangeCarriesTheNearestBound) {
    for (auto [text, bound] : {std::pair<std::string, int64_t>{"9223372036854775808", INT64_MAX},
                               {"-0x8000000000000001", INT64_MIN},
                               {"99999999999999999999999999", INT64_MAX}}) {
        SCOPED_TRACE(text);
        auto r = parseInt(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "strconv.ParseInt: parsing " + quote(text) + ": value out of range");
        ASSERT_NE(as<IntRangeError>(r.error()), nullptr);
        EXPECT_EQ(as<IntRangeError>(r.error())->clamped, bound);
    }
}

TEST(Strconv, ParseUintAsGo) {
    EXPECT_EQ(parseUint("18446744073709551615").value(), UINT64_MAX);
    EXPECT_EQ(parseUint("0x_ff").value(), 255u);
    EXPECT_EQ(parseUint("1_0").value(), 10u);
    EXPECT_EQ(parseUint("+1").error().text(), R"(strconv.ParseUint: parsing "+1": invalid syntax)");
    EXPECT_EQ(parseUint("-1").error().text(), R"(strconv.ParseUint: parsing "-1": invalid syntax)");
    EXPECT_EQ(parseUint("18446744073709551616").error().text(),
              R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
}

}  // namespace
}  // namespace vt
