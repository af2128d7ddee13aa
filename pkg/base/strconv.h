// Integers parsed as Go's strconv does with base detection, so that configuration values and
// flags take the same forms: "42", "0x2a", "0o52", "052", "0b101010", "1_000".
//
//   auto n = parseInt("0x10");   // 16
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

}  // namespace vt
