/*
 * Turns a format text and a list of typed values into one string with printf-style verbs, and
 * holds the UTF-8, quoting and output helpers around it. detail::formatValues parses each
 * directive into a Directive and hands it, with the next argument, to formatOne, which picks the
 * text by the value's stored type. Lists, maps and records call back into formatOne for their
 * parts, and pad brings the text to its width last. Mistakes in a format show up as %!... marks in
 * the result. The one piece of shared state is the errno of the first failed write to standard
 * output.
 */
#include "pkg/base/format.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "pkg/base/error.h"

namespace vt {

// Keeps a copy of the error behind a shared pointer to const. formatOne follows that pointer
// without a check, so an empty error takes the other path and gives a default FmtValue.
FmtValue toFmt(const Error& e) {
    if (e.empty()) return FmtValue();
    return FmtValue(FmtValue::Storage(std::make_shared<const Error>(e)));
}

FmtValue toFmt(const FmtValue& v) { return v; }

namespace {
std::atomic<int> gStdoutErrno{0};
}  // namespace

// Returns no error: a failed write drops the rest of the text, and only for standard output is the
// errno remembered.
void writeAllFd(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (fd == STDOUT_FILENO) {
                int none = 0;
                // The exchange succeeds only while the value is still 0, so later failures, even
                // from other threads, do not replace the first one.
                gStdoutErrno.compare_exchange_strong(none, errno);
            }
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

int standardOutputErrno() { return gStdoutErrno.load(); }

// Decodes the UTF-8 character that starts at byte i, which must be below s.size(), and gives it
// with its length in bytes. Anything malformed gives U+FFFD with length 1, so a caller that adds
// the length always moves on and can tell a bad byte from a real U+FFFD, which is 3 bytes long.
// For E2 82 AC, r is 0x2, then 0x82, then 0x20AC, and the length is 3.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    size_t n;
    char32_t r;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
        n = 2;
        r = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        n = 3;
        r = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        n = 4;
        r = b0 & 0x07;
        min = 0x10000;
    } else {
        return {0xFFFD, 1};
    }
    if (i + n > s.size()) return {0xFFFD, 1};
    for (size_t k = 1; k < n; ++k) {
        auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
        r = (r << 6) | (b & 0x3F);
    }
    // min refuses overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values above
    // 0x10FFFF are no characters either.
    if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0xFFFD, 1};
    return {r, n};
}

// The reverse of decodeRune, without its range checks; unquote tests r before it calls. U+00E9
// goes out as C3 A9, since 0xE9 >> 6 is 3 and 0xE9 & 0x3F is 0x29.
void appendRune(std::string& out, char32_t r) {
    if (r < 0x80) {
        out.push_back(static_cast<char>(r));
    } else if (r < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (r >> 6)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else if (r < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (r >> 12)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (r >> 18)));
        out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
    }
}

// Decides what quote may write as it stands; whatever gives false here is escaped. The plain space
// counts as printable, other kinds of space do not.
bool isPrintRune(char32_t r) {
    if (r < 0x20 || r == 0x7F) return false;
    if (r < 0x7F) return true;
    if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and the no-break space
    if (r == 0xAD) return false;                // soft hyphen (format)
    // Spaces other than U+0020, line and paragraph separators.
    if (r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
        r == 0x205F || r == 0x3000)
        return false;
    // Format characters.
    if ((r >= 0x0600 && r <= 0x0605) || r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x0890 ||
        r == 0x0891 || r == 0x08E2 || r == 0x180E || (r >= 0x200B && r <= 0x200F) ||
        (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) || r == 0xFEFF ||
        (r >= 0xFFF9 && r <= 0xFFFB) || r == 0x110BD || r == 0x110CD || (r >= 0x1BCA0 && r <= 0x1BCA3) ||
        (r >= 0x1D173 && r <= 0x1D17A) || r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F))
        return false;
    // Surrogates, private use, non-characters.
    if (r >= 0xD800 && r <= 0xF8FF) return false;
    if (r >= 0xF0000) return false;
    // The last two code points of each plane are non-characters; the mask drops the plane, so
    // 0x1FFFE and 0xFFFF both match.
    if ((r & 0xFFFE) == 0xFFFE) return false;
    if (r >= 0xFDD0 && r <= 0xFDEF) return false;
    return r <= 0x10FFFF;
}

namespace {

const char kHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char b) {
    out += "\\x";
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
}

