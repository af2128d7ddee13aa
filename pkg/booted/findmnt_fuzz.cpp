// The reader of findmnt's "FSTYPE,OPTIONS" output on any text: the overlay's options are single
// options, none holding a comma or a line break.
#include "pkg/booted/booted.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (auto opts = booted::overlayOptionsFromFindmnt(fuzz::text(data, size))) {
        for (const auto& o : *opts) fuzz::check(o.find_first_of(",\n") == std::string::npos, "one option each", o);
    }
    return 0;
}
