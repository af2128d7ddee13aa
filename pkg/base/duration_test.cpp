/*
 * Checks printing, parsing and rejection of durations against tables of expected texts and values.
 * The error texts are compared in full, so a change of wording in the parser fails here too.
 */
#include "pkg/base/duration.h"

#include <gtest/gtest.h>

namespace vt {
namespace {

using namespace std::chrono_literals;

TEST(Duration, PrintsAsGo) {
    struct Case {
        Duration d;
        std::string want;
    };
    // Covers the step from one unit to the next, such as 500ms against 1.5s, and the sign. Hours
    // are the largest unit, so 100h is not split into days.
    const Case cases[] = {
        {0ns, "0s"},          {10min, "10m0s"},     {90min, "1h30m0s"},  {1500ms, "1.5s"},
        {500ms, "500ms"},     {-1s, "-1s"},         {1ns, "1ns"},        {1500ns, "1.5\xc2\xb5s"},
        {61s, "1m1s"},        {100h, "100h0m0s"},   {1001ms, "1.001s"},  {-1500ms, "-1.5s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(durationString(c.d), c.want);
    }
}

TEST(Duration, ParsesAsGo) {
    struct Case {
        std::string in;
        Duration want;
    };
    // The micro sign and plain "us" parse to the same value, though printing uses only the sign.
    const Case cases[] = {
        {"0", 0ns},         {"0s", 0ns},          {"10m", 10min},    {"1h30m", 90min},   {"1.5s", 1500ms},
        {"-1s", -1s},       {"+2s", 2s},          {".5s", 500ms},    {"1us", 1us},       {"1\xc2\xb5s", 1us},
        {"300ms", 300ms},   {"2h45m30.5s", 2h + 45min + 30s + 500ms}, {"-0", 0ns},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto d = parseDuration(c.in);
        // ASSERT ends the test here, because reading the value of a failed result is undefined.
        ASSERT_TRUE(d) << d.error().text();
        EXPECT_EQ(*d, c.want);
    }
}

TEST(Duration, RejectsAsGo) {
    struct Case {
        std::string in, err;
    };
    // Each text is quoted whole in its error, even when parsing stopped partway, as in "1.5.5s".
    const Case cases[] = {
        {"", R"(time: invalid duration "")"},
        {"-1", R"(time: missing unit in duration "-1")"},
        {"30", R"(time: missing unit in duration "30")"},
        {"1x", R"(time: unknown unit "x" in duration "1x")"},
        {"s", R"(time: invalid duration "s")"},
        {".s", R"(time: invalid duration ".s")"},
        {"1.5.5s", R"(time: missing unit in duration "1.5.5s")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto d = parseDuration(c.in);
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().text(), c.err);
    }
}

}  // namespace
}  // namespace vt