// The quote and the backslash come first because both are printable and would otherwise go out
// bare. Only the quote in use is escaped: inside double quotes a ' stays as it is.
void appendEscapedRune(std::string& out, char32_t r, char quoteChar) {
    if (r == static_cast<char32_t>(quoteChar) || r == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(r));
        return;
    }
    if (isPrintRune(r)) {
        appendRune(out, r);
        return;
    }
    switch (r) {
        case '\a': out += "\\a"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case '\v': out += "\\v"; return;
        default: break;
    }
    char buf[16];
    if (r < ' ' || r == 0x7F) {
        appendHexByte(out, static_cast<unsigned char>(r));
    } else if (r < 0x10000) {
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
        out += buf;
    } else {
        std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
        out += buf;
    }
}

}  // namespace

std::string quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    for (size_t i = 0; i < s.size();) {
        auto [r, n] = decodeRune(s, i);
        // Length 1 marks a byte that did not decode; it is written as \x so that unquote restores
        // the same byte. A real U+FFFD has length 3 and passes through.
        if (r == 0xFFFD && n == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
            appendHexByte(out, static_cast<unsigned char>(s[i]));
        } else {
            appendEscapedRune(out, r, '"');
        }
        i += n;
    }
    out.push_back('"');
    return out;
}

// Takes off matching quotes and resolves the escapes. Malformed input gives nullopt, never a
// partial text: too short, quotes that differ, an unknown or cut-off escape.
std::optional<std::string> unquote(std::string_view s) {
    if (s.size() < 2) return std::nullopt;
    char q = s.front();
    if (q != s.back()) return std::nullopt;
    s = s.substr(1, s.size() - 2);
    if (q == '`') {
        if (s.find('`') != std::string_view::npos) return std::nullopt;
        std::string out;
        for (char c : s)
            if (c != '\r') out.push_back(c);
        return out;
    }
    if (q != '"' && q != '\'') return std::nullopt;
    std::string out;
    auto hexVal = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < s.size();) {
        char c = s[i];
        if (c == q || c == '\n') return std::nullopt;
        if (c != '\\') {
            out.push_back(c);
            ++i;
            continue;
        }
        if (++i >= s.size()) return std::nullopt;
        char e = s[i++];
        switch (e) {
            case 'a': out.push_back('\a'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'v': out.push_back('\v'); break;
            case '\\': out.push_back('\\'); break;
            case '\'':
            case '"':
                // Only the quote that surrounds the text may be escaped: \' is refused between
                // double quotes.
                if (e != q) return std::nullopt;
                out.push_back(e);
                break;
            case 'x':
            case 'u':
            case 'U': {
                size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                if (i + n > s.size()) return std::nullopt;
                uint32_t v = 0;
                for (size_t k = 0; k < n; ++k) {
                    int h = hexVal(s[i + k]);
                    if (h < 0) return std::nullopt;
                    v = v * 16 + static_cast<uint32_t>(h);
                }
                i += n;
                if (e == 'x') {
                    out.push_back(static_cast<char>(v));
                } else {
                    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
                    appendRune(out, v);
                }
                break;
            }
            default:
                // Octal takes exactly three digits, the first already in e: \101 is 1*64 + 0*8 + 1
                // = 65. \400 would be 256 and is refused, since it does not fit a byte.
                if (e >= '0' && e <= '7') {
                    if (i + 2 > s.size()) return std::nullopt;
                    uint32_t v = static_cast<uint32_t>(e - '0');
                    for (size_t k = 0; k < 2; ++k) {
                        char d = s[i + k];
                        if (d < '0' || d > '7') return std::nullopt;
                        v = v * 8 + static_cast<uint32_t>(d - '0');
                    }
                    if (v > 255) return std::nullopt;
                    i += 2;
                    out.push_back(static_cast<char>(v));
                    break;
                }
                return std::nullopt;
        }
    }
    return out;
}

