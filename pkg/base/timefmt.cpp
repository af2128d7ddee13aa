/*
 * Writes and reads times by a layout made of sample elements such as "2006" or "15". parseLayout
 * first cuts the layout into literal text and elements; formatTime and parseTime then walk that
 * list, one appending to its output, the other taking text off the front of its input. formatTime
 * gets its fields from the C library's calendar functions after limiting the time to years it can
 * show. parseTime collects fields in local variables, checks their ranges once the whole text has
 * matched, and converts them to seconds since 1970 last.
 */
#include "pkg/base/timefmt.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace vt {

// This clock can jump when the system time is set, so a later call may return an earlier time.
// tv_nsec stays below 1000000000, which fits the 32-bit field.
Time Time::now() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

namespace {

// Indexed by tm_wday, where Sunday is 0. The first three letters of a name serve as its short form
// in both formatTime and parseTime.
constexpr std::array<const char*, 7> kDays = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};
// Indexed by tm_mon, where January is 0, so the calendar month is the index plus one. The short
// forms come from the first three letters here too.
constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",
                                                 "May",     "June",     "July",      "August",
                                                 "September", "October", "November", "December"};

// The ISO8601 kinds write Z for a zero offset where the Num kinds write digits. Colon, Seconds and
// Short in a name select a separator, a seconds part or the hours alone. FracSecond0 keeps the
// trailing zeros of a fraction and FracSecond9 drops them.
enum class Tok {
    Lit, LongMonth, Month, NumMonth, ZeroMonth, LongWeekDay, WeekDay, Day, UnderDay, ZeroDay,
    YearDay, ZeroYearDay, Hour, Hour12, ZeroHour12, Minute, ZeroMinute, Second, ZeroSecond,
    LongYear, Year, PM, pm, TZ, ISO8601TZ, ISO8601SecondsTZ, ISO8601ShortTZ, ISO8601ColonTZ,
    ISO8601ColonSecondsTZ, NumTZ, NumSecondsTz, NumShortTZ, NumColonTZ, NumColonSecondsTZ,
    FracSecond0, FracSecond9,
};

// The literal text is filled only for Tok::Lit, and digits, the number of fraction digits asked
// for, only for the two FracSecond kinds.
struct Piece {
    Tok tok;
    std::string lit;
    int digits = 0;
};

