// The drop-ins that route a service through the wrapper: "99-usr-share-rw.conf" under
// /etc/systemd/system/<service>.d/, computed from the unit file and its vendor drop-ins, left
// alone when equivalent, replaced atomically otherwise, and removed for one service or for all.
//
//   bool changed = TRY(genOverride("foo.service", "/usr/lib/systemd/system/foo.service",
//                                  kAdminUnitDir, kVendorUnitDir));
//   if (changed) daemonReload();
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vt::quillet {

// What of a drop-in matters; comment lines never take part in the comparison.
struct Override {
    std::string privateMounts;
    std::string ambientCapabilities;
    std::string capabilityBoundingSet;
    std::vector<std::string> execStart;  // each a wrapped command without "ExecStart="

    bool operator==(const Override&) const = default;
};

// The wrapper option that keeps CAP_SYS_ADMIN for a service whose own unit grants it.
inline constexpr const char* kKeepCapFlag = "keep-cap-sys-admin";

// Line feeds and carriage returns become blanks, so a value cannot start a line of its own.
std::string sanitizeUnitValue(std::string_view value);

// One ExecStart= value routed through the wrapper: "ExecStart=<prefix>/usr/sbin/quillet wrap --
// <command>". systemd's "-", "+", "!" and ":" prefixes stay in front of the wrapper; an "@" moves
// to the command, where the wrapper applies it (the word after the path is argv[0]).
std::string wrapExecStart(std::string_view value, bool keepSysAdmin);

Override buildOverride(const std::vector<std::string>& wrappedLines, bool needCaps);
std::string render(const Override& ov, std::string_view service, std::string_view fragment,
                   std::string_view user);

// A drop-in that cannot be read to its end gives an empty override, so that it is rewritten.
Override parseDropinReader(int fd, const std::string& name);
// The settings of the drop-in and whether the file could be opened.
std::pair<Override, bool> parseDropin(const std::string& path);

std::string dropinDir(std::string_view adminDir, std::string_view service);
std::string dropinPath(std::string_view adminDir, std::string_view service);

// Writes or refreshes one service's drop-in; gives whether the file changed.
Result<bool> genOverride(const std::string& service, const std::string& fragment, const std::string& adminDir,
                         const std::string& vendorDir);

// `gen --service`: the first name, checked; "gen: missing service name" for none.
Result<bool> cmdGen(const std::vector<std::string>& args);
// `gen --all`: every registered service; fails only when every one failed.
Result<bool> cmdGenAll();
// The action of `gen`: exactly one of the two; reloads systemd once when something changed.
Result<void> dispatchGen(bool all, const std::string& service);

// `rm`: removes one service's drop-in; gives whether one existed.
Result<bool> cmdRm(const std::vector<std::string>& args);
// Removes every generated drop-in below the directory; gives how many went.
int cleanAllOverrides(const std::string& adminDir);
// `clean`: always succeeds.
Result<void> cmdClean();

// `systemctl show -p FragmentPath --value <name>`, trimmed; empty for a unit systemd does not know.
Result<std::string> systemctlFragmentPath(const std::string& service);
// `systemctl daemon-reload`; a failure is only a warning.
void daemonReload();

}  // namespace vt::quillet
