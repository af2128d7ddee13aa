// The fixed files and programs of quillet, and its logger.
#pragma once

#include "pkg/log/log.h"

namespace vt::quillet {

// The administrator's unit directory, where the drop-ins go, and the vendor's.
inline constexpr const char* kAdminUnitDir = "/etc/systemd/system";
inline constexpr const char* kVendorUnitDir = "/usr/lib/systemd/system";
inline constexpr const char* kDropinName = "99-usr-share-rw.conf";
// Written unchanged into every wrapped command: systemd runs the installed program, whatever
// program wrote the drop-in.
inline constexpr const char* kWrapperPath = "/usr/sbin/quillet";

inline constexpr const char* kDefaultRegistry = "/etc/vantrel/services.list";
inline constexpr const char* kRegistryEnv = "QUILLET_ENABLED_FILE";

inline constexpr const char* kUsrShare = "/usr/share";
inline constexpr const char* kSelfCgroup = "/proc/self/cgroup";
inline constexpr const char* kSelfMountNs = "/proc/self/ns/mnt";
inline constexpr const char* kInitMountNs = "/proc/1/ns/mnt";
inline constexpr const char* kSelfMountinfo = "/proc/self/mountinfo";
inline constexpr const char* kInitMountinfo = "/proc/1/mountinfo";

// The logger "quillet", created on first use (main() touches it before reading the command line).
vt::log::Logger& logger();

}  // namespace vt::quillet
