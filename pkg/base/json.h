// JSON on nlohmann-json, written with the exact bytes other programs expect: keys in
// declared order, "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd.
//
//   Json j = {{"code", 0}, {"message", "success"}};
//   std::string line = jsonEncode(j);                 // compact
//   std::string file = jsonIndent(j, "", "  ");       // indented
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/base/error.h"

namespace vt {

using Json = nlohmann::ordered_json;

// Compact encoding.
std::string jsonEncode(const Json& j);
// Indented encoding: each element on its own line, prefixed by `prefix` and `indent` per level.
std::string jsonIndent(const Json& j, std::string_view prefix, std::string_view indent);
// Appends an encoded string (with its quotes).
void jsonAppendString(std::string& out, std::string_view s);

Result<Json> jsonParse(std::string_view text);

// Decoding into records as Go's JSON decoder does it: members the record does not name are
// ignored, key names match exactly first and then case-insensitively, a later duplicate wins, a
// null member leaves the field unchanged, a member of the wrong type is an error that names the
// field ("json: cannot unmarshal number into field snapshots.time of type string").
//
//   Result<void> decode(const Json& j, const std::string& where, Remote& r) {
//       return json::decodeObject(j, where, {json::field("name", r.Name), json::field("url", r.Url)});
//   }
//
// A record type takes part by a decode(const Json&, const std::string&, Record&) overload in its
// own namespace (found by argument-dependent lookup), so that maps of records decode too.
namespace json {

// Go's name of a JSON value's kind: "null", "bool", "number", "string", "array", "object".
const char* typeName(const Json& j);
Unexpected typeError(const Json& j, const std::string& where, const char* want);
// ASCII case-insensitive equality, as the decoder matches keys.
bool equalFold(std::string_view a, std::string_view b);

Result<void> decode(const Json& j, const std::string& where, std::string& out);
Result<void> decode(const Json& j, const std::string& where, bool& out);

// Integers: a number out of the type's range is "json: cannot unmarshal number N into field F
// of type int64" ("int" for narrower types, or the name `want` gives).
template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
Result<void> decodeInteger(const Json& j, const std::string& where, I& out, const char* want) {
    if (j.is_null()) return {};
    if (j.is_number_unsigned()) {
        auto v = j.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<I>::max()))
            return errorf("json: cannot unmarshal number %d into field %s of type %s", v, where, want);
        out = static_cast<I>(v);
        return {};
    }
    if (j.is_number_integer()) {
        auto v = j.get<int64_t>();
        if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
            v > static_cast<int64_t>(std::numeric_limits<I>::max()))
            return errorf("json: cannot unmarshal number %d into field %s of type %s", v, where, want);
        out = static_cast<I>(v);
        return {};
    }
    return typeError(j, where, want);
}

template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
Result<void> decode(const Json& j, const std::string& where, I& out) {
    return decodeInteger(j, where, out, sizeof(I) == 8 ? "int64" : "int");
}

// Go's name of a list of T in errors ("[]string").
template <class T>
constexpr const char* sliceTypeName() {
    if constexpr (std::is_same_v<T, std::string>) return "[]string";
    else if constexpr (std::is_same_v<T, bool>) return "[]bool";
    else if constexpr (std::is_integral_v<T>) return sizeof(T) == 8 ? "[]int64" : "[]int";
    else return "slice";
}

// A list: null empties it, an array replaces it; each item decodes from a fresh value, so a null
// item is the type's zero value.
template <class T>
Result<void> decode(const Json& j, const std::string& where, std::vector<T>& out) {
    if (j.is_null()) {
        out.clear();
        return {};
    }
    if (!j.is_array()) return typeError(j, where, sliceTypeName<T>());
    std::vector<T> list;
    for (const auto& item : j) {
        T v{};
        if (auto r = decode(item, where, v); !r) return r;
        list.push_back(std::move(v));
    }
    out = std::move(list);
    return {};
}

// A list that keeps null apart from empty (Go's nil slice): null resets it, an array replaces it.
template <class T>
Result<void> decode(const Json& j, const std::string& where, std::optional<std::vector<T>>& out) {
    if (j.is_null()) {
        out.reset();
        return {};
    }
    std::vector<T> list;
    if (auto r = decode(j, where, list); !r) return r;
    out = std::move(list);
    return {};
}

// A table member decodes into the existing map: entries are replaced, a null table leaves it.
template <class V>
Result<void> decode(const Json& j, const std::string& where, std::map<std::string, V>& out) {
    if (j.is_null()) return {};
    if (!j.is_object()) return typeError(j, where, "map");
    for (auto it = j.begin(); it != j.end(); ++it) {
        V v{};
        if (auto r = decode(it.value(), where, v); !r) return r;
        out[it.key()] = std::move(v);
    }
    return {};
}

using FieldDecoder = std::function<Result<void>(const Json& value, const std::string& where)>;
struct Field {
    std::string key;
    FieldDecoder decode;
};

// A member decoded by the decode overload of its type.
template <class T>
Field field(std::string key, T& member) {
    return Field{std::move(key), [&member](const Json& j, const std::string& where) { return decode(j, where, member); }};
}

// A 64-bit member that is Go's `int`: its errors name the type "int".
Field intField(std::string key, int64_t& member);

// The members of an object, in order; `where` is the path of the object ("" at the root).
Result<void> decodeObject(const Json& j, const std::string& where, const std::vector<Field>& fields);

}  // namespace json

}  // namespace vt
