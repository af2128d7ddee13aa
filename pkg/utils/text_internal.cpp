#include "pkg/utils/text_internal.h"

#include <limits>

namespace vt::utils::internal {

log::Logger& logger() {
    static log::Logger& l = log::newLogger("vantrel/utils");
    return l;
}

std::optional<int64_t> parseInt64(std::string_view s) {
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    // Accumulate as a negative number so that the smallest value fits.
    int64_t v = 0;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        if (v < (kMin + d) / 10) return std::nullopt;
        v = v * 10 - d;
    }
    if (!neg) {
        if (v == kMin) return std::nullopt;
        v = -v;
    }
    return v;
}

}  // namespace vt::utils::internal
