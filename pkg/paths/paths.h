// The fixed paths of the installation: where the system and data trees, the status lists, the
// kernel store and the run-time markers live. Every component names these places through this
// header, so that each path is spelled once.
//
//   std::string list = std::string(paths::kStatusListFile);
//   if (TRY(file::fileExists(std::string(paths::kWritableBootedMarker)))) ...
#pragma once

#include <string_view>

namespace vt::paths {

// The persistent partition: the repositories, the data deployments, the modification layers.
inline constexpr std::string_view kPersistentOstreeDir = "/persistent/ostree";
inline constexpr std::string_view kDataRepo = "/persistent/ostree/repo";  // the data commits
inline constexpr std::string_view kOstreeDataDir = "/persistent/ostree/data/";  // one directory per data deployment
inline constexpr std::string_view kStatusListFile = "/persistent/ostree/data/status.list";
inline constexpr std::string_view kPersistentSystemDeployDir = "/persistent/ostree/deploy/orvane/deploy/";
inline constexpr std::string_view kPersistentSnapshotDir = "/persistent/ostree/snapshot";
inline constexpr std::string_view kOverlayDataDir = "/persistent/overlay/data";

// The system root's repository and its system deployments.
inline constexpr std::string_view kSysrootOstreeDir = "/sysroot/ostree";
inline constexpr std::string_view kSystemRepo = "/sysroot/ostree/repo";  // the system commits
inline constexpr std::string_view kSysDeployRoot = "/sysroot/ostree/deploy/orvane/deploy/";
inline constexpr std::string_view kSysrootSnapshotDir = "/sysroot/ostree/snapshot";

// The kernel store: one kernel directory per data deployment, checked out of the boot repository.
inline constexpr std::string_view kBootDir = "/boot";
inline constexpr std::string_view kBootImmutableDir = "/boot/immutable";
inline constexpr std::string_view kBootRepo = "/boot/immutable/repo";

// Run-time files of the booted system.
inline constexpr std::string_view kOstreeBootedFile = "/run/ostree-booted";
inline constexpr std::string_view kBootedStatusListFile = "/run/orvane-immutable-booted-status.list";
inline constexpr std::string_view kWritableBootedMarker = "/run/tarnwick/booted";  // the writable layer was applied
inline constexpr std::string_view kAutoRefreshPidFile = "/run/orvane-immutable-auto-refresh.pid";

}  // namespace vt::paths
