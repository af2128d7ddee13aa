// One driver for the fuzz targets of the readers of the kernel's mount tables (/proc/mounts,
// /proc/self/mountinfo): the input is read as a whole table, and the input taken as a path,
// escaped as the kernel escapes it, must come back unchanged from a line of the reader's own
// format.
//
//   fuzz::runMountTableDriver(fuzz::text(data, size), {
//       .readTable = [](std::string_view t) { (void)parseMountinfo(t); },
//       .lineFor = [](std::string_view esc) { return "25 1 0:22 / " + std::string(esc) + " rw - tmpfs t rw\n"; },
//       .findsPath = [](std::string_view line, std::string_view path, std::string_view) { ... },
//   });
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vt::fuzz {

// The kernel's escaping of a path in a mount table: blank, tab, line feed and backslash as \ooo.
std::string kernelEscape(std::string_view path);

struct MountTableReader {
    // Reads any text as a whole table; may check properties of its own.
    std::function<void(std::string_view table)> readTable;
    // A line of the reader's format whose mount point is the escaped path.
    std::function<std::string(std::string_view escapedPath)> lineFor;
    // Whether the reader finds the path in the line.
    std::function<bool(std::string_view line, std::string_view path, std::string_view escapedPath)> findsPath;
};

// The table check on the whole input, then the line check for an input that can be a path of a
// table line: not empty, no NUL, and none of the blanks beyond those the kernel escapes (other
// ASCII and Unicode blanks end a field too, and the kernel leaves them as they are).
void runMountTableDriver(std::string_view input, const MountTableReader& reader);

}  // namespace vt::fuzz
