// Durations parsed and printed as Go's time package does ("10m0s", "1.5s", "-1s", "0s").
//
//   auto d = parseDuration("1h30m");   // 90 minutes
//   durationString(*d) == "1h30m0s"
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vt {

using Duration = std::chrono::nanoseconds;

// Go's time.ParseDuration: a signed sequence of decimal numbers, each with an optional fraction and
// a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"); a bare "0" is valid.
Result<Duration> parseDuration(std::string_view s);

// Go's Duration.String.
std::string durationString(Duration d);

}  // namespace vt