// substr stops at the end of s, so a text shorter than p compares unequal and is not read past its
// end.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Splits a layout into literal text and elements, as Go's nextStdChunk does.
std::vector<Piece> parseLayout(std::string_view l) {
    std::vector<Piece> out;
    // Literal characters gather here until an element begins, so that a run of them becomes one
    // piece.
    std::string lit;
    auto flush = [&] {
        if (!lit.empty()) out.push_back({Tok::Lit, lit});
        lit.clear();
    };
    // The flush comes first, so that the literal text before an element also precedes it in the
    // list.
    auto emit = [&](Tok t, size_t n, int digits = 0) {
        flush();
        out.push_back({t, "", digits});
        l.remove_prefix(n);
    };
    while (!l.empty()) {
        char c = l[0];
        // Where one spelling begins with another, the longer is chosen first: "January" before
        // "Jan", "-070000" before "-0700". In the other order "January" would leave "uary" as
        // literal text. A case that ends in break has matched no element, and its first character
        // becomes literal.
        switch (c) {
            case 'J':
                if (startsWith(l, "January")) { emit(Tok::LongMonth, 7); continue; }
                if (startsWith(l, "Jan")) { emit(Tok::Month, 3); continue; }
                break;
            case 'M':
                if (startsWith(l, "Monday")) { emit(Tok::LongWeekDay, 6); continue; }
                if (startsWith(l, "Mon")) { emit(Tok::WeekDay, 3); continue; }
                if (startsWith(l, "MST")) { emit(Tok::TZ, 3); continue; }
                break;
            case '0':
                // The second digit selects the entry: "01" takes index 0, the month, and "06"
                // takes index 5, the two-digit year.
                if (l.size() >= 2 && l[1] >= '1' && l[1] <= '6') {
                    static const Tok t[] = {Tok::ZeroMonth, Tok::ZeroDay, Tok::ZeroHour12,
                                            Tok::ZeroMinute, Tok::ZeroSecond, Tok::Year};
                    emit(t[l[1] - '1'], 2);
                    continue;
                }
                if (startsWith(l, "002")) { emit(Tok::ZeroYearDay, 3); continue; }
                break;
            case '1':
                if (startsWith(l, "15")) { emit(Tok::Hour, 2); continue; }
                // Any 1 that does not begin "15" is the month, even where literal digits were
                // meant: "10" is the month followed by a literal 0.
                emit(Tok::NumMonth, 1);
                continue;
            case '2':
                if (startsWith(l, "2006")) { emit(Tok::LongYear, 4); continue; }
                emit(Tok::Day, 1);
                continue;
            case '_':
                if (startsWith(l, "_2")) {
                    // Before a full year the underscore is literal. Taken as "_2", it would leave
                    // "006", which reads as a literal 0 and the two-digit year "06".
                    if (startsWith(l, "_2006")) {
                        lit += '_';
                        l.remove_prefix(1);
                        emit(Tok::LongYear, 4);
                        continue;
                    }
                    if (startsWith(l, "__2")) { emit(Tok::YearDay, 3); continue; }
                    emit(Tok::UnderDay, 2);
                    continue;
                }
                break;
            case '3': emit(Tok::Hour12, 1); continue;
            case '4': emit(Tok::Minute, 1); continue;
            case '5': emit(Tok::Second, 1); continue;
            case 'P':
                if (startsWith(l, "PM")) { emit(Tok::PM, 2); continue; }
                break;
            case 'p':
                if (startsWith(l, "pm")) { emit(Tok::pm, 2); continue; }
                break;
            case '-':
                if (startsWith(l, "-070000")) { emit(Tok::NumSecondsTz, 7); continue; }
                if (startsWith(l, "-07:00:00")) { emit(Tok::NumColonSecondsTZ, 9); continue; }
                if (startsWith(l, "-0700")) { emit(Tok::NumTZ, 5); continue; }
                if (startsWith(l, "-07:00")) { emit(Tok::NumColonTZ, 6); continue; }
                if (startsWith(l, "-07")) { emit(Tok::NumShortTZ, 3); continue; }
                break;
            case 'Z':
                if (startsWith(l, "Z070000")) { emit(Tok::ISO8601SecondsTZ, 7); continue; }
                if (startsWith(l, "Z07:00:00")) { emit(Tok::ISO8601ColonSecondsTZ, 9); continue; }
                if (startsWith(l, "Z0700")) { emit(Tok::ISO8601TZ, 5); continue; }
                if (startsWith(l, "Z07:00")) { emit(Tok::ISO8601ColonTZ, 6); continue; }
                if (startsWith(l, "Z07")) { emit(Tok::ISO8601ShortTZ, 3); continue; }
                break;
            case '.':
            case ',':
                if (l.size() >= 2 && (l[1] == '0' || l[1] == '9')) {
                    char ch = l[1];
                    size_t j = 1;
                    while (j < l.size() && l[j] == ch) ++j;
                    // A run of zeros or nines counts as a fraction only if no other digit follows
                    // it. ".000" ends with j = 4 and so asks for 3 digits; in ".001" the dot stays
                    // literal and the digits are examined again as elements.
                    if (!(j < l.size() && l[j] >= '0' && l[j] <= '9')) {
                        emit(ch == '0' ? Tok::FracSecond0 : Tok::FracSecond9, j, static_cast<int>(j - 1));
                        continue;
                    }
                }
                break;
            default: break;
        }
        lit += c;
        l.remove_prefix(1);
    }
    flush();
    return out;
}

