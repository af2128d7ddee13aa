// Go-style durations: any text parses or fails without a sanitizer report, and every duration
// that parses, or that eight input bytes make, prints as a text that parses back to it.
#include <cstring>

#include "pkg/base/duration.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::text(data, size);
    if (auto d = parseDuration(text)) {
        std::string printed = durationString(*d);
        auto again = parseDuration(printed);
        fuzz::check(again && *again == *d, "parseDuration(durationString(d)) == d", printed);
    }
    if (size >= sizeof(int64_t)) {
        int64_t n;
        std::memcpy(&n, data, sizeof n);
        std::string printed = durationString(Duration(n));
        auto again = parseDuration(printed);
        fuzz::check(again && again->count() == n, "durationString of any duration parses back", printed);
    }
    return 0;
}