namespace {

// One parsed directive. A width or precision of -1 means none was given, which differs from 0: a
// precision of 0 cuts a string to nothing.
struct Directive {
    bool minus = false, plus = false, sharp = false, zero = false, space = false;
    bool plusV = false;  // %+v: field names in records, no sign on numbers
    int width = -1;
    int prec = -1;
    char verb = 'v';
};

size_t runeCount(std::string_view s) {
    size_t n = 0;
    for (size_t i = 0; i < s.size();) {
        i += decodeRune(s, i).second;
        ++n;
    }
    return n;
}

// Cuts by characters, not bytes, so no character is split: "héllo" with precision 2 gives "hé",
// which is 3 bytes.
std::string truncateRunes(std::string_view s, int prec) {
    if (prec < 0) return std::string(s);
    size_t i = 0;
    for (int k = 0; k < prec && i < s.size(); ++k) i += decodeRune(s, i).second;
    return std::string(s.substr(0, i));
}

// Fills up to the width, counted in characters. The minus flag wins over the zero flag, and zeros
// go between sign and digits: -42 at width 6 gives -00042. A text that is already wide enough is
// never cut.
std::string pad(std::string s, const Directive& sp, bool numeric) {
    if (sp.width < 0) return s;
    size_t n = runeCount(s);
    if (n >= static_cast<size_t>(sp.width)) return s;
    size_t fill = static_cast<size_t>(sp.width) - n;
    if (sp.minus) return s + std::string(fill, ' ');
    if (sp.zero && numeric) {
        size_t signLen = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
        return s.substr(0, signLen) + std::string(fill, '0') + s.substr(signLen);
    }
    return std::string(fill, ' ') + s;
}

// Names for the bad-verb and EXTRA marks. std::visit needs a call that fits every alternative of
// the storage, so a new one needs an entry here.
const char* typeName(const FmtValue& v) {
    struct V {
        const char* operator()(FmtValue::Nil) const { return "<nil>"; }
        const char* operator()(bool) const { return "bool"; }
        const char* operator()(int64_t) const { return "int"; }
        const char* operator()(uint64_t) const { return "uint"; }
        const char* operator()(double) const { return "float64"; }
        const char* operator()(const std::string&) const { return "string"; }
        const char* operator()(const std::shared_ptr<const Error>&) const { return "*errors.errorString"; }
        const char* operator()(const FmtValue::List&) const { return "[]interface {}"; }
        const char* operator()(const FmtRecord&) const { return "struct"; }
        const char* operator()(const FmtValue::Map&) const { return "map"; }
    };
    return std::visit(V{}, v.storage());
}

std::string formatUint(uint64_t u, int base, bool upper) {
    char buf[72];
    auto r = std::to_chars(buf, buf + sizeof buf, u, base);
    std::string s(buf, r.ptr);
    if (upper)
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Takes sign and magnitude apart so that digits in every base come from an unsigned value. The
// parts go together as sign, prefix, digits: -31 with %#x gives -0x1f.
std::string formatInteger(bool neg, uint64_t mag, const Directive& sp) {
    std::string digits;
    bool upper = sp.verb == 'X';
    switch (sp.verb) {
        case 'x':
        case 'X': digits = formatUint(mag, 16, upper); break;
        case 'o':
        case 'O': digits = formatUint(mag, 8, false); break;
        case 'b': digits = formatUint(mag, 2, false); break;
        default: digits = formatUint(mag, 10, false); break;
    }
    // Precision is the least number of digits: 7 with %.3d gives 007.
    if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec))
        digits = std::string(static_cast<size_t>(sp.prec) - digits.size(), '0') + digits;
    std::string prefix;
    if (sp.sharp) {
        if (sp.verb == 'x') prefix = "0x";
        if (sp.verb == 'X') prefix = "0X";
        // Padding by the precision may have put a 0 in front already; then no second one is added.
        if (sp.verb == 'o' && digits[0] != '0') prefix = "0";
    }
    if (sp.verb == 'O') prefix = "0o";
    std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
    return pad(sign + prefix + digits, sp, true);
}

// Go's strconv.FormatFloat for 'e', 'f' and 'g' (prec -1 = shortest).
std::string formatFloat(double d, char fmt, int prec) {
    // These come first because std::to_chars would spell them nan and inf. +Inf carries its sign,
    // so formatOne adds no other.
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    char buf[512];
    if (fmt == 'f') {
        auto r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed)
                          : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, prec);
        return std::string(buf, r.ptr);
    }
    auto fixExp = [](std::string s) {
        // C++ writes e+06 / e-07 as Go does for %e and %g (at least two exponent digits).
        auto pos = s.find('e');
        if (pos == std::string::npos) return s;
        std::string mant = s.substr(0, pos);
        std::string ex = s.substr(pos + 1);
        char sign = '+';
        if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
            sign = ex[0];
            ex = ex.substr(1);
        }
        while (ex.size() > 2 && ex[0] == '0') ex = ex.substr(1);
        if (ex.size() < 2) ex = "0" + ex;
        return mant + "e" + sign + ex;
    };
    if (fmt == 'e') {
        auto r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific)
                          : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, prec);
        return fixExp(std::string(buf, r.ptr));
    }
    // 'g'
    if (prec < 0) {
        // The shortest scientific form serves to learn the exponent. 123456 gives 1.23456e+05, so
        // 5 is below 6 and the fixed form 123456 is used; 1234567 has exponent 6 and stays
        // 1.234567e+06.
        auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
        std::string sci(buf, r.ptr);
        auto epos = sci.find('e');
        int exp = std::stoi(sci.substr(epos + 1));
        if (exp < -4 || exp >= 6) return fixExp(sci);
        auto r2 = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        return std::string(buf, r2.ptr);
    }
    if (prec == 0) prec = 1;
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, prec);
    return fixExp(std::string(buf, r.ptr));
}

