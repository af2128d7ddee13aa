// The mountinfo reader of the exec wrapper on any text, and its unescaping: a mount point
// escaped as the kernel escapes it comes back unchanged.
#include "cmd/quillet/wrap.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/mount_table.h"

using namespace vt;
using namespace vt::quillet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::runMountTableDriver(fuzz::text(data, size), {
        .readTable =
            [](std::string_view table) {
                auto entries = parseMountinfo(table);
                (void)mountReadOnlyIn(entries, "/usr/share");
                for (const auto& e : entries) (void)hasReadOnlyOption(e.options);
            },
        .lineFor =
            [](std::string_view esc) { return "25 1 0:22 / " + std::string(esc) + " rw,nosuid shared:1 - tmpfs tmpfs rw\n"; },
        .findsPath =
            [](std::string_view line, std::string_view path, std::string_view) {
                auto one = parseMountinfo(line);
                return one.size() == 1 && one[0].mountPoint == path && one[0].options == "rw,nosuid";
            },
    });
    return 0;
}
