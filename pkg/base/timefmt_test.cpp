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

}  // namespace
}  // namespace vt
