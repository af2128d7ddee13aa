/*
 * Converts durations to and from text, working on an unsigned count of nanoseconds with the sign
 * kept apart. That way the lowest int64_t, whose magnitude of 2^63 has no positive counterpart,
 * works in both directions. Parsing reads one number and unit per pass and adds them up; printing
 * fills a buffer from its end, smallest unit first.
 */
#include "pkg/base/duration.h"

#include <cstdint>
#include <limits>

namespace vt {

namespace {

constexpr uint64_t kNs = 1, kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs, kMin = 60 * kS, kH = 60 * kMin;

Unexpected invalid(std::string_view orig) {
    return errorf("time: invalid duration %s", quote(orig));
}

}  // namespace

Result<Duration> parseDuration(std::string_view orig) {
    std::string_view s = orig;
    uint64_t d = 0;
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // Tested after the sign is removed, so "-0" and "+0" pass as well; other numbers need a unit.
    if (s == "0") return Duration(0);
    if (s.empty()) return invalid(orig);
    while (!s.empty()) {
        if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid(orig);
        uint64_t v = 0;
        size_t pl = s.size();
        size_t i = 0;
        bool overflow = false;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            // Checked before multiplying. The limit is 922337203685477580: with a next digit of 8
            // it gives exactly 2^63, which is still allowed, while 9 fails the check below.
            if (v > (std::numeric_limits<uint64_t>::max() >> 1) / 10) overflow = true;
            v = v * 10 + static_cast<uint64_t>(s[i] - '0');
            if (v > (uint64_t{1} << 63)) overflow = true;
        }
        if (overflow) return invalid(orig);
        bool pre = i != 0;
        s.remove_prefix(i);
        uint64_t f = 0;
        double scale = 1;
        bool post = false;
        if (!s.empty() && s[0] == '.') {
            s.remove_prefix(1);
            size_t j = 0;
            bool over = false;
            for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
                // Digits too fine for f are consumed but dropped. scale stops growing with f, so
                // their ratio stays right.
                if (over) continue;
                if (f > (std::numeric_limits<uint64_t>::max() >> 1) / 10) {
                    over = true;
                    continue;
                }
                f = f * 10 + static_cast<uint64_t>(s[j] - '0');
                scale *= 10;
            }
            post = j != 0;
            s.remove_prefix(j);
        }
        (void)pl;
        // One side of the point is enough: "5.s" and ".5s" pass, ".s" does not.
        if (!pre && !post) return invalid(orig);
        size_t u = 0;
        while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
        // The unit runs to the next digit or point. In "1.5.5s" the second point follows the
        // number directly, so the unit is empty.
        if (u == 0) return errorf("time: missing unit in duration %s", quote(orig));
        std::string_view unitText = s.substr(0, u);
        s.remove_prefix(u);
        uint64_t unit;
        if (unitText == "ns") unit = kNs;
        else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") unit = kUs;
        else if (unitText == "ms") unit = kMs;
        else if (unitText == "s") unit = kS;
        else if (unitText == "m") unit = kMin;
        else if (unitText == "h") unit = kH;
        else return errorf("time: unknown unit %s in duration %s", quote(unitText), quote(orig));
        // Dividing the limit avoids an overflow in the multiplication below.
        if (v > (uint64_t{1} << 63) / unit) return invalid(orig);
        v *= unit;
        if (f > 0) {
            // For "1.5s", f is 5 and scale 10, which adds 5 * (1e9 / 10) = 500000000 ns. The cast
            // drops parts of a nanosecond.
            v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
            if (v > (uint64_t{1} << 63)) return invalid(orig);
        }
        d += v;
        if (d > (uint64_t{1} << 63)) return invalid(orig);
    }
    // Subtracting 1 first makes 2^63 fit int64_t before it is negated. For zero, d - 1 wraps and
    // casts to -1, and the result is 0 again.
    if (neg) return Duration(-static_cast<int64_t>(d - 1) - 1);
    if (d > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return invalid(orig);
    return Duration(static_cast<int64_t>(d));
}

namespace {

// Formats v/10^prec with trailing zeros removed, into the end of buf; returns the new start.
size_t fmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
    // Leaves the whole part in v for the caller. With v = 1500 and prec = 3 the two zeros are
    // skipped, ".5" is written and v ends as 1.
    bool print = false;
    for (int i = 0; i < prec; ++i) {
        uint64_t digit = v % 10;
        print = print || digit != 0;
        if (print) {
            buf[--w] = static_cast<char>('0' + digit);
        }
        v /= 10;
    }
    if (print) buf[--w] = '.';
    return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
    if (v == 0) {
        buf[--w] = '0';
    } else {
        while (v > 0) {
            buf[--w] = static_cast<char>('0' + v % 10);
            v /= 10;
        }
    }
    return w;
}

}  // namespace

std::string durationString(Duration dur) {
    int64_t d = dur.count();
    // The longest text, "-2562047h47m16.854775808s", takes 25 bytes.
    char buf[32];
    size_t w = sizeof buf;
    uint64_t u = static_cast<uint64_t>(d);
    bool neg = d < 0;
    // Unsigned negation is defined even for the lowest value, where it gives 2^63.
    if (neg) u = -u;
    if (u < kS) {
        int prec = 0;
        w--;
        buf[w] = 's';
        w--;
        if (u == 0) return "0s";
        if (u < kUs) {
            prec = 0;
            buf[w] = 'n';
        } else if (u < kMs) {
            prec = 3;
            // U+00B5 'µ' micro sign == 0xC2 0xB5
            w--;
            buf[w] = '\xC2';
            buf[w + 1] = '\xB5';
        } else {
            prec = 6;
            buf[w] = 'm';
        }
        w = fmtFrac(buf, w, u, prec);
        w = fmtInt(buf, w, u);
    } else {
        w--;
        buf[w] = 's';
        w = fmtFrac(buf, w, u, 9);
        // u now holds whole seconds. Once a larger unit is written the smaller ones stay, even at
        // zero, so ten minutes print as "10m0s".
        w = fmtInt(buf, w, u % 60);
        u /= 60;
        if (u > 0) {
            w--;
            buf[w] = 'm';
            w = fmtInt(buf, w, u % 60);
            u /= 60;
            if (u > 0) {
                w--;
                buf[w] = 'h';
                w = fmtInt(buf, w, u);
            }
        }
    }
    if (neg) {
        w--;
        buf[w] = '-';
    }
    return std::string(buf + w, sizeof buf - w);
}

}  // namespace vt
