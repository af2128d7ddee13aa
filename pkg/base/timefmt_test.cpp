#include "pkg/base/timefmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

namespace vt {
namespace {

class TimeFmt : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        if (tz) saved_ = tz;
        had_ = tz != nullptr;
        setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
        tzset();
    }
    void TearDown() override {
        if (had_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    std::string saved_;
    bool had_ = false;
};

// 2006-01-02 15:04:05 -0700 is 1136239445.
TEST_F(TimeFmt, ReferenceLayouts) {
    Time t = Time::fromUnix(1136239445, 123450000);
    struct Case {
        std::string_view layout;
        Zone zone;
        std::string want;
    };
    const Case cases[] = {
        {kRFC1123Z, Zone::UTC, "Mon, 02 Jan 2006 22:04:05 +0000"},
        {kRFC1123Z, Zone::Local, "Mon, 02 Jan 2006 17:04:05 -0500"},
        {kRFC3339, Zone::UTC, "2006-01-02T22:04:05Z"},
        {kRFC3339, Zone::Local, "2006-01-02T17:04:05-05:00"},
        {kRFC3339Nano, Zone::UTC, "2006-01-02T22:04:05.12345Z"},
        {kGoTimeString, Zone::Local, "2006-01-02 17:04:05.12345 -0500 EST"},
        {kGoTimeString, Zone::UTC, "2006-01-02 22:04:05.12345 +0000 UTC"},
        {kStamp, Zone::UTC, "Jan  2 22:04:05"},
        {"3:04PM Monday January 06 .000", Zone::UTC, "10:04PM Monday January 06 .123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(formatTime(t, c.layout, c.zone), c.want);
    }
    EXPECT_EQ(formatTime(Time::fromUnix(1136239445), kRFC3339Nano, Zone::UTC), "2006-01-02T22:04:05Z");
}

TEST_F(TimeFmt, ParsesWhatItWrites) {
    Time t = Time::fromUnix(1700000000, 5000);
    for (auto layout : {kRFC3339Nano, kRFC1123Z, kDateTime}) {
        SCOPED_TRACE(std::string(layout));
        auto back = parseTime(layout, formatTime(t, layout, Zone::Local), Zone::Local);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(back->sec, t.sec);
    }
    EXPECT_FALSE(parseTime(kDateTime, "2006-13-02 15:04:05"));
    EXPECT_FALSE(parseTime(kDateTime, "yesterday"));
}

// EST5EDT: 2024-03-10 02:00 local is skipped, 2024-11-03 01:00-02:00 local happens twice.
TEST_F(TimeFmt, LocalWallTimesAroundZoneChanges) {
    struct Case {
        const char* text;
        int64_t want;
    } cases[] = {
        {"2024-03-01 10:20:30", 1709306430},  // plain EST
        {"2024-07-01 12:00:00", 1719849600},  // plain EDT
        {"2024-03-10 02:30:00", 1710052200},  // in the gap: read with the offset before it
        {"2024-11-03 01:30:00", 1730611800},  // repeated: the first (daylight) occurrence
        {"1969-12-31 19:00:00", 0},
        {"1969-12-31 18:59:59", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = parseTime(kDateTime, c.text);
        ASSERT_TRUE(t) << t.error().text();
        EXPECT_EQ(t->sec, c.want);
    }
}

TEST_F(TimeFmt, RefusesFieldsOutOfRange) {
    struct Case {
        const char* text;
        const char* err;
    } cases[] = {
        {"2024-02-30 10:00:00", R"(parsing time "2024-02-30 10:00:00": day out of range)"},
        {"2023-02-29 10:00:00", R"(parsing time "2023-02-29 10:00:00": day out of range)"},
        {"2024-04-31 10:00:00", R"(parsing time "2024-04-31 10:00:00": day out of range)"},
        {"2024-13-01 10:00:00", R"(parsing time "2024-13-01 10:00:00": month out of range)"},
        {"2024-01-01 24:00:00", R"(parsing time "2024-01-01 24:00:00": hour out of range)"},
        {"2024-01-01 10:60:00", R"(parsing time "2024-01-01 10:60:00": minute out of range)"},
        {"2024-01-01 10:00:60", R"(parsing time "2024-01-01 10:00:60": second out of range)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = parseTime(kDateTime, c.text);
        ASSERT_FALSE(t);
        EXPECT_EQ(t.error().text(), c.err);
    }
    auto leap = parseTime(kDateTime, "2024-02-29 00:00:00", Zone::UTC);
    ASSERT_TRUE(leap);
    EXPECT_EQ(leap->sec, 1709164800);
}

}  // namespace
}  // namespace vt
