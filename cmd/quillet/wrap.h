// The exec wrapper that systemd starts in place of an opted-in service's command: it refuses
// unless it runs as a systemd system service in a mount namespace of its own, makes /usr/share
// writable there, gives up the CAP_SYS_ADMIN it was granted for that, and becomes the command.
//
//   quillet wrap -- /usr/bin/foo --x      (as written by the drop-in)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vt::quillet {

struct ServiceCheck {
    bool ok = false;
    std::string cgroup;   // the control-group path, for the log
    std::string lastSeg;  // its last segment
};

// The last non-blank line of the file, trimmed; empty without error when there is none.
Result<std::string> lastCgroupLine(const std::string& path);
// Writes its own refusal line on standard error when it fails.
ServiceCheck inSystemService(const std::string& cgroupFile);

Result<uint64_t> nsInode(const std::string& path);

// One line of a mountinfo file.
struct MountInfoEntry {
    uint64_t id = 0;
    std::string mountPoint;
    std::string options;  // per-mount options
};
std::vector<MountInfoEntry> parseMountinfo(std::string_view text);
Result<std::vector<MountInfoEntry>> readMountinfo(const std::string& path);

struct MountNsPaths {
    std::string selfNs;
    std::string initNs;
    std::string selfMountinfo;
    std::string initMountinfo;
};
MountNsPaths defaultMountNsPaths();
// Whether this process's mount namespace differs from process 1's. A process that may not read
// the namespace links (a non-root service with only CAP_SYS_ADMIN) compares the mount tables
// instead, which anyone may read: every mount of another namespace has an ID of its own.
bool inPrivateMountNS(const MountNsPaths& paths);

bool hasReadOnlyOption(std::string_view options);
// Read-only by the options of the mount holding the (resolved) path; no mount counts as read-only.
bool mountReadOnlyIn(const std::vector<MountInfoEntry>& entries, const std::string& resolved);
bool isMountReadOnly(const std::string& dir);
bool isMountPoint(const std::string& dir);
// Remounts (or binds onto itself and remounts) the directory read-write, then checks that it
// really is writable: a read-only superblock stays read-only whatever the mount says.
Result<void> makeWritable(const std::string& dir);

// Removes CAP_SYS_ADMIN from the ambient, inheritable, permitted and effective sets of a process
// that does not run as root; a root process keeps its capabilities.
Result<void> dropSysAdmin();

// Replaces the process with the command. A first word "@/path" runs /path with the next word
// as argv[0], as systemd's "@" prefix does.
Result<void> execCommand(const std::vector<std::string>& args);

enum class KeepSysAdmin { No, Yes };

Result<void> cmdWrap(const std::vector<std::string>& args, KeepSysAdmin keep);

}  // namespace vt::quillet