// The width counts digits and not the sign, so -5 with width 2 gives "-05". A longer number is not
// cut, and width 0 means no padding.
void appendInt(std::string& out, long v, int width) {
    if (v < 0) {
        out += '-';
        v = -v;
    }
    std::string d = std::to_string(v);
    if (static_cast<int>(d.size()) < width) out.append(static_cast<size_t>(width) - d.size(), '0');
    out += d;
}

// The offset is in seconds east of UTC. 19800 is 330 minutes, split into 5 and 30, which gives
// "+05:30" with a colon; -12600 is -210 minutes, made positive after the sign is written, which
// gives "-0330" without one.
void appendZone(std::string& out, long off, bool colon, bool seconds, bool shortForm, bool z) {
    if (z && off == 0) {
        out += 'Z';
        return;
    }
    long zone = off / 60;
    long absoff = off;
    if (zone < 0) {
        out += '-';
        zone = -zone;
        absoff = -absoff;
    } else {
        out += '+';
    }
    appendInt(out, zone / 60, 2);
    if (!shortForm) {
        if (colon) out += ':';
        appendInt(out, zone % 60, 2);
    }
    if (seconds) {
        if (colon) out += ':';
        appendInt(out, absoff % 60, 2);
    }
}

// The instants of 0001-01-01 00:00:00 and 9999-12-31 23:59:59 in UTC.
constexpr int64_t kFirstShown = -62135596800;
constexpr int64_t kLastShown = 253402300799;
// Farther than any zone's offset: beyond it the zone's date is out of range too.
constexpr int64_t kZoneMargin = 2 * 86400;

}  // namespace

