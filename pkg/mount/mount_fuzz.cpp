// The mount-table reader on any text, and the unescaping of mount paths: a path escaped as the
// kernel escapes it in a mount table comes back unchanged, also as a field of a table line.
#include "pkg/mount/mount.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/mount_table.h"

using namespace vt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& file = fuzz::InputFile::shared();
    fuzz::runMountTableDriver(fuzz::text(data, size), {
        .readTable =
            [&](std::string_view table) {
                if (auto entries = mount::parseMTab(file.set(table))) {
                    for (const auto& e : *entries)
                        fuzz::check(!e.Type.empty() && !e.Options.empty(), "a read entry has all fields");
                }
                std::string escaped = fuzz::kernelEscape(table);
                fuzz::check(mount::unescapePath(escaped) == table, "unescapePath(kernel escape(p)) == p", escaped);
            },
        .lineFor = [](std::string_view esc) { return "src " + std::string(esc) + " ext4 rw,relatime 0 0\n"; },
        .findsPath =
            [&](std::string_view line, std::string_view path, std::string_view) {
                auto entries = mount::parseMTab(file.set(line));
                return entries && entries->size() == 1 && (*entries)[0].Dir == path;
            },
    });
    return 0;
}
