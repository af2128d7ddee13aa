// The mountinfo reader of the exec wrapper on any text, and its unescaping: a mount point
// escaped as the kernel escapes it comes back unchanged.
#include "cmd/quillet/wrap.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;
using namespace vt::quillet;

namespace {

std::string kernelEscape(std::string_view p) {
    std::string out;
    for (char c : p) {
        switch (c) {
            case ' ': out += "\\040"; break;
            case '\t': out += "\\011"; break;
            case '\n': out += "\\012"; break;
            case '\\': out += "\\134"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::text(data, size);
    auto entries = parseMountinfo(text);
    (void)mountReadOnlyIn(entries, "/usr/share");
    for (const auto& e : entries) (void)hasReadOnlyOption(e.options);
    if (!text.empty()) {
        std::string escaped = kernelEscape(text);
        auto one = parseMountinfo("25 1 0:22 / " + escaped + " rw,nosuid shared:1 - tmpfs tmpfs rw\n");
        fuzz::check(one.size() == 1 && one[0].mountPoint == text && one[0].options == "rw,nosuid",
                    "a mountinfo line carries the mount point", escaped);
    }
    return 0;
}