std::string formatOne(const FmtValue& v, const Directive& sp);

// The mark for a verb that does not fit the type: %d with the string abc gives %!d(string=abc).
std::string badVerb(const FmtValue& v, const Directive& sp, const std::string& valueText) {
    return std::string("%!") + sp.verb + "(" + typeName(v) + "=" + valueText + ")";
}

std::string defaultText(const FmtValue& v, const Directive& sp) {
    Directive d = sp;
    d.verb = 'v';
    d.width = -1;
    d.minus = false;
    d.zero = false;
    return formatOne(v, d);
}

std::string formatList(const FmtValue::List& list, const Directive& sp) {
    Directive inner = sp;
    std::string out = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) out += ' ';
        out += formatOne(list[i], inner);
    }
    out += ']';
    return out;
}

// Writes {1 2}, with %+v {a:1 b:2}, and with %#v the type name in front and commas between the
// fields. The width is cleared for the fields because formatOne pads the whole record; nested
// records keep the other flags.
std::string formatRecord(const FmtRecord& r, const Directive& sp) {
    Directive inner = sp;
    inner.width = -1;
    std::string out;
    if (r.pointer) out += '&';
    if (sp.sharp && sp.verb == 'v') {
        out += r.typeName;
        out += '{';
        for (size_t i = 0; i < r.fields.size(); ++i) {
            if (i) out += ", ";
            out += r.fields[i].name;
            out += ':';
            out += formatOne(*r.fields[i].value, inner);
        }
        out += '}';
        return out;
    }
    out += '{';
    for (size_t i = 0; i < r.fields.size(); ++i) {
        if (i) out += ' ';
        if (sp.plusV) {
            out += r.fields[i].name;
            out += ':';
        }
        out += formatOne(*r.fields[i].value, inner);
    }
    out += '}';
    return out;
}

