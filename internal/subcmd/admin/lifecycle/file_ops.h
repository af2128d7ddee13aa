// Extended-attribute changes of files inside the read-only trees, given on the command line as
// triples of an action word, a path and a value:
//
//   TRY(processFileOperations({"setxattr", "/usr/bin/x", "user.a=1,user.b=x=y",
//                              "rmxattr", "/usr/lib/y", "user.c,user.d"}));
//
// The whole list is parsed before anything is applied; the operations then run in order and
// stop at the first failure. Always the path itself is changed: a symbolic link is refused, so
// that its target is never changed through it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vt::admin {

inline constexpr std::string_view kSetXAttrAction = "setxattr";
inline constexpr std::string_view kRmXAttrAction = "rmxattr";

struct FileOperation {
    std::string File;                                          // the path as given
    std::optional<std::map<std::string, std::string>> XAttr;   // setxattr: name to value text
    std::optional<std::vector<std::string>> RmXAttr;           // rmxattr: the names in order

    // Applies the operation to the path (made absolute against the working directory).
    Result<void> process() const;
};

// Adds the "name=value" pairs of a comma-separated text to the table, splitting each pair at
// its first "="; the later of two equal names wins. A pair without "=" is
// "invalid key-value pair: %s".
Result<void> parseKeyValuePairs(std::string_view text, std::map<std::string, std::string>& table);

// The triples of the command line; any malformed triple gives no operation at all.
Result<std::vector<FileOperation>> parseFileOperations(const std::vector<std::string>& args);

// Parses every triple, then applies them in order; operations applied before a failure stay.
Result<void> processFileOperations(const std::vector<std::string>& args);

}  // namespace vt::admin
