// JSON on nlohmann-json, written with the exact bytes other programs expect: keys in
// declared order, "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 as \ufffd.
//
//   Json j = {{"code", 0}, {"message", "success"}};
//   std::string line = jsonEncode(j);                 // compact
//   std::string file = jsonIndent(j, "", "  ");       // indented
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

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

}  // namespace vt
