/*
 * Turns integer text into 64-bit values in two steps: a private scanner reads the digits into a
 * 128-bit magnitude, then the public functions apply any sign and their own bounds. One scanner
 * detects the base and takes underscores, the other reads plain decimal digits. Both cap the
 * magnitude instead of letting long input wrap round, and both keep reading after the cap, so a
 * bad character gives a syntax error even when the number is also too large. Range errors carry an
 * IntRangeError payload; syntax errors do not.
 */
#include "pkg/base/strconv.h"

namespace vt {

namespace {

// The value means nothing while ok is false, since the scanners return early with whatever they
// have read so far.
struct Magnitude {
    unsigned __int128 value = 0;  // saturates just above UINT64_MAX
    bool ok = false;
};

// The digits after any sign, with Go's base detection and its rule that an underscore must
// follow a digit or the base prefix and be followed by a digit.
Magnitude parseMagnitude(std::string_view s) {
    Magnitude m;
    if (s.empty()) return m;
    int base = 10;
    bool prefixed = false;
    // A leading 0 with more text after it is itself a prefix: "017" drops the 0 and reads 17 in
    // base 8, giving 15, while "0" alone stays decimal.
    if (s[0] == '0' && s.size() > 1) {
        prefixed = true;
        char c = s[1];
        if (c == 'x' || c == 'X') {
            base = 16;
            s.remove_prefix(2);
        } else if (c == 'o' || c == 'O') {
            base = 8;
            s.remove_prefix(2);
        } else if (c == 'b' || c == 'B') {
            base = 2;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
        if (s.empty()) return m;
    }
    // The cap is 2^64. A value below it times 16 plus 15 stays under 2^68, so one more step cannot
    // overflow 128 bits.
    constexpr unsigned __int128 kCap = static_cast<unsigned __int128>(UINT64_MAX) + 1;
    // The kind of the last character: 'd' for a digit or prefix, '_' for an underscore, 's' for
    // the start. Beginning with 'd' admits "0x_1_0", and beginning with 's' refuses "_1".
    char prev = prefixed ? 'd' : 's';
    for (char c : s) {
        if (c == '_') {
            if (prev != 'd') return m;
            prev = '_';
            continue;
        }
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'z') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'Z') {
            d = c - 'A' + 10;
        } else {
            return m;
        }
        // Letters map to 10 and up, so this one test refuses whatever the base lacks, such as the
        // 8 in "08".
        if (d >= base) return m;
        prev = 'd';
        if (m.value < kCap) {
            m.value = m.value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
            if (m.value > kCap) m.value = kCap;
        }
    }
    // Refuses a trailing underscore, as in "1_".
    if (prev != 'd') return m;
    m.ok = true;
    return m;
}

// A run of decimal digits, saturating just above UINT64_MAX; nothing when empty or when another
// character appears.
Magnitude parseDecimalDigits(std::string_view s) {
    Magnitude m;
    if (s.empty()) return m;
    constexpr unsigned __int128 kCap = static_cast<unsigned __int128>(UINT64_MAX) + 1;
    for (char c : s) {
        if (c < '0' || c > '9') return m;
        if (m.value < kCap) {
            m.value = m.value * 10 + static_cast<unsigned>(c - '0');
            if (m.value > kCap) m.value = kCap;
        }
    }
    m.ok = true;
    return m;
}

}  // namespace

Result<int64_t> parseInt(std::string_view s0) {
    auto syntax = [&] { return errorf("strconv.ParseInt: parsing %q: invalid syntax", s0); };
    std::string_view s = s0;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    Magnitude m = parseMagnitude(s);
    if (!m.ok) return syntax();
    constexpr unsigned __int128 kMaxPos = static_cast<unsigned __int128>(INT64_MAX);
    // The negative side reaches one further: 2^63 is allowed only with a minus sign.
    if ((!neg && m.value > kMaxPos) || (neg && m.value > kMaxPos + 1)) {
        return typedError(sprintf("strconv.ParseInt: parsing %q: value out of range", s0),
                          IntRangeError{neg ? INT64_MIN : INT64_MAX});
    }
    // 2^63 has no positive int64_t to negate, so INT64_MIN is returned directly.
    if (neg) return m.value == kMaxPos + 1 ? INT64_MIN : -static_cast<int64_t>(m.value);
    return static_cast<int64_t>(m.value);
}

Result<uint64_t> parseUint(std::string_view s0) {
    // No sign is skipped here, so "+1" and "-1" fail in the scanner as syntax errors.
    Magnitude m = parseMagnitude(s0);
    if (!m.ok) return errorf("strconv.ParseUint: parsing %q: invalid syntax", s0);
    if (m.value > UINT64_MAX) {
        return typedError(sprintf("strconv.ParseUint: parsing %q: value out of range", s0),
                          IntRangeError{INT64_MAX});
    }
    return static_cast<uint64_t>(m.value);
}

Result<int64_t> parseDecimal(std::string_view s0) {
    std::string_view s = s0;
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    Magnitude m = parseDecimalDigits(s);
    if (!m.ok) return errorf("strconv.Atoi: parsing %q: invalid syntax", s0);
    constexpr unsigned __int128 kMaxPos = static_cast<unsigned __int128>(INT64_MAX);
    if ((!neg && m.value > kMaxPos) || (neg && m.value > kMaxPos + 1)) {
        return typedError(sprintf("strconv.Atoi: parsing %q: value out of range", s0),
                          IntRangeError{neg ? INT64_MIN : INT64_MAX});
    }
    if (neg) return m.value == kMaxPos + 1 ? INT64_MIN : -static_cast<int64_t>(m.value);
    return static_cast<int64_t>(m.value);
}

Result<uint64_t> parseUnsignedDecimal(std::string_view s) {
    Magnitude m = parseDecimalDigits(s);
    if (!m.ok) return errorf("strconv.ParseUint: parsing %q: invalid syntax", s);
    if (m.value > UINT64_MAX) {
        return typedError(sprintf("strconv.ParseUint: parsing %q: value out of range", s),
                          IntRangeError{INT64_MAX});
    }
    return static_cast<uint64_t>(m.value);
}

Result<int64_t> parseLeadingInt(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r')) ++i;
    if (i >= s.size()) return errorf("unexpected EOF");
    if (s[i] == '\n') return errorf("unexpected newline");
    // The token is the sign and the digits, as the scanner hands it to strconv.ParseInt.
    size_t tokStart = i;
    bool neg = false;
    if (s[i] == '+' || s[i] == '-') {
        neg = s[i] == '-';
        ++i;
    }
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return errorf("expected integer");
    // The slice holds at least one digit and nothing else, so ok needs no check.
    Magnitude m = parseDecimalDigits(s.substr(start, i - start));
    constexpr unsigned __int128 kMaxPos = static_cast<unsigned __int128>(INT64_MAX);
    if ((!neg && m.value > kMaxPos) || (neg && m.value > kMaxPos + 1)) {
        return typedError(sprintf("strconv.ParseInt: parsing %q: value out of range", s.substr(tokStart, i - tokStart)),
                          IntRangeError{neg ? INT64_MIN : INT64_MAX});
    }
    if (neg) return m.value == kMaxPos + 1 ? INT64_MIN : -static_cast<int64_t>(m.value);
    return static_cast<int64_t>(m.value);
}

}  // namespace vt
