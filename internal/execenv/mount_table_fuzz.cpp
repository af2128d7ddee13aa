// The mount-option reader of the mount table on any text; and a mount point's option is found
// in a table line as the kernel writes it. The directory is
// compared as the table spells it, so one that the kernel escapes is found by that spelling.
#include "internal/execenv/execenv.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;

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
    auto f = fuzz::parts(fuzz::text(data, size), 3);
    (void)execenv::mountOptionInTable(f[2], f[0], f[1]);
    // A mount point of printable ASCII and an option without blanks or commas.
    std::string_view dir = f[0], option = f[1];
    bool plain = !dir.empty() && !option.empty() && option.find_first_of(", \t\n\r\f\v") == std::string_view::npos;
    for (unsigned char c : std::string(dir) + std::string(option))
        if (c >= 0x80 || c == '\r' || c == '\f' || c == '\v' || c == 0) plain = false;
    if (plain) {
        std::string table = "/dev/sda1 " + kernelEscape(dir) + " ext4 rw," + std::string(option) + " 0 0\n";
        auto has = execenv::mountOptionInTable(table, kernelEscape(dir), option);
        fuzz::check(has && *has, "the option of an escaped mount point is found", table);
    }
    return 0;
}
