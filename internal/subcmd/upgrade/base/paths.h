// The fixed paths of the upgrade component: the package remotes and their credentials, the two
// repositories and their package caches, the summary cache.
#pragma once

#include <string_view>

#include "pkg/paths/paths.h"

namespace vt::upgrade {

inline constexpr std::string_view kRemotesDir = paths::kRemotesDir;
inline constexpr std::string_view kAuthDir = paths::kAuthDir;

inline constexpr std::string_view kSysrootOstree = paths::kSysrootOstreeDir;
inline constexpr std::string_view kPersistentOstree = paths::kPersistentOstreeDir;
inline constexpr std::string_view kSysRepo = paths::kSystemRepo;
inline constexpr std::string_view kDataRepo = paths::kDataRepo;

// Downloaded .deb files.
inline constexpr std::string_view kDebCacheDir = paths::kDebCacheDir;
// The checked-out package trees below each of the two roots.
inline constexpr std::string_view kPackagesSubdir = "debtree/packages";

// Summary files of the remote URLs with their ".sig" and ".meta" files.
inline constexpr std::string_view kSummaryCacheDir = paths::kSummaryCacheDir;

// The package database of the running system, and the system deployments whose own database
// decides which repository a package belongs to.
inline constexpr std::string_view kDpkgAdminDir = "/usr/lib/dpkg/var";
inline constexpr std::string_view kSysDeployDir = paths::kSysDeployRoot;
inline constexpr std::string_view kSysDeployDpkgSubdir = "usr/lib/dpkg/var";

inline constexpr std::string_view kOstreeProgram = "/usr/bin/ostree";

}  // namespace vt::upgrade
