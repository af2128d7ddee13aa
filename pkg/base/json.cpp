/*
 * Turns JSON values into text with fixed byte choices, and parsed JSON into record fields.
 * Encoding is one recursive walk that appends to a single string, handing numbers and strings to
 * their own writers; the compact and indented forms differ in the arguments of that walk. Decoding
 * goes the other way: decodeObject matches members to a list of fields, and the closure in each
 * field writes into the caller's record. The path of names is passed down so that a type error can
 * say where it happened.
 */
#include "pkg/base/json.h"

#include <charconv>
#include <cmath>

namespace vt {

namespace {

const char kHexDigits[] = "0123456789abcdef";

void appendU(std::string& out, unsigned v) {
    out += "\\u";
    out.push_back(kHexDigits[(v >> 12) & 0xF]);
    out.push_back(kHexDigits[(v >> 8) & 0xF]);
    out.push_back(kHexDigits[(v >> 4) & 0xF]);
    out.push_back(kHexDigits[v & 0xF]);
}

void appendNumber(std::string& out, const Json& j) {
    // The library counts an unsigned number as an integer too, so this test comes first; otherwise
    // a value above INT64_MAX would be read as int64_t and turn negative.
    if (j.is_number_unsigned()) {
        out += std::to_string(j.get<uint64_t>());
    } else if (j.is_number_integer()) {
        out += std::to_string(j.get<int64_t>());
    } else {
        double f = j.get<double>();
        if (std::isnan(f) || std::isinf(f)) {
            out += "null";
            return;
        }
        // As Go writes floats: 'f' form, or 'e' form for very small or large magnitudes.
        double a = std::fabs(f);
        char buf[64];
        std::to_chars_result r;
        // Zero and 1e-6 stay in fixed form, 1e21 does not. The upper cut also keeps fixed output
        // within buf, where the 301 digits of 1e300 would not fit.
        bool e = a != 0 && (a < 1e-6 || a >= 1e21);
        if (e) {
            r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
        } else {
            r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
        }
        std::string s(buf, r.ptr);
        if (e) {
            // e-07 -> e-7
            auto pos = s.find('e');
            // The exponent has at least two digits, so one of exactly two may carry a padding
            // zero: 1e-07 has four characters from the e on and becomes 1e-7, while 1e+21 is left
            // alone.
            if (pos != std::string::npos && pos + 3 < s.size() + 1 && s[pos + 2] == '0' && s.size() - pos == 4)
                s.erase(pos + 2, 1);
        }
        out += s;
    }
}

// Elements go at depth + 1 and the closing bracket back at depth. With pretty false, prefix,
// indent and depth have no effect on the output.
void encode(std::string& out, const Json& j, std::string_view prefix, std::string_view indent, bool pretty,
            int depth) {
    auto newline = [&](int d) {
        out += '\n';
        out += prefix;
        for (int i = 0; i < d; ++i) out += indent;
    };
    switch (j.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: appendNumber(out, j); break;
        case Json::value_t::string: jsonAppendString(out, j.get_ref<const std::string&>()); break;
        case Json::value_t::array: {
            if (j.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            bool first = true;
            for (const auto& e : j) {
                if (!first) out += ',';
                first = false;
                if (pretty) newline(depth + 1);
                encode(out, e, prefix, indent, pretty, depth + 1);
            }
            if (pretty) newline(depth);
            out += ']';
            break;
        }
        case Json::value_t::object: {
            if (j.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            bool first = true;
            for (auto it = j.begin(); it != j.end(); ++it) {
                if (!first) out += ',';
                first = false;
                if (pretty) newline(depth + 1);
                jsonAppendString(out, it.key());
                out += pretty ? ": " : ":";
                encode(out, it.value(), prefix, indent, pretty, depth + 1);
            }
            if (pretty) newline(depth);
            out += '}';
            break;
        }
        case Json::value_t::binary: out += "null"; break;
        case Json::value_t::discarded: break;
    }
}

}  // namespace

void jsonAppendString(std::string& out, std::string_view s) {
    out += '"';
    // Steps by one byte for ASCII and by n for a decoded rune, so n must be at least 1 for the
    // loop to end.
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '<':
                case '>':
                case '&': appendU(out, c); break;
                default:
                    if (c < 0x20) {
                        appendU(out, c);
                    } else {
                        out.push_back(static_cast<char>(c));
                    }
            }
            ++i;
            continue;
        }
        auto [r, n] = decodeRune(s, i);
        // The length tells an invalid byte from a real U+FFFD in the text, which takes three bytes
        // in UTF-8 and is copied as it is.
        if (r == 0xFFFD && n == 1) {
            out += "\\ufffd";
        } else if (r == 0x2028 || r == 0x2029) {
            appendU(out, static_cast<unsigned>(r));
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    out += '"';
}

std::string jsonEncode(const Json& j) {
    std::string out;
    encode(out, j, "", "", false, 0);
    return out;
}

std::string jsonIndent(const Json& j, std::string_view prefix, std::string_view indent) {
    std::string out;
    encode(out, j, prefix, indent, true, 0);
    return out;
}

// Library exceptions end here and become an error value. Their text is passed as an argument, not
// as the format, so a percent sign in it does no harm.
Result<Json> jsonParse(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        return errorf("%s", e.what());
    }
}

namespace json {

const char* typeName(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "number";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        default: return "value";
    }
}

Unexpected typeError(const Json& j, const std::string& where, const char* want) {
    return errorf("json: cannot unmarshal %s into field %s of type %s", typeName(j), where, want);
}

// Folds A to Z byte by byte; other bytes, those of accented UTF-8 letters included, must be equal.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

Result<void> decode(const Json& j, const std::string& where, std::string& out) {
    // Succeeds without touching out, so the caller's default survives a null.
    if (j.is_null()) return {};
    if (!j.is_string()) return typeError(j, where, "string");
    out = j.get<std::string>();
    return {};
}

Result<void> decode(const Json& j, const std::string& where, bool& out) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return typeError(j, where, "bool");
    out = j.get<bool>();
    return {};
}

// The closure keeps a reference, so member must outlive the Field. The generic overload would call
// this type int64 in errors, hence the direct call with the name int.
Field intField(std::string key, int64_t& member) {
    return Field{std::move(key),
                 [&member](const Json& j, const std::string& where) { return decodeInteger(j, where, member, "int"); }};
}

Result<void> decodeObject(const Json& j, const std::string& where, const std::vector<Field>& fields) {
    if (j.is_null()) return {};
    if (!j.is_object()) return typeError(j, where.empty() ? "(root)" : where, "object");
    // Walks the members in order, so a later duplicate wins, as it does when decoding a stream.
    for (auto it = j.begin(); it != j.end(); ++it) {
        const Field* match = nullptr;
        // Tries the exact spelling against the whole list before folding, so with fields Key and
        // key each spelling reaches its own field.
        for (const auto& f : fields) {
            if (it.key() == f.key) {
                match = &f;
                break;
            }
        }
        if (!match) {
            for (const auto& f : fields) {
                if (equalFold(it.key(), f.key)) {
                    match = &f;
                    break;
                }
            }
        }
        if (!match) continue;
        // Takes the declared key, not the input's spelling: NAME inside items is reported as
        // items.name.
        std::string at = where.empty() ? match->key : where + "." + match->key;
        // Stops at the first failure; fields decoded before it keep their new values.
        TRY(match->decode(it.value(), at));
    }
    return {};
}

}  // namespace json

}  // namespace vt
