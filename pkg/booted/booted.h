// Which deployment the running system was booted from, read from the overlays that the boot
// process mounted, and whether it was booted as a rollback environment.
//
//   std::string id = TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
//   bool rollback = TRY(booted::IsBootedRollbackEnv(id));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vt::booted {

inline constexpr std::string_view kFindmntProgram = "/usr/bin/findmnt";
inline constexpr std::string_view kProcCmdline = "/proc/cmdline";

// The options of the first overlay in findmnt's "FSTYPE,OPTIONS" lines; none without an overlay.
std::optional<std::vector<std::string>> overlayOptionsFromFindmnt(std::string_view out);
// The "FSTYPE OPTIONS" lines that `findmnt -T TARGET -n -o FSTYPE,OPTIONS` prints, from a mount
// table in the kernel's mountinfo form: every mount, in the table's order, whose mount point is
// the canonical target or, failing that, its nearest parent directory that is one; the file
// system's options merged into the mount's as the program merges them. Nothing when no entry
// matches.
std::optional<std::string> findmntLinesFromMountinfo(std::string_view table, const std::string& canonicalTarget);
// The options of the overlay that contains `target`.
Result<std::vector<std::string>> GetOverlayOptions(const std::string& target);
// The value of the option "key=value" of that overlay.
Result<std::string> GetOverlayOptionDir(const std::string& target, const std::string& key);
// The booted checkout directory, spelled as the mount options spell it (it may carry the
// prefix of the boot environment, such as "/root").
Result<std::string> GetBootedDataCheckoutDir();
Result<std::string> GetBootedDataDeployID();
// BOOT_IMAGE of the kernel command line.
Result<std::string> getBootedKernelImage();
Result<bool> IsBootedRollbackEnv(const std::string& dataDeployID);

}  // namespace vt::booted
