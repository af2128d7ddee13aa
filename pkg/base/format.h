// Go-style formatting, so that every message of the system can be written
// exactly as it is documented and found again with grep.
//
//   std::string s = vt::sprintf("invalid value %q for key %q: %v", value, key, err);
//
// Verbs: %s %d %v %+v %#v %q %w %x %X %o %t %f %.Nf %e %g %c %u %%, with the
// flags '-', '+', '#', '0', ' ', a width and a precision. A C length modifier
// ("%zu", "%lu") is accepted and ignored.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vt {

class Error;
class FmtValue;

// A named field of a record, for "%v" ({a b}) and "%+v" ({Name:a Other:b}).
struct FmtField {
    std::string name;
    std::shared_ptr<FmtValue> value;
};

struct FmtRecord {
    std::string typeName;  // for %#v
    std::vector<FmtField> fields;
    bool pointer = false;  // printed with a leading '&', as a pointer to a record is
    // The record's own text form (a String() method): %v, %+v, %s and %q print it, %#v does not.
    std::optional<std::string> stringer;
};

// A value as the formatter sees it.
class FmtValue {
public:
    struct Nil {};
    using List = std::vector<FmtValue>;
    using Map = std::vector<std::pair<FmtValue, FmtValue>>;
    using Storage = std::variant<Nil, bool, int64_t, uint64_t, double, std::string,
                                 std::shared_ptr<const Error>, List, FmtRecord, Map>;

    FmtValue() : v_(Nil{}) {}
    FmtValue(Storage v) : v_(std::move(v)) {}

    const Storage& storage() const { return v_; }

private:
    Storage v_;
};

// toFmt turns a value into a FmtValue. Records can add an overload
// `FmtValue toFmt(const T&)` in their own namespace (found by ADL).
FmtValue toFmt(const Error& e);
FmtValue toFmt(const FmtValue& v);
inline FmtValue toFmt(std::nullptr_t) { return FmtValue(); }
inline FmtValue toFmt(bool b) { return FmtValue(FmtValue::Storage(b)); }
inline FmtValue toFmt(const char* s) {
    return s ? FmtValue(FmtValue::Storage(std::string(s))) : FmtValue();
}
inline FmtValue toFmt(std::string_view s) { return FmtValue(FmtValue::Storage(std::string(s))); }
inline FmtValue toFmt(const std::string& s) { return FmtValue(FmtValue::Storage(s)); }
inline FmtValue toFmt(char c) { return FmtValue(FmtValue::Storage(static_cast<int64_t>(c))); }

template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
FmtValue toFmt(T v) {
    if constexpr (std::is_signed_v<T>) {
        return FmtValue(FmtValue::Storage(static_cast<int64_t>(v)));
    } else {
        return FmtValue(FmtValue::Storage(static_cast<uint64_t>(v)));
    }
}

template <class T>
    requires std::is_enum_v<T>
FmtValue toFmt(T v) {
    return toFmt(static_cast<std::underlying_type_t<T>>(v));
}

template <class T>
    requires std::is_floating_point_v<T>
FmtValue toFmt(T v) {
    return FmtValue(FmtValue::Storage(static_cast<double>(v)));
}

template <class T>
FmtValue toFmt(const std::vector<T>& list);
template <class T>
FmtValue toFmt(const std::optional<T>& o);
template <class K, class V, class C>
FmtValue toFmt(const std::map<K, V, C>& m);

template <class T>
FmtValue toFmt(const std::vector<T>& list) {
    FmtValue::List out;
    out.reserve(list.size());
    for (const auto& item : list) out.push_back(toFmt(item));
    return FmtValue(FmtValue::Storage(std::move(out)));
}

template <class T>
FmtValue toFmt(const std::set<T>& s) {
    FmtValue::List out;
    for (const auto& item : s) out.push_back(toFmt(item));
    return FmtValue(FmtValue::Storage(std::move(out)));
}

// Go prints maps with their keys sorted: std::map already is.
template <class K, class V, class C>
FmtValue toFmt(const std::map<K, V, C>& m) {
    FmtValue::Map out;
    for (const auto& [k, v] : m) out.emplace_back(toFmt(k), toFmt(v));
    return FmtValue(FmtValue::Storage(std::move(out)));
}

template <class T>
FmtValue toFmt(const std::optional<T>& o) {
    return o ? toFmt(*o) : FmtValue();
}

template <class T>
FmtValue toFmt(const std::shared_ptr<T>& p) {
    return p ? toFmt(*p) : FmtValue();
}

// Builder for record values: FmtRecordBuilder("Snapshot").add("ID", id).add("Name", name).
class FmtRecordBuilder {
public:
    explicit FmtRecordBuilder(std::string typeName) { r_.typeName = std::move(typeName); }
    template <class T>
    FmtRecordBuilder& add(std::string name, const T& v) {
        r_.fields.push_back(FmtField{std::move(name), std::make_shared<FmtValue>(toFmt(v))});
        return *this;
    }
    FmtRecordBuilder& pointer() {
        r_.pointer = true;
        return *this;
    }
    FmtRecordBuilder& stringer(std::string text) {
        r_.stringer = std::move(text);
        return *this;
    }
    operator FmtValue() const { return FmtValue(FmtValue::Storage(r_)); }
    FmtValue value() const { return FmtValue(FmtValue::Storage(r_)); }

private:
    FmtRecord r_;
};

namespace detail {
std::string formatValues(std::string_view fmt, const std::vector<FmtValue>& args);
std::string joinValues(const std::vector<FmtValue>& args, bool spaces);
}  // namespace detail

// Go's fmt.Sprintf.
template <class... Args>
std::string sprintf(std::string_view fmt, const Args&... args) {
    std::vector<FmtValue> values;
    values.reserve(sizeof...(Args));
    (values.push_back(toFmt(args)), ...);
    return detail::formatValues(fmt, values);
}

// Go's fmt.Sprint: operands joined, with a blank between two operands when neither is a string.
template <class... Args>
std::string sprint(const Args&... args) {
    std::vector<FmtValue> values;
    (values.push_back(toFmt(args)), ...);
    return detail::joinValues(values, false);
}

// Go's fmt.Sprintln without the newline: operands always joined by single blanks.
template <class... Args>
std::string sprintJoin(const Args&... args) {
    std::vector<FmtValue> values;
    (values.push_back(toFmt(args)), ...);
    return detail::joinValues(values, true);
}

// Writes the whole text to a descriptor, retrying short writes and EINTR. Errors are ignored:
// these are for terminal output, where there is nobody left to tell. Only the first failed write
// to standard output is remembered, for the end of the command (standardOutputErrno).
void writeAllFd(int fd, std::string_view text);
// The errno of the first failed writeAllFd to standard output, or 0.
int standardOutputErrno();

template <class... Args>
void printOut(std::string_view fmt, const Args&... args) {
    writeAllFd(1, sprintf(fmt, args...));
}

template <class... Args>
void printErr(std::string_view fmt, const Args&... args) {
    writeAllFd(2, sprintf(fmt, args...));
}

// strconv.Quote: double-quoted, Go escapes, \x.. for invalid UTF-8, printable Unicode kept.
std::string quote(std::string_view s);

// strconv.Unquote for "..." and `...` texts.
std::optional<std::string> unquote(std::string_view s);

// Whether a code point is printable in Go's sense (unicode.IsPrint).
bool isPrintRune(char32_t r);

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or (U+FFFD, 1) when invalid.
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i);
void appendRune(std::string& out, char32_t r);

}  // namespace vt
