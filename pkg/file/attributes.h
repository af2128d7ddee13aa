// Metadata records of file-system objects that a commit cannot carry (sockets above all):
// captured from a path, kept in a JSON list file inside the tree and applied again after a
// checkout.
//
//   auto rec = TRY(file::getAttributes(sock, {"trusted.overlay."}));
//   TRY(file::saveAttrToFile(records, root + "/usr/share/vantrel/state/socket.lost"));
//   for (auto& r : TRY(file::loadAttrFromFile(list))) TRY(file::applyAttributes(r.Name, r));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/timefmt.h"

namespace vt::file {

// Bits of Attributes::Mode.
inline constexpr uint32_t kModeDir = 1u << 31;
inline constexpr uint32_t kModeSymlink = 1u << 27;
inline constexpr uint32_t kModeDevice = 1u << 26;
inline constexpr uint32_t kModeNamedPipe = 1u << 25;
inline constexpr uint32_t kModeSocket = 1u << 24;
inline constexpr uint32_t kModeSetuid = 1u << 23;
inline constexpr uint32_t kModeSetgid = 1u << 22;
inline constexpr uint32_t kModeCharDevice = 1u << 21;
inline constexpr uint32_t kModeSticky = 1u << 20;
inline constexpr uint32_t kModePerm = 0777;

struct XAttr {
    std::string Name{};
    std::string Value{};  // the attribute's bytes

    // "{ Name: %s, Value: %q }"
    std::string String() const;
    bool operator==(const XAttr&) const = default;
};

struct Attributes {
    std::string Name{};
    uint32_t Mode = 0;
    uint32_t Uid = 0;
    uint32_t Gid = 0;
    Time AccessTime{};
    Time ModifyTime{};
    Time ChangeTime{};  // recorded, never applied
    std::vector<XAttr> ExtendAttrs{};

    // "{ Name: %s, Mode: %o, UID: %d, GID: %d, AccessTime: %s, ... ExtendAttrs: [...] }"
    std::string String() const;
    bool operator==(const Attributes&) const = default;
};

// st_mode to the Mode encoding above, and the permission and special bits back.
uint32_t modeFromStat(mode_t m);
mode_t permFromMode(uint32_t mode);

Json toJson(const Attributes& a);
Result<Attributes> attributesFromJson(const Json& j);

// Captures the object at the path (not followed); attributes that cannot be listed or read
// are left out silently.
Result<Attributes> getAttributes(const std::string& path, const std::vector<std::string>& excludedPrefixes);
// Mode, owner, times (following links), then the attributes (not followed).
Result<void> applyAttributes(const std::string& path, const Attributes& a);
// Sorted by name, pretty-printed, 0644, directory created 0755. No records: "null".
Result<void> saveAttrToFile(std::vector<Attributes> records, const std::string& path);
Result<std::vector<Attributes>> loadAttrFromFile(const std::string& path);

}  // namespace vt::file
