/*
 * Tests formatTime and parseTime against fixed instants, in UTC and in zones the tests choose
 * themselves. Local results depend on the process-wide TZ variable, so every test runs in a
 * fixture that installs a known rule and puts the former value back. Known texts and round trips
 * come first, then daylight saving changes, refused fields and extreme second counts. For the
 * extremes a helper takes the text apart with sscanf and checks it with the C++ calendar types,
 * independently of the formatter.
 */
#include "pkg/base/timefmt.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <limits>

namespace vt {
namespace {

class TimeFmt : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        if (tz) saved_ = tz;
        had_ = tz != nullptr;
        // A rule spelled out in full needs no zone database: UTC-5, and UTC-4 from the second
        // Sunday of March to the first Sunday of November.
        setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
        tzset();
    }
    void TearDown() override {
        if (had_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }
    std::string saved_;
    // Tells an unset TZ from one that is set but empty; TearDown must unset the first and restore
    // the second.
    bool had_ = false;
};

// 2006-01-02 15:04:05 -0700 is 1136239445.
TEST_F(TimeFmt, ReferenceLayouts) {
    // The instant is 22:04:05 in UTC and 17:04:05 at -0500. Of its 123450000 ns a layout of nines
    // drops the trailing zeros and gives .12345, while .000 keeps three digits and gives .123.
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
        // Only seconds are compared, since two of the three layouts have no fraction and lose the
        // 5000 ns.
        EXPECT_EQ(back->sec, t.sec);
    }
    EXPECT_FALSE(parseTime(kDateTime, "2006-13-02 15:04:05"));
    EXPECT_FALSE(parseTime(kDateTime, "yesterday"));
}

// EST5EDT: 2024-03-10 02:00 local is skipped, 2024-11-03 01:00-02:00 local happens twice.
TEST_F(TimeFmt, LocalWallTimesAroundZoneChanges) {
    // 02:30 on 10 March is expected as 1710052200, which is 06:30 UTC and displays as 01:30 EST.
    // 01:30 on 3 November is 05:30 UTC at -0400; its second occurrence would be 3600 seconds
    // later, at 1730615400.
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
        // The last row expects -1 from a valid text. mktime returns the same number for failure,
        // so success is read from the Result and not from the value.
        ASSERT_TRUE(t) << t.error().text();
        EXPECT_EQ(t->sec, c.want);
    }
}

// Each row has one field just past its limit, and the error has to quote the input and name that
// field. C's mktime would instead carry the excess over and turn 30 February 2024 into 1 March.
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

