// The mount-option reader of the mount table on any text (the input cut into mount point, option
// and table); and a mount point's option is found in a table line as the kernel writes it. The
// directory is compared as the table spells it, so one that the kernel escapes is found by that
// spelling.
#include "internal/execenv/execenv.h"
#include "tests/fuzz/fuzz.h"
#include "tests/fuzz/mount_table.h"

using namespace vt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::runMountTableDriver(fuzz::text(data, size), {
        .readTable =
            [](std::string_view input) {
                auto f = fuzz::parts(input, 3);
                (void)execenv::mountOptionInTable(f[2], f[0], f[1]);
            },
        .lineFor = [](std::string_view esc) { return "/dev/sda1 " + std::string(esc) + " ext4 rw,relatime 0 0\n"; },
        .findsPath =
            [](std::string_view line, std::string_view, std::string_view esc) {
                auto has = execenv::mountOptionInTable(line, esc, "relatime");
                auto hasNot = execenv::mountOptionInTable(line, esc, "noexec");
                return has && *has && hasNot && !*hasNot;
            },
    });
    return 0;
}
