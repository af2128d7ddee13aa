/*
 * Turns one input into two checks through the reader's callbacks: any bytes are tried as a table,
 * but only ASCII input is tried as a path.
 */
#include "tests/fuzz/mount_table.h"

#include "tests/fuzz/fuzz.h"

namespace vt::fuzz {

std::string kernelEscape(std::string_view path) {
    std::string out;
    for (char c : path) {
        switch (c) {
            case ' ': out += "\\040"; break;
            case '\t': out += "\\011"; break;
            case '\n': out += "\\012"; break;
            // Left alone, a path holding the literal text \040 would read back as a blank;
            // escaped, it becomes \134040.
            case '\\': out += "\\134"; break;
            default: out += c;
        }
    }
    return out;
}

void runMountTableDriver(std::string_view input, const MountTableReader& reader) {
    reader.readTable(input);
    if (input.empty()) return;
    for (unsigned char c : input)
        if (c >= 0x80 || c == '\r' || c == '\f' || c == '\v' || c == '\0') return;
    std::string escaped = kernelEscape(input);
    std::string line = reader.lineFor(escaped);
    check(reader.findsPath(line, input, escaped), "a table line carries the escaped path", line);
}

}  // namespace vt::fuzz
