// Integers parsed as Go's strconv and fmt do, in one place for every component:
//   - with base detection, so that configuration values and flags take the same forms:
//     "42", "0x2a", "0o52", "052", "0b101010", "1_000" (parseInt, parseUint);
//   - plain base 10, for the fields of program output and kernel tables (parseDecimal,
//     parseUnsignedDecimal);
//   - a leading integer scanned from a text such as a PID file (parseLeadingInt).
//
//   auto n = parseInt("0x10");            // 16
//   auto pid = parseLeadingInt(" 42\n");  // 42
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/base/error.h"

namespace vt {

// The payload of a value out of range: the nearest bound, which Go's parser also returns.
struct IntRangeError {
    int64_t clamped = 0;
};

// strconv.ParseInt(s, 0, 64): an optional sign, then a decimal, "0x", "0o"/leading "0" or "0b"
// number; underscores between digits. Errors read "strconv.ParseInt: parsing %q: invalid syntax"
// or "... value out of range" (with an IntRangeError payload).
Result<int64_t> parseInt(std::string_view s);

// strconv.ParseUint(s, 0, 64): the same forms without a sign.
Result<uint64_t> parseUint(std::string_view s);

// strconv.Atoi(s): an optional sign and decimal digits only. Errors read
// "strconv.Atoi: parsing %q: invalid syntax" or "... value out of range".
Result<int64_t> parseDecimal(std::string_view s);

// strconv.ParseUint(s, 10, 64): decimal digits only, no sign. Errors as parseUint's.
Result<uint64_t> parseUnsignedDecimal(std::string_view s);

// fmt.Sscanf(s, "%d"): blanks, tabs and carriage returns skipped (not a newline), an optional
// sign, then the longest run of decimal digits; what follows is left alone. Errors read
// "unexpected EOF", "unexpected newline", "expected integer" or
// "strconv.ParseInt: parsing %q: value out of range".
Result<int64_t> parseLeadingInt(std::string_view s);

}  // namespace vt