// The date of a "2006-01-02 15:04:05"-shaped text, or of an RFC 1123 text with its weekday,
// checked against the calendar: a real day of a real month, the weekday of that day.
void expectRealDate(const std::string& text, std::string_view layout) {
    SCOPED_TRACE(text);
    using namespace std::chrono;
    // These start values fail the checks below: a month name missing from the table leaves mo at
    // 0, and ymd.ok() is then false.
    int y = 0, mo = 0, d = 0, h = -1, mi = -1, s = -1;
    char wd[4] = {}, mon[4] = {};
    if (layout == kRFC1123Z) {
        ASSERT_EQ(std::sscanf(text.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d", wd, &d, mon, &y, &h, &mi, &s), 7);
        ASSERT_EQ(text[3], ',');
        static const char* kMon[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        for (int i = 0; i < 12; ++i)
            if (std::string_view(mon) == kMon[i]) mo = i + 1;
    } else {
        ASSERT_EQ(std::sscanf(text.c_str(), "%4d-%2d-%2d%*c%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s), 6);
        ASSERT_EQ(text[4], '-');
    }
    EXPECT_GE(y, 1);
    EXPECT_LE(y, 9999);
    // %4d also accepts a sign or leading blanks, so the first character of the year is checked by
    // itself: index 12 in "Mon, 02 Jan 2006", index 0 otherwise.
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[layout == kRFC1123Z ? 12 : 0])));
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    ASSERT_TRUE(ymd.ok());
    EXPECT_TRUE(h >= 0 && h <= 23 && mi >= 0 && mi <= 59 && s >= 0 && s <= 59);
    if (layout == kRFC1123Z) {
        static const char* kDay[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        EXPECT_EQ(std::string_view(wd).substr(0, 3), kDay[weekday{sys_days{ymd}}.c_encoding()]);
    }
}

// Stored times come from files that others may have written: whatever the seconds, the text
// is a real date with a four-digit year. Beyond year 1 and year 9999 of the zone shown, the
// nearest of those bounds is shown.
TEST_F(TimeFmt, ExtremeSecondsShowRealDatesWithinTheFourDigitYears) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kYear1 = -62135596800, kYear10000 = 253402300800;  // their first second, UTC
    // Must stay in ascending order, because the loop below compares each shown text with the one
    // before.
    const int64_t secs[] = {kMin,           kMin + 1,   -100000000000000000, kYear1 - 86400 * 2, kYear1 - 1,
                            kYear1,         -1,         0,                   1,                  kYear10000 - 1,
                            kYear10000,     kYear10000 + 86400 * 2, 67768036191676799, 67768036191676800,
                            100000000000000000, kMax - 1, kMax};
    // A time beyond the bounds is replaced as a whole: kMax shows .999999999 although its nsec is
    // 0.
    struct Exact {
        int64_t sec;
        std::string_view layout;
        std::string want;
    } exact[] = {
        {kMin, kDateTime, "0001-01-01 00:00:00"},
        {kYear1 - 1, kDateTime, "0001-01-01 00:00:00"},
        {kYear1, kRFC1123Z, "Mon, 01 Jan 0001 00:00:00 +0000"},
        {-1, kDateTime, "1969-12-31 23:59:59"},
        {0, kRFC1123Z, "Thu, 01 Jan 1970 00:00:00 +0000"},
        {kYear10000 - 1, kRFC1123Z, "Fri, 31 Dec 9999 23:59:59 +0000"},
        {kYear10000, kDateTime, "9999-12-31 23:59:59"},
        {kMax, kRFC1123Z, "Fri, 31 Dec 9999 23:59:59 +0000"},
        {kMax, kGoTimeString, "9999-12-31 23:59:59.999999999 +0000 UTC"},
        {kMin, kRFC3339Nano, "0001-01-01T00:00:00Z"},
    };
    for (const auto& e : exact) {
        SCOPED_TRACE(e.sec);
        EXPECT_EQ(formatTime(Time::fromUnix(e.sec), e.layout, Zone::UTC), e.want);
    }
    // Far east, far west, and a zone with daylight saving time.
    for (const char* tz : {"UTC0", "<+14>-14", "<-12>12", "EST5EDT,M3.2.0,M11.1.0"}) {
        // POSIX counts offsets westwards, so <+14>-14 lies 14 hours ahead of UTC and <-12>12 lies
        // 12 hours behind.
        SCOPED_TRACE(tz);
        setenv("TZ", tz, 1);
        tzset();
        std::string prev;
        for (int64_t sec : secs) {
            SCOPED_TRACE(sec);
            for (auto layout : {kDateTime, kRFC1123Z, kRFC3339, kGoTimeString}) {
                SCOPED_TRACE(std::string(layout));
                expectRealDate(formatTime(Time::fromUnix(sec), layout, Zone::Local), layout);
                expectRealDate(formatTime(Time::fromUnix(sec), layout, Zone::UTC), layout);
            }
            // Later seconds never show an earlier date (none of these lies near a zone change).
            std::string shown = formatTime(Time::fromUnix(sec), kDateTime, Zone::Local);
            // Text order equals time order here because the fields have fixed widths and the
            // largest unit comes first; the empty prev sorts before any text.
            EXPECT_GE(shown, prev);
            prev = shown;
        }
        // What is shown reads back, so a written list stays readable.
        for (int64_t sec : {kMin, kMax}) {
            auto back = parseTime(kDateTime, formatTime(Time::fromUnix(sec), kDateTime));
            ASSERT_TRUE(back) << back.error().text();
            // Texts are compared and not seconds, as the parsed time is the bound that was shown
            // and no longer kMin or kMax.
            EXPECT_EQ(formatTime(*back, kDateTime), formatTime(Time::fromUnix(sec), kDateTime));
        }
    }
    // Inside the range nothing changes: the zone's own day, also at its edges.
    setenv("TZ", "<+14>-14", 1);
    tzset();
    // In UTC this instant still lies in the year before 1, so the bounds have to be applied to the
    // local time.
    EXPECT_EQ(formatTime(Time::fromUnix(kYear1 - 14 * 3600), kDateTime), "0001-01-01 00:00:00");
    EXPECT_EQ(formatTime(Time::fromUnix(kYear10000 - 14 * 3600 - 1), kDateTime), "9999-12-31 23:59:59");
    // One second before the edge the text ends in 58, whereas a time moved to the bound would end
    // in 59.
    EXPECT_EQ(formatTime(Time::fromUnix(kYear10000 - 14 * 3600 - 2), kRFC1123Z), "Fri, 31 Dec 9999 23:59:58 +1400");
    EXPECT_EQ(formatTime(Time::fromUnix(0), kRFC1123Z), "Thu, 01 Jan 1970 14:00:00 +1400");
}

}  // namespace
}  // namespace vt
