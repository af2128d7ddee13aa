// Text helpers with the meaning of Go's strings package, shared so that every component splits
// and trims program output the same way.
//
//   for (auto line : strings::split(out, '\n'))
//       if (auto f = strings::fields(line); f.size() >= 2) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vt::strings {

// ASCII white space: blank, \t, \n, \v, \f, \r.
constexpr bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// White space as Go's unicode.IsSpace: the ASCII ones, U+0085, U+00A0 and the Unicode spaces.
constexpr bool isSpaceRune(char32_t r) {
    switch (r) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

// Trimming and fields treat white space as Go's strings package does (Unicode white space; an
// invalid UTF-8 byte is not white space).
std::string_view trimSpace(std::string_view s);
std::string_view trimLeftSpace(std::string_view s);
std::string_view trimRightSpace(std::string_view s);

// Every piece between separators, empty ones included: split("a,,b", ',') is {"a", "", "b"},
// split("", ',') is {""}.
std::vector<std::string_view> split(std::string_view s, char sep);

// The runs of non-space characters.
std::vector<std::string_view> fields(std::string_view s);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Undoes the escapes of a mount table field (/proc/self/mountinfo, /proc/mounts, fstab): a
// backslash and three octal digits up to \377 stand for that byte ("\040" blank, "\011" tab,
// "\012" line feed, "\134" backslash); any other backslash is kept as it is.
std::string unescapeMountField(std::string_view s);

}  // namespace vt::strings
