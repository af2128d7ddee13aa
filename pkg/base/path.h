// Slash-separated paths with the semantics of Go's path/filepath on Linux.
//
//   path::join("/persistent", "overlay", "../data") == "/persistent/data"
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vt::path {

std::string clean(std::string_view p);

template <class... P>
std::string join(const P&... parts);

std::string joinList(const std::vector<std::string>& parts);

// The last element; "." for an empty path, "/" for a path of slashes.
std::string base(std::string_view p);
// All but the last element, cleaned.
std::string dir(std::string_view p);
// The extension including the dot, or empty.
std::string ext(std::string_view p);
bool isAbs(std::string_view p);
// Whether `p` is `root` itself or lies below it (both cleaned first; text comparison only).
bool within(std::string_view root, std::string_view p);
// The relative path from base to target (lexical), or an empty string when none exists.
std::string rel(std::string_view base, std::string_view target);
// A path as an operand of an outside program: one that begins with "-" becomes "./-..." so
// that the program cannot take it for an option.
std::string operand(std::string_view p);

template <class... P>
std::string join(const P&... parts) {
    return joinList(std::vector<std::string>{std::string(parts)...});
}

}  // namespace vt::path
