/*
 * Pins down the accepted forms, the values and the exact error texts of the integer parsers,
 * mostly through tables with one input per row. A change of wording in an error message fails here
 * as much as a wrong number does. Limits are tested next to the first value past them: INT64_MIN,
 * INT64_MAX and UINT64_MAX parse, and one step further is out of range.
 */
#include "pkg/base/strconv.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

TEST(Strconv, ParseIntAsGo) {
    // When ok is false the value is not read, and the text must fail with the syntax error.
    struct Case {
        std::string text;
        bool ok;
        int64_t value;
    };
    // "017" is octal 15, "08" fails because 8 is no octal digit, and "0_7" passes because the
    // leading 0 counts as a prefix that an underscore may follow. Blanks are not skipped, so " 1"
    // fails.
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
        // A mismatch ends the test here, before the value or the error is read from a result that
        // does not hold it.
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
        if (c.ok) {
            EXPECT_EQ(*r, c.value);
        } else {
            EXPECT_EQ(r.error().text(), "strconv.ParseInt: parsing " + quote(c.text) + ": invalid syntax");
        }
    }
}

TEST(Strconv, OutOfRangeCarriesTheNearestBound) {
    // The first two lie one past the bounds, 0x8000000000000001 being 2^63 + 1. The third does not
    // fit 64 bits at all, so it also exercises the scanner's cap.
    for (auto [text, bound] : {std::pair<std::string, int64_t>{"9223372036854775808", INT64_MAX},
                               {"-0x8000000000000001", INT64_MIN},
                               {"99999999999999999999999999", INT64_MAX}}) {
        SCOPED_TRACE(text);
        auto r = parseInt(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "strconv.ParseInt: parsing " + quote(text) + ": value out of range");
        // Asserted before the next line dereferences the payload.
        ASSERT_NE(as<IntRangeError>(r.error()), nullptr);
        EXPECT_EQ(as<IntRangeError>(r.error())->clamped, bound);
    }
}

TEST(Strconv, ParseUintAsGo) {
    EXPECT_EQ(parseUint("18446744073709551615").value(), UINT64_MAX);
    // The prefix counts as a digit for the underscore rule, so "0x_ff" is valid.
    EXPECT_EQ(parseUint("0x_ff").value(), 255u);
    EXPECT_EQ(parseUint("1_0").value(), 10u);
    EXPECT_EQ(parseUint("+1").error().text(), R"(strconv.ParseUint: parsing "+1": invalid syntax)");
    EXPECT_EQ(parseUint("-1").error().text(), R"(strconv.ParseUint: parsing "-1": invalid syntax)");
    EXPECT_EQ(parseUint("18446744073709551616").error().text(),
              R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
}

TEST(Strconv, DecimalTakesNoPrefixesOrUnderscores) {
    struct Case {
        std::string text;
        bool ok;
        int64_t value;
    };
    // "007" is plain 7 here, and "0x10" stops at the x. A blank on either side is refused, because
    // nothing is trimmed.
    const Case cases[] = {
        {"0", true, 0},     {"007", true, 7},    {"-12", true, -12},   {"+3", true, 3},
        {"0x10", false, 0}, {"1_000", false, 0}, {"", false, 0},       {"-", false, 0},
        {" 1", false, 0},   {"1 ", false, 0},    {"1e3", false, 0},
        {"-9223372036854775808", true, INT64_MIN}, {"9223372036854775807", true, INT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parseDecimal(c.text);
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
        if (c.ok) {
            EXPECT_EQ(*r, c.value);
        } else {
            EXPECT_EQ(r.error().text(), "strconv.Atoi: parsing " + quote(c.text) + ": invalid syntax");
        }
    }
    // The first two miss the signed bounds by one; the last exceeds 2^64 and so reaches the cap.
    for (std::string text : {"9223372036854775808", "-9223372036854775809", "123456789012345678901234567890"}) {
        SCOPED_TRACE(text);
        auto r = parseDecimal(text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "strconv.Atoi: parsing " + quote(text) + ": value out of range");
        EXPECT_NE(as<IntRangeError>(r.error()), nullptr);
    }

    EXPECT_EQ(parseUnsignedDecimal("18446744073709551615").value(), UINT64_MAX);
    // Ten, because the leading 0 has no meaning here; parseUint would read the same text as octal
    // 8.
    EXPECT_EQ(parseUnsignedDecimal("010").value(), 10u);
    // Both signs are refused, unlike in parseDecimal.
    for (std::string text : {"+1", "-1", "0x1", "1_0", ""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseUnsignedDecimal(text).error().text(), "strconv.ParseUint: parsing " + quote(text) + ": invalid syntax");
    }
    EXPECT_EQ(parseUnsignedDecimal("18446744073709551616").error().text(),
              R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
}

TEST(Strconv, LeadingIntScansAsSscanf) {
    struct Case {
        std::string text;
        std::string error;  // empty: ok
        int64_t value;
    };
    // The rows show where the scan stops: " \t\r-7 rest" skips three characters, reads -7 and
    // leaves the remainder alone, while "- 1" fails because a digit must follow the sign directly.
    const Case cases[] = {
        {"42", "", 42},
        {"42\n", "", 42},
        {" \t\r-7 rest", "", -7},
        {"+5x", "", 5},
        {"12abc", "", 12},
        {"-9223372036854775808", "", INT64_MIN},
        {"", "unexpected EOF", 0},
        {"   ", "unexpected EOF", 0},
        {"\n42", "unexpected newline", 0},
        {"  \n", "unexpected newline", 0},
        {"abc", "expected integer", 0},
        {"-", "expected integer", 0},
        {"- 1", "expected integer", 0},
        {"99999999999999999999\n", R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)", 0},
        {"-9223372036854775809", R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(quote(c.text));
        auto r = parseLeadingInt(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, c.value);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

}  // namespace
}  // namespace vt
