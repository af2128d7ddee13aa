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

std::string_view trimSpace(std::string_view s);
std::string_view trimLeftSpace(std::string_view s);
std::string_view trimRightSpace(std::string_view s);

// Every piece between separators, empty ones included: split("a,,b", ',') is {"a", "", "b"},
// split("", ',') is {""}.
std::vector<std::string_view> split(std::string_view s, char sep);

// The runs of non-space characters.
std::vector<std::string_view> fields(std::string_view s);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace vt::strings