// Picks a branch by the stored type and the text by the verb; a bool, number, string or error with
// a verb that does not fit ends in badVerb. Lists, maps and records pass the verb on to their
// parts, which judge it themselves.
std::string formatOne(const FmtValue& v, const Directive& sp) {
    const auto& st = v.storage();
    char verb = sp.verb;
    if (verb == 'w') {
        Directive s2 = sp;
        s2.verb = 'v';
        return formatOne(v, s2);
    }
    if (std::holds_alternative<FmtValue::Nil>(st)) {
        if (verb == 'v') return pad("<nil>", sp, false);
        return std::string("%!") + verb + "(<nil>)";
    }
    if (auto* b = std::get_if<bool>(&st)) {
        if (verb == 'v' || verb == 't') return pad(*b ? "true" : "false", sp, false);
        return badVerb(v, sp, *b ? "true" : "false");
    }
    if (auto* i = std::get_if<int64_t>(&st)) {
        bool neg = *i < 0;
        // Negating the smallest int64_t would overflow. Adding 1 first gives -9223372036854775807,
        // whose negation fits, and the 1 comes back in unsigned arithmetic: 9223372036854775808.
        uint64_t mag = neg ? static_cast<uint64_t>(-(*i + 1)) + 1 : static_cast<uint64_t>(*i);
        switch (verb) {
            case 'v':
            case 'd':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
            case 'O':
            case 'b': {
                Directive s2 = sp;
                if (verb == 'v' || verb == 'u') s2.verb = 'd';
                if (sp.sharp && verb == 'v') s2.sharp = false;
                return formatInteger(neg, mag, s2);
            }
            case 'c': {
                std::string s;
                appendRune(s, static_cast<char32_t>(*i));
                return pad(s, sp, false);
            }
            case 'q': {
                std::string s = "'";
                appendEscapedRune(s, static_cast<char32_t>(*i), '\'');
                s += "'";
                return pad(s, sp, false);
            }
            case 'f':
            case 'e':
            case 'g':
            case 's':
            case 't':
            default: return badVerb(v, sp, std::to_string(*i));
        }
    }
    if (auto* u = std::get_if<uint64_t>(&st)) {
        switch (verb) {
            case 'v':
            case 'd':
            case 'u':
            case 'x':
            case 'X':
            case 'o':
            case 'O':
            case 'b': {
                Directive s2 = sp;
                if (verb == 'v' || verb == 'u') s2.verb = 'd';
                // The sharp flag stays set here, so formatInteger adds the prefix: 255 gives 0xff.
                if (sp.sharp && verb == 'v') {
                    s2.verb = 'x';  // Go prints %#v of an unsigned as 0x..
                }
                return formatInteger(false, *u, s2);
            }
            case 'c': {
                std::string s;
                appendRune(s, static_cast<char32_t>(*u));
                return pad(s, sp, false);
            }
            default: return badVerb(v, sp, std::to_string(*u));
        }
    }
    if (auto* d = std::get_if<double>(&st)) {
        std::string s;
        // Without a precision, %v and %g use the shortest digits that read back as the same value,
        // while %f and %e use 6 decimals: 1.5 is 1.5 with %v and 1.500000 with %f.
        switch (verb) {
            case 'v':
            case 'g':
            case 'G': s = formatFloat(*d, 'g', sp.prec); break;
            case 'f':
            case 'F': s = formatFloat(*d, 'f', sp.prec < 0 ? 6 : sp.prec); break;
            case 'e':
            case 'E': s = formatFloat(*d, 'e', sp.prec < 0 ? 6 : sp.prec); break;
            default: return badVerb(v, sp, formatFloat(*d, 'g', -1));
        }
        // The plus sign goes first; the space check then sees it and adds nothing.
        if (sp.plus && !s.empty() && s[0] != '-' && s[0] != '+') s = "+" + s;
        if (sp.space && !s.empty() && s[0] != '-' && s[0] != '+') s = " " + s;
        return pad(s, sp, true);
    }
    if (auto* s = std::get_if<std::string>(&st)) {
        switch (verb) {
            case 'v':
                if (sp.sharp) return pad(quote(*s), sp, false);
                [[fallthrough]];
            case 's': return pad(truncateRunes(*s, sp.prec), sp, false);
            // Cut before quoting, so the precision counts characters of the value, and neither an
            // escape nor the closing quote is split.
            case 'q': return pad(quote(truncateRunes(*s, sp.prec)), sp, false);
            case 'x':
            case 'X': {
                std::string out;
                // unsigned char keeps bytes from 0x80 up from turning into huge values when they
                // widen to 64 bits. A byte below 0x10 gets a leading 0, so each takes two digits.
                for (unsigned char c : *s) {
                    std::string h = formatUint(c, 16, verb == 'X');
                    if (h.size() < 2) h = "0" + h;
                    out += h;
                }
                return pad(out, sp, false);
            }
            default: return badVerb(v, sp, *s);
        }
    }
    if (auto* e = std::get_if<std::shared_ptr<const Error>>(&st)) {
        const std::string& text = (*e)->text();
        switch (verb) {
            case 'v':
            case 's': return pad(truncateRunes(text, sp.prec), sp, false);
            case 'q': return pad(quote(text), sp, false);
            default: return badVerb(v, sp, text);
        }
    }
    if (auto* l = std::get_if<FmtValue::List>(&st)) {
        return pad(formatList(*l, sp), sp, false);
    }
    if (auto* r = std::get_if<FmtRecord>(&st)) {
        // A record that brings its own text uses it for the text verbs. %#v and number verbs such
        // as %d still show the fields.
        bool textVerb = verb == 's' || verb == 'q' || verb == 'x' || verb == 'X' || (verb == 'v' && !sp.sharp);
        if (r->stringer && textVerb) {
            Directive asText = sp;
            asText.plusV = false;
            return formatOne(FmtValue(FmtValue::Storage(*r->stringer)), asText);
        }
        return pad(formatRecord(*r, sp), sp, false);
    }
    if (auto* m = std::get_if<FmtValue::Map>(&st)) {
        // Entries come out in the order in which they are stored; nothing is sorted here.
        std::string out = "map[";
        for (size_t i = 0; i < m->size(); ++i) {
            if (i) out += ' ';
            out += formatOne((*m)[i].first, sp);
            out += ':';
            out += formatOne((*m)[i].second, sp);
        }
        out += ']';
        return pad(out, sp, false);
    }
    return "%!v(?)";
}

