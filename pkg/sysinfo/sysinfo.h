// What a system tree says about itself: the vendor's version file "/etc/os-version" and the
// standard release files, folded into one SystemInfo record. The tree is given by its root,
// so the running system ("/") and the trees of other deployments are asked alike. A tree other
// than "/" may come from outside: its files are read as its own system would read them, links
// resolved inside it with its root as "/", and a file that is no regular file of a few hundred
// KiB at most reads as missing.
//
//   SystemInfo info = sysinfo::loadSystemInfo(checkoutDir);
//   if (info.IsOwnDistro && info.DistroClass == 1) ...
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vt::sysinfo {

inline constexpr std::string_view kOsVersionFile = "/etc/os-version";
inline constexpr std::string_view kOsReleaseFile = "/etc/os-release";
inline constexpr std::string_view kUsrLibOsReleaseFile = "/usr/lib/os-release";
inline constexpr std::string_view kLsbReleaseFile = "/etc/lsb-release";
inline constexpr std::string_view kVersionSection = "Version";

struct SystemInfo {
    std::string SystemName{};
    uint8_t DistroClass = 0;
    uint8_t EditionType = 0;
    std::string MajorVersion{};
    std::string MinorVersion{};
    std::string Build{};
    std::string ReleaseVersionID{};
    std::string ReleaseID{};
    bool IsOwnDistro = false;

    bool operator==(const SystemInfo&) const = default;
};

struct ReleaseInfo {
    std::string id;
    std::string versionID;
};

// Never fails: what cannot be read stays empty or 0.
SystemInfo loadSystemInfo(const std::string& root);

// The section "Version" of root + "/etc/os-version". Errors: "load %s: %w", "get %s section: %w".
Result<std::map<std::string, std::string>> loadVersionInfo(const std::string& root);

// "ID" and "VERSION_ID" of the release files below root.
ReleaseInfo releaseInfo(const std::string& root);

// KEY=value lines of a release file; a file that cannot be opened gives an empty table.
std::map<std::string, std::string> readKeyValueFile(const std::string& path);

}  // namespace vt::sysinfo