std::string formatTime(const Time& t, std::string_view layout, Zone zone) {
    // Every layout holds a four-digit year, and the calendar functions fail (leaving the
    // fields unset) far beyond it. A stored time out of range shows as the nearest date of
    // years 1 to 9999 in the zone shown, in the zone's offset at that end.
    time_t secs = static_cast<time_t>(std::clamp(t.sec, kFirstShown - kZoneMargin, kLastShown + kZoneMargin));
    int32_t nsec = t.nsec;
    struct tm tm {};
    if (zone == Zone::UTC) {
        gmtime_r(&secs, &tm);
    } else {
        localtime_r(&secs, &tm);
    }
    // The year is tested after the conversion, because the zone decides which year an instant
    // falls in. The largest int64_t, for example, has been clamped to 2 January 10000 in UTC, and
    // this branch turns it into the last second of 9999.
    if (tm.tm_year + 1900 > 9999) {
        // Nothing recomputes the weekday and the day of the year from the date, so they must be
        // set along with it.
        tm.tm_year = 9999 - 1900, tm.tm_mon = 11, tm.tm_mday = 31, tm.tm_hour = 23, tm.tm_min = 59, tm.tm_sec = 59;
        tm.tm_wday = 5, tm.tm_yday = 364;  // a Friday, the last day of a year of 365
        nsec = 999999999;
    } else if (tm.tm_year + 1900 < 1) {
        tm.tm_year = 1 - 1900, tm.tm_mon = 0, tm.tm_mday = 1, tm.tm_hour = 0, tm.tm_min = 0, tm.tm_sec = 0;
        tm.tm_wday = 1, tm.tm_yday = 0;  // a Monday
        nsec = 0;
    }
    long off = zone == Zone::UTC ? 0 : tm.tm_gmtoff;
    // UTC is named here because glibc's gmtime_r calls its zone "GMT".
    std::string zoneName = zone == Zone::UTC ? "UTC" : (tm.tm_zone ? tm.tm_zone : "");
    std::string out;
    for (const auto& p : parseLayout(layout)) {
        int year = tm.tm_year + 1900;
        switch (p.tok) {
            case Tok::Lit: out += p.lit; break;
            case Tok::LongMonth: out += kMonths[static_cast<size_t>(tm.tm_mon)]; break;
            // The table holds const char*, so append with 3 copies the first three letters; given
            // a std::string, the same call would skip them instead.
            case Tok::Month: out.append(kMonths[static_cast<size_t>(tm.tm_mon)], 3); break;
            case Tok::NumMonth: appendInt(out, tm.tm_mon + 1, 0); break;
            case Tok::ZeroMonth: appendInt(out, tm.tm_mon + 1, 2); break;
            case Tok::LongWeekDay: out += kDays[static_cast<size_t>(tm.tm_wday)]; break;
            case Tok::WeekDay: out.append(kDays[static_cast<size_t>(tm.tm_wday)], 3); break;
            case Tok::Day: appendInt(out, tm.tm_mday, 0); break;
            case Tok::UnderDay:
                if (tm.tm_mday < 10) out += ' ';
                appendInt(out, tm.tm_mday, 0);
                break;
            case Tok::ZeroDay: appendInt(out, tm.tm_mday, 2); break;
            case Tok::YearDay: {
                int yd = tm.tm_yday + 1;
                if (yd < 100) out += ' ';
                if (yd < 10) out += ' ';
                appendInt(out, yd, 0);
                break;
            }
            // tm_yday starts at 0, so 1 January is written "001".
            case Tok::ZeroYearDay: appendInt(out, tm.tm_yday + 1, 3); break;
            case Tok::Hour: appendInt(out, tm.tm_hour, 2); break;
            // Hours 0 and 12 both show as 12, and 13 shows as 1.
            case Tok::Hour12: appendInt(out, tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, 0); break;
            case Tok::ZeroHour12: appendInt(out, tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, 2); break;
            case Tok::Minute: appendInt(out, tm.tm_min, 0); break;
            case Tok::ZeroMinute: appendInt(out, tm.tm_min, 2); break;
            case Tok::Second: appendInt(out, tm.tm_sec, 0); break;
            case Tok::ZeroSecond: appendInt(out, tm.tm_sec, 2); break;
            case Tok::LongYear: appendInt(out, year, 4); break;
            case Tok::Year: appendInt(out, year % 100, 2); break;
            // Noon counts as PM and midnight as AM.
            case Tok::PM: out += tm.tm_hour >= 12 ? "PM" : "AM"; break;
            case Tok::pm: out += tm.tm_hour >= 12 ? "pm" : "am"; break;
            case Tok::TZ:
                // A zone without a name is shown by its offset, such as "+0200".
                if (!zoneName.empty()) {
                    out += zoneName;
                } else {
                    appendZone(out, off, false, false, false, false);
                }
                break;
            case Tok::ISO8601TZ: appendZone(out, off, false, false, false, true); break;
            case Tok::ISO8601SecondsTZ: appendZone(out, off, false, true, false, true); break;
            case Tok::ISO8601ShortTZ: appendZone(out, off, false, false, true, true); break;
            case Tok::ISO8601ColonTZ: appendZone(out, off, true, false, false, true); break;
            case Tok::ISO8601ColonSecondsTZ: appendZone(out, off, true, true, false, true); break;
            case Tok::NumTZ: appendZone(out, off, false, false, false, false); break;
            case Tok::NumSecondsTz: appendZone(out, off, false, true, false, false); break;
            case Tok::NumShortTZ: appendZone(out, off, false, false, true, false); break;
            case Tok::NumColonTZ: appendZone(out, off, true, false, false, false); break;
            case Tok::NumColonSecondsTZ: appendZone(out, off, true, true, false, false); break;
            case Tok::FracSecond0:
            case Tok::FracSecond9: {
                // Nine digits and the terminating null fill the buffer exactly, given nsec from 0
                // to 999999999. The fraction is cut and not rounded, so 129999999 with two digits
                // gives "12". The limit of 9 below keeps a longer element from reading past the
                // digits.
                char digits[10];
                std::snprintf(digits, sizeof digits, "%09d", nsec);
                std::string frac(digits, static_cast<size_t>(std::min(p.digits, 9)));
                if (p.tok == Tok::FracSecond9) {
                    while (!frac.empty() && frac.back() == '0') frac.pop_back();
                    // A fraction of zeros has nothing left, and this break leaves the switch
                    // before the dot is written. 120000000 under ".999" loses one zero and gives
                    // ".12".
                    if (frac.empty()) break;
                }
                out += '.';
                out += frac;
                break;
            }
        }
    }
    return out;
}

