// Small text and file helpers shared by the sources of this folder only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/log/log.h"

namespace vt::utils::internal {

// The component's logger, "vantrel/utils".
log::Logger& logger();

// White space as Go's strings.TrimSpace sees it in ASCII text.
bool isSpace(char c);
std::string_view trimSpace(std::string_view s);
// Every piece between separators, empty ones included (Go's strings.Split).
std::vector<std::string_view> split(std::string_view s, char sep);
// Pieces between runs of white space (Go's strings.Fields).
std::vector<std::string_view> fields(std::string_view s);
// A signed 64-bit decimal with an optional sign; leading zeros allowed.
std::optional<int64_t> parseInt64(std::string_view s);

}  // namespace vt::utils::internal
