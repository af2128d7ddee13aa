// Time texts written with Go's reference layouts ("2006-01-02 15:04:05"), in English
// whatever the locale.
//
//   formatTime(Time::now(), kRFC1123Z)            // "Mon, 02 Jan 2006 15:04:05 -0700"
//   formatTime(Time::fromUnix(t), "2006-01-02 15:04:05", Zone::UTC)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vt {

struct Time {
    int64_t sec = 0;   // Unix seconds
    int32_t nsec = 0;  // 0..999999999

    static Time now();
    static Time fromUnix(int64_t sec, int32_t nsec = 0) { return Time{sec, nsec}; }
    int64_t unix() const { return sec; }
    int64_t unixNano() const { return sec * 1000000000 + nsec; }
    bool operator==(const Time&) const = default;
};

enum class Zone { Local, UTC };

inline constexpr std::string_view kRFC1123Z = "Mon, 02 Jan 2006 15:04:05 -0700";
inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
// The form of Go's Time.String() (without the monotonic reading).
inline constexpr std::string_view kGoTimeString = "2006-01-02 15:04:05.999999999 -0700 MST";
inline constexpr std::string_view kDateTime = "2006-01-02 15:04:05";
inline constexpr std::string_view kStamp = "Jan _2 15:04:05";

// Formats t with a Go layout in the local zone (the TZ variable and /etc/localtime) or UTC.
std::string formatTime(const Time& t, std::string_view layout, Zone zone = Zone::Local);

// Parses a text written with a Go layout; the zone is taken from the text when it has one,
// else `zone`.
Result<Time> parseTime(std::string_view layout, std::string_view text, Zone zone = Zone::Local);

}  // namespace vt
