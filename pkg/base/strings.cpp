/*
 * Trims, splits, joins and unescapes text, with one helper deciding what counts as white space for
 * both trimming and fields. The functions that return string_view give slices of the caller's
 * text, which must outlive them; join and unescapeMountField build new strings.
 */
#include "pkg/base/strings.h"

#include "pkg/base/format.h"

namespace vt::strings {

namespace {

// The length of the white-space rune at s[i], or 0.
size_t spaceAt(std::string_view s, size_t i) {
    auto [r, n] = decodeRune(s, i);
    if (r == 0xFFFD && n == 1) return 0;
    return isSpaceRune(r) ? n : 0;
}

}  // namespace

std::string_view trimLeftSpace(std::string_view s) {
    while (!s.empty()) {
        size_t n = spaceAt(s, 0);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    return s;
}

std::string_view trimRightSpace(std::string_view s) {
    // Scans forward, since a multi-byte space cannot be told from its last byte alone. The end
    // sits just past the last non-space rune: for "  x " it becomes 3, and for blanks alone it
    // stays 0.
    size_t end = 0;
    for (size_t i = 0; i < s.size();) {
        size_t n = spaceAt(s, i);
        size_t step = n ? n : decodeRune(s, i).second;
        if (!n) end = i + step;
        i += step;
    }
    return s.substr(0, end);
}

std::string_view trimSpace(std::string_view s) { return trimRightSpace(trimLeftSpace(s)); }

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        size_t i = s.find(sep);
        if (i == std::string_view::npos) {
            out.push_back(s);
            return out;
        }
        out.push_back(s.substr(0, i));
        s.remove_prefix(i + 1);
    }
}

std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size()) {
            size_t n = spaceAt(s, i);
            if (!n) break;
            i += n;
        }
        size_t start = i;
        while (i < s.size() && !spaceAt(s, i)) i += decodeRune(s, i).second;
        // After trailing white space start equals i, so no empty field is added.
        if (i > start) out.push_back(s.substr(start, i - start));
    }
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string unescapeMountField(std::string_view s) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // The first digit stops at 3 because \377 is the largest byte. "\040" gives 0*64 + 4*8 + 0
        // = 32, a blank, and the scan then moves past it, so a decoded backslash never starts
        // another escape.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && oct(s[i + 2]) &&
            oct(s[i + 3])) {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += s[i];
    }
    return out;
}

}  // namespace vt::strings