bool isStringValue(const FmtValue& v) { return std::holds_alternative<std::string>(v.storage()); }

}  // namespace

namespace detail {

// Walks the format once, using arguments from left to right. A directive reads as flags, width,
// precision, length modifiers, verb. Too few arguments give marks such as %!d(MISSING), and those
// left over are listed at the end.
std::string formatValues(std::string_view fmt, const std::vector<FmtValue>& args) {
    std::string out;
    out.reserve(fmt.size() + 16 * args.size());
    size_t argi = 0;
    for (size_t i = 0; i < fmt.size();) {
        char c = fmt[i];
        if (c != '%') {
            size_t next = fmt.find('%', i);
            if (next == std::string_view::npos) next = fmt.size();
            out.append(fmt.substr(i, next - i));
            i = next;
            continue;
        }
        ++i;
        if (i >= fmt.size()) {
            out += "%!(NOVERB)";
            break;
        }
        Directive sp;
        // A 0 is a flag in this place, so %08d gives zero fill and then width 8.
        for (; i < fmt.size(); ++i) {
            char f = fmt[i];
            if (f == '-') sp.minus = true;
            else if (f == '+') sp.plus = true;
            else if (f == '#') sp.sharp = true;
            else if (f == '0') sp.zero = true;
            else if (f == ' ') sp.space = true;
            else break;
        }
        if (i < fmt.size() && fmt[i] == '*') {
            ++i;
            if (argi < args.size()) {
                if (auto* n = std::get_if<int64_t>(&args[argi].storage())) sp.width = static_cast<int>(*n);
                else if (auto* u = std::get_if<uint64_t>(&args[argi].storage())) sp.width = static_cast<int>(*u);
                ++argi;
                // A negative width from an argument means left-aligned: -5 with the value 42 gives
                // 42 and three spaces.
                if (sp.width < 0) {
                    sp.minus = true;
                    sp.width = -sp.width;
                }
            }
        } else {
            while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
                sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[i] - '0');
                ++i;
            }
        }
        if (i < fmt.size() && fmt[i] == '.') {
            ++i;
            sp.prec = 0;
            while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
                sp.prec = sp.prec * 10 + (fmt[i] - '0');
                ++i;
            }
        }
        // C length modifiers, accepted for texts written in printf style.
        while (i < fmt.size() && (fmt[i] == 'l' || fmt[i] == 'z' || fmt[i] == 'h' || fmt[i] == 'j' ||
                                  fmt[i] == 't' && i + 1 < fmt.size() && fmt[i + 1] == 'd'))
            ++i;
        if (i >= fmt.size()) {
            out += "%!(NOVERB)";
            break;
        }
        // The modifiers are skipped by now, so %zu arrives as u and %lld as d.
        sp.verb = fmt[i++];
        if (sp.verb == 'v' && sp.plus) {
            sp.plus = false;
            sp.plusV = true;
        }
        if (sp.verb == '%') {
            out.push_back('%');
            continue;
        }
        if (argi >= args.size()) {
            out += "%!";
            out.push_back(sp.verb);
            out += "(MISSING)";
            continue;
        }
        out += formatOne(args[argi++], sp);
    }
    // One value too many, the string x, adds %!(EXTRA string=x).
    if (argi < args.size()) {
        out += "%!(EXTRA ";
        for (size_t k = argi; k < args.size(); ++k) {
            if (k > argi) out += ", ";
            out += typeName(args[k]);
            out += '=';
            Directive sp;
            out += formatOne(args[k], sp);
        }
        out += ')';
    }
    return out;
}

// With spaces set, all neighbours are separated; otherwise a space goes only between two values of
// which neither is a string. The values a, 1, 2, b, with a and b strings, give a1 2b.
std::string joinValues(const std::vector<FmtValue>& args, bool spaces) {
    std::string out;
    Directive sp;
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0 && (spaces || (!isStringValue(args[i]) && !isStringValue(args[i - 1])))) out += ' ';
        out += formatOne(args[i], sp);
    }
    return out;
}

}  // namespace detail

}  // namespace vt
