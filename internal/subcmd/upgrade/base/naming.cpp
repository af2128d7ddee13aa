/*
 * Converts between package names, versions and architectures and the file and branch names built
 * from them. File names quote special bytes as "%" and two digits, which leaves "_" free as the
 * separator, while branch names delegate their escaping to debtree. Both kinds drop whatever
 * follows the first ":" of a package name, since the architecture is passed as its own part.
 */
#include "internal/subcmd/upgrade/base/naming.h"

#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/debtree/debtree.h"

namespace vt::upgrade {

namespace {

// Returns -1 for a character that is no hexadecimal digit, which the decoder tests before it
// combines two values.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A byte as Go's %#U prints it: "U+007A 'z'", without the character when it is not printable.
std::string goRuneText(char ch) {
    auto b = static_cast<unsigned char>(ch);
    std::string out = sprintf("U+%04X", static_cast<unsigned>(b));
    if (b >= 0x20 && b < 0x7f) {
        out += " '" + std::string(1, ch) + "'";
    } else if (b >= 0xa1 && b != 0xad) {
        // These bytes are Latin-1 characters and are written as two bytes of UTF-8: 0xE9 becomes
        // 0xC3 0xA9. 0xAD, the soft hyphen, is left out as not printable.
        out += " '";
        out += static_cast<char>(0xc0 | (b >> 6));
        out += static_cast<char>(0x80 | (b & 0x3f));
        out += "'";
    }
    return out;
}

std::string_view beforeColon(std::string_view name) {
    size_t i = name.find(':');
    return i == std::string_view::npos ? name : name.substr(0, i);
}

}  // namespace

std::string APTQuoteString(std::string_view text, std::string_view extra) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto b = static_cast<unsigned char>(ch);
        // "%" has to be quoted too, or decoding would mistake a literal one for an escape. With
        // "_" in extra, its byte 0x5F becomes "%5f".
        if (b <= 0x20 || b >= 0x7f || ch == '%' || extra.find(ch) != std::string_view::npos) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0xf];
        } else {
            out += ch;
        }
    }
    return out;
}

Result<std::string> APTUnquoteString(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Two digits must follow the "%". In "ab%3" it stands at 2 and the size is 4, so the
        // second digit would lie past the end.
        if (i + 2 >= text.size()) {
            return errorf("invalid percent encoding at position %d: incomplete sequence", i);
        }
        std::string_view digits = text.substr(i + 1, 2);
        int hi = hexValue(digits[0]), lo = hexValue(digits[1]);
        if (hi < 0 || lo < 0) {
            // The decoder's own wording for a pair that is no hexadecimal byte.
            return errorf("invalid percent encoding at position %d: %v", i,
                          newError("encoding/hex: invalid byte: %s", goRuneText(hi < 0 ? digits[0] : digits[1])));
        }
        // "%3a" gives 3 and 10, which join to 0x3A, a ":".
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    return out;
}

// The architecture also has its dots quoted, so "am.d" becomes "am%2ed", while name and version
// keep theirs.
std::string GetDebFileName(std::string_view name, std::string_view version, std::string_view arch) {
    return APTQuoteString(beforeColon(name), "_:") + "_" + APTQuoteString(version, "_:") + "_" +
           APTQuoteString(arch, "_:.") + ".deb";
}

// A NUL byte is refused as well, because system calls would end the path there.
bool isPlainFileName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

std::string ostreeRefEscape(std::string_view text) { return debtree::OstreeRefEscape(text); }
std::string ostreeRefUnescape(std::string_view text) { return debtree::OstreeRefUnescape(text); }

std::string makePkgBrName(std::string_view codename, std::string_view name, std::string_view version,
                          std::string_view arch) {
    return debtree::MakePkgBranch(codename, beforeColon(name), version, arch);
}

PkgBrParts parsePkgBrName(std::string_view branch) {
    // The split comes before the unescaping, so a "/" that unescaping yields cannot add a part.
    std::vector<std::string_view> parts = strings::split(branch, '/');
    if (parts.size() != 4) return {};
    return PkgBrParts{ostreeRefUnescape(parts[0]), ostreeRefUnescape(parts[1]), ostreeRefUnescape(parts[2]),
                      ostreeRefUnescape(parts[3])};
}

}  // namespace vt::upgrade