namespace {

// 2000 is a leap year and 1900 is not.
bool isLeap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysIn(int month, int year) {
    static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month indexes the table unchecked, so it must be 1 to 12; parseTime tests it before
    // calling.
    return month == 2 && isLeap(year) ? 29 : kDaysIn[month - 1];
}

// The local zone's seconds east of UTC at the instant secs, including summer time if it is in
// force then.
long localOffset(int64_t secs) {
    time_t t = static_cast<time_t>(secs);
    struct tm tm {};
    localtime_r(&t, &tm);
    return tm.tm_gmtoff;
}

}  // namespace

Result<Time> parseTime(std::string_view layout, std::string_view text, Zone zone) {
    // The remaining input. Each piece takes its match off the front, while text stays whole for
    // the error messages.
    std::string_view s = text;
    // Fields that the layout leaves out keep these values, so "15:04" alone gives a time on 1
    // January of year 1.
    int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    long nsec = 0;
    bool pmSet = false, pmValue = false;
    // Set when the text itself fixes the offset, which then overrides the zone argument.
    bool haveOff = false;
    long off = 0;
    auto bad = [&]() { return errorf("parsing time %s as %s: cannot parse", quote(text), quote(layout)); };
    // Takes as many digits as it can up to maxDigits, and leaves s untouched on failure. With the
    // limits 1 and 2, "12" is read whole and "1/" gives 1. No call asks for more than 4 digits, so
    // stoi cannot overflow.
    auto num = [&](int minDigits, int maxDigits, int& out) -> bool {
        size_t i = 0;
        while (i < s.size() && i < static_cast<size_t>(maxDigits) && s[i] >= '0' && s[i] <= '9') ++i;
        if (i < static_cast<size_t>(minDigits) || i == 0) return false;
        out = std::stoi(std::string(s.substr(0, i)));
        s.remove_prefix(i);
        return true;
    };
    for (const auto& p : parseLayout(layout)) {
        switch (p.tok) {
            case Tok::Lit:
                // Literal text must match exactly, blanks and letter case included.
                if (!startsWith(s, p.lit)) return bad();
                s.remove_prefix(p.lit.size());
                break;
            case Tok::LongMonth:
            case Tok::Month: {
                bool found = false;
                for (size_t m = 0; m < 12; ++m) {
                    std::string name = kMonths[m];
                    if (p.tok == Tok::Month) name = name.substr(0, 3);
                    // The comparison is case-sensitive. No two months share their first three
                    // letters, so the short form finds at most one.
                    if (startsWith(s, name)) {
                        month = static_cast<int>(m) + 1;
                        s.remove_prefix(name.size());
                        found = true;
                        break;
                    }
                }
                if (!found) return bad();
                break;
            }
            case Tok::LongWeekDay:
            case Tok::WeekDay: {
                bool found = false;
                // The text must hold a real weekday name, but the name is not kept or compared
                // with the date.
                for (auto* d : kDays) {
                    std::string name = d;
                    if (p.tok == Tok::WeekDay) name = name.substr(0, 3);
                    if (startsWith(s, name)) {
                        s.remove_prefix(name.size());
                        found = true;
                        break;
                    }
                }
                if (!found) return bad();
                break;
            }
            case Tok::NumMonth: if (!num(1, 2, month)) return bad(); break;
            case Tok::ZeroMonth: if (!num(2, 2, month)) return bad(); break;
            case Tok::Day: if (!num(1, 2, day)) return bad(); break;
            case Tok::UnderDay:
                // One leading blank is optional, so " 5", "5" and "15" are all accepted.
                if (!s.empty() && s[0] == ' ') s.remove_prefix(1);
                if (!num(1, 2, day)) return bad();
                break;
            case Tok::ZeroDay: if (!num(2, 2, day)) return bad(); break;
            case Tok::Hour: if (!num(2, 2, hour)) return bad(); break;
            case Tok::Hour12: if (!num(1, 2, hour)) return bad(); break;
            case Tok::ZeroHour12: if (!num(2, 2, hour)) return bad(); break;
            case Tok::Minute: if (!num(1, 2, minute)) return bad(); break;
            case Tok::ZeroMinute: if (!num(2, 2, minute)) return bad(); break;
            case Tok::Second:
            case Tok::ZeroSecond:
                if (!num(p.tok == Tok::Second ? 1 : 2, 2, second)) return bad();
                // Go accepts a fraction after seconds even when the layout has none.
                if (s.size() >= 2 && (s[0] == '.' || s[0] == ',') && s[1] >= '0' && s[1] <= '9') {
                    s.remove_prefix(1);
                    std::string digits;
                    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
                        digits += s[0];
                        s.remove_prefix(1);
                    }
                    while (digits.size() < 9) digits += '0';
                    // Padded on the right to nine digits, the fraction is a count of nanoseconds:
                    // ".5" becomes 500000000. Digits after the ninth are dropped.
                    nsec = std::stol(digits.substr(0, 9));
                }
                break;
            case Tok::LongYear: if (!num(4, 4, year)) return bad(); break;
            case Tok::Year:
                if (!num(2, 2, year)) return bad();
                // Two digits cover 1969 to 2068: 69 becomes 1969 and 68 becomes 2068.
                year += year >= 69 ? 1900 : 2000;
                break;
            case Tok::PM:
            case Tok::pm:
                if (s.size() < 2) return bad();
                // The marker is only noted here and applied after the loop, because a layout may
                // place it before the hour.
                pmSet = true;
                pmValue = s[0] == 'P' || s[0] == 'p';
                s.remove_prefix(2);
                break;
            case Tok::TZ: {
                size_t i = 0;
                while (i < s.size() && ((s[i] >= 'A' && s[i] <= 'Z'))) ++i;
                if (i < 3) return bad();
                // Only these two names fix the offset. Another run of at least three capitals,
                // such as "CET", is consumed and leaves the zone argument in charge.
                if (s.substr(0, i) == "UTC" || s.substr(0, i) == "GMT") {
                    haveOff = true;
                    off = 0;
                }
                s.remove_prefix(i);
                break;
            }
            case Tok::ISO8601TZ:
            case Tok::ISO8601SecondsTZ:
            case Tok::ISO8601ShortTZ:
            case Tok::ISO8601ColonTZ:
            case Tok::ISO8601ColonSecondsTZ:
                // A layout element that begins with Z accepts either a Z or a numeric offset in
                // the text. The numeric one falls through to the cases below, where the elements
                // that begin with a minus sign refuse a Z.
                if (!s.empty() && s[0] == 'Z') {
                    s.remove_prefix(1);
                    haveOff = true;
                    off = 0;
                    break;
                }
                [[fallthrough]];
            case Tok::NumTZ:
            case Tok::NumSecondsTz:
            case Tok::NumShortTZ:
            case Tok::NumColonTZ:
            case Tok::NumColonSecondsTZ: {
                if (s.empty() || (s[0] != '+' && s[0] != '-')) return bad();
                // The sign is kept apart from the hours so that a zero hour does not lose it:
                // "-00:30" gives -1 * (0 * 3600 + 30 * 60 + 0) = -1800.
                int sign = s[0] == '-' ? -1 : 1;
                s.remove_prefix(1);
                int hh = 0, mm = 0, ss = 0;
                if (!num(2, 2, hh)) return bad();
                bool colon = p.tok == Tok::NumColonTZ || p.tok == Tok::ISO8601ColonTZ ||
                             p.tok == Tok::NumColonSecondsTZ || p.tok == Tok::ISO8601ColonSecondsTZ;
                bool shortF = p.tok == Tok::NumShortTZ || p.tok == Tok::ISO8601ShortTZ;
                bool secs = p.tok == Tok::NumSecondsTz || p.tok == Tok::ISO8601SecondsTZ ||
                            p.tok == Tok::NumColonSecondsTZ || p.tok == Tok::ISO8601ColonSecondsTZ;
                // The short form reads the hours alone and leaves the minutes at 0, so "+02" gives
                // 7200.
                if (!shortF) {
                    if (colon) {
                        if (s.empty() || s[0] != ':') return bad();
                        s.remove_prefix(1);
                    }
                    if (!num(2, 2, mm)) return bad();
                }
                if (secs) {
                    if (colon) {
                        if (s.empty() || s[0] != ':') return bad();
                        s.remove_prefix(1);
                    }
                    if (!num(2, 2, ss)) return bad();
                }
                haveOff = true;
                off = sign * (hh * 3600 + mm * 60 + ss);
                break;
            }
            case Tok::FracSecond0:
            case Tok::FracSecond9: {
                if (s.empty() || (s[0] != '.' && s[0] != ',')) {
                    // An element written with nines lets the fraction be absent.
                    if (p.tok == Tok::FracSecond9) break;
                    return bad();
                }
                s.remove_prefix(1);
                std::string digits;
                while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
                    digits += s[0];
                    s.remove_prefix(1);
                }
                while (digits.size() < 9) digits += '0';
                nsec = std::stol(digits.substr(0, 9));
                break;
            }
            // An element without a case above fails the whole parse, such as "002", the day of the
            // year, which formatTime can write.
            default: return bad();
        }
    }
    // The layout must account for the whole text, so even a trailing blank is an error.
    if (!s.empty()) return errorf("parsing time %s: extra text: %s", quote(text), quote(s));
    if (pmSet && pmValue && hour < 12) hour += 12;
    if (pmSet && !pmValue && hour == 12) hour = 0;
    // Checked as Go checks them, so that "2024-02-30" is refused rather than moved to March.
    const char* outOfRange = nullptr;
    // The month is tested first because daysIn uses it as an index. Hour, minute and second need
    // only an upper limit, since num reads no sign. A leap second, 60, is refused.
    if (month < 1 || month > 12) {
        outOfRange = "month";
    } else if (day < 1 || day > daysIn(month, year)) {
        outOfRange = "day";
    } else if (hour > 23) {
        outOfRange = "hour";
    } else if (minute > 59) {
        outOfRange = "minute";
    } else if (second > 59) {
        outOfRange = "second";
    }
    if (outOfRange) return errorf("parsing time %s: %s out of range", quote(text), outOfRange);
    struct tm tm {};
    // struct tm counts years from 1900 and months from 0.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // The wall clock read as if it were UTC.
    int64_t secs = static_cast<int64_t>(timegm(&tm));
    if (haveOff) {
        // The offset is east of UTC, so it is subtracted: 12:00 at +02:00 is 10:00 UTC.
        secs -= off;
    } else if (zone == Zone::Local) {
        // Go's choice for a wall time that a zone change skips or repeats: the offset in force
        // at the wall time read as UTC, unless that offset puts the instant into another period.
        tzset();
        // Take a zone that moves from +1 to +2 hours at 01:00 UTC, skipping 02:00 to 03:00. For
        // 02:30, off1 is 7200, which leads back to 00:30 UTC, where off2 is 3600; the result is
        // 01:30 UTC, shown as 03:30. When the zone returns to +1 at 01:00 UTC, 02:30 occurs twice;
        // both offsets are then 3600, and the later instant, 01:30 UTC, is chosen.
        long off1 = localOffset(secs);
        long off2 = localOffset(secs - off1);
        secs -= off1 == off2 ? off1 : off2;
    }
    return Time{secs, static_cast<int32_t>(nsec)};
}

}  // namespace vt
