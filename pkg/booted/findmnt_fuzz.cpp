// The readers of the mount holding a path: findmnt's "FSTYPE,OPTIONS" output, and the lines of
// that form made from a mount table ("/proc/self/mountinfo") for a canonical path. One input is
// the path, a NUL, then the table; the findmnt reader also gets the whole input. The overlay's
// options are single options, none holding a comma or a line break; the table's answer is one
// "FSTYPE OPTIONS" line for each mount stacked on the nearest mount point, and no answer at
// all only when no line of the table names a mount point on the path.
#include "pkg/booted/booted.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;

namespace {

void checkOverlayOptions(std::string_view out) {
    if (auto opts = booted::overlayOptionsFromFindmnt(out)) {
        for (const auto& o : *opts) fuzz::check(o.find_first_of(",\n") == std::string::npos, "one option each", o);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::text(data, size);
    checkOverlayOptions(text);
    auto p = fuzz::parts(text, 2);
    std::string target = "/" + std::string(p[0]);
    if (auto lines = booted::findmntLinesFromMountinfo(p[1], target)) {
        fuzz::check(!lines->empty() && lines->back() == '\n', "whole lines", *lines);
        checkOverlayOptions(*lines);
    }
    // The root is a mount point in every table that names it.
    std::string withRoot = "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/vda rw\n" + std::string(p[1]);
    fuzz::check(booted::findmntLinesFromMountinfo(withRoot, target).has_value(), "the root holds every path");
    return 0;
}
