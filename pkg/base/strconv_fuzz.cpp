// Go-style integers: any text parses or fails cleanly; a value prints back as a decimal that
// parses to it; signed and unsigned reading agree; a range error carries the nearest bound.
#include <string>

#include "pkg/base/strconv.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::text(data, size);
    auto s = parseInt(text);
    if (s) {
        auto again = parseInt(std::to_string(*s));
        fuzz::check(again && *again == *s, "parseInt(decimal(v)) == v", text);
    } else if (const auto* range = as<IntRangeError>(s.error())) {
        bool neg = text.starts_with('-');
        fuzz::check(range->clamped == (neg ? INT64_MIN : INT64_MAX), "range error carries the bound", text);
    }
    auto u = parseUint(text);
    if (u) {
        auto again = parseUint(std::to_string(*u));
        fuzz::check(again && *again == *u, "parseUint(decimal(v)) == v", text);
    }
    // Without a sign both readers see the same number.
    if (!text.starts_with('-') && !text.starts_with('+')) {
        if (u && *u <= static_cast<uint64_t>(INT64_MAX)) {
            fuzz::check(s && static_cast<uint64_t>(*s) == *u, "parseInt agrees with parseUint", text);
        }
        if (s) fuzz::check(u && *u == static_cast<uint64_t>(*s), "parseUint agrees with parseInt", text);
    }
    return 0;
}
