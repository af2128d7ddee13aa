// The fixed paths of the installation: where the system and data trees, the status lists, the
// kernel store and the run-time markers live. Every component names these places through this
// header, so that each path is spelled once.
//
//   std::string list = std::string(paths::kStatusListFile);
//   if (TRY(file::fileExists(std::string(paths::kWritableBootedMarker)))) ...
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace vt::paths {

// The texts of fixed paths one after the other, joined at compile time: a path below another
// is written through it, so that each place is spelled once.
//
//   inline constexpr std::string_view kStatusListFile = kJoined<kDataDir, detail::kStatusListTail>;
template <const std::string_view&... Parts>
struct Joined {
    static constexpr auto chars = [] {
        std::array<char, (Parts.size() + ... + 0) + 1> out{};
        std::size_t at = 0;
        for (std::string_view part : {Parts...})
            for (char c : part) out[at++] = c;
        return out;
    }();
    static constexpr std::string_view value{chars.data(), chars.size() - 1};
};
template <const std::string_view&... Parts>
inline constexpr std::string_view kJoined = Joined<Parts...>::value;

namespace detail {
inline constexpr std::string_view kSlash = "/";
inline constexpr std::string_view kStatusListTail = "/status.list";
}  // namespace detail

// The persistent partition: the repositories, the data deployments, the modification layers.
inline constexpr std::string_view kPersistentOstreeDir = "/persistent/ostree";
inline constexpr std::string_view kDataRepo = "/persistent/ostree/repo";  // the data commits
// One directory per data deployment (kOstreeDataDir: the same with a closing "/"), and the
// status list among them.
inline constexpr std::string_view kDataDir = "/persistent/ostree/data";
inline constexpr std::string_view kOstreeDataDir = kJoined<kDataDir, detail::kSlash>;
inline constexpr std::string_view kStatusListFile = kJoined<kDataDir, detail::kStatusListTail>;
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

// The program's own state: the operation lock and the summary cache; its history log.
inline constexpr std::string_view kStateDir = "/var/lib/vantrel";
inline constexpr std::string_view kSummaryCacheDir = "/var/lib/vantrel/lists";
inline constexpr std::string_view kHistoryLogDir = "/var/log/vantrel";
// Run-time state of vantrel, emptied at every boot.
inline constexpr std::string_view kRunDir = "/run/vantrel";
inline constexpr std::string_view kWritableBootedDir = "/run/tarnwick";
// Work directories of a deploy: kernels staged in /var/tmp, a snapshot's /boot in /var/tmp/immutable.
inline constexpr std::string_view kVarTmpDir = "/var/tmp";
inline constexpr std::string_view kIncrementBootDir = "/var/tmp/immutable";
inline constexpr std::string_view kGrubDir = "/boot/grub";
// The package store of the upgrades: the upgrade lock, downloaded .deb files, the install overlay.
inline constexpr std::string_view kDebtreeDir = "/persistent/ostree/debtree";
inline constexpr std::string_view kDebCacheDir = "/persistent/ostree/debtree/cache";
// The configuration: remotes and their credentials.
inline constexpr std::string_view kConfigDir = "/etc/vantrel";
inline constexpr std::string_view kRemotesDir = "/etc/vantrel/remotes";
inline constexpr std::string_view kAuthDir = "/etc/vantrel/auth.conf.d";

// Every directory of the installation that the program creates, writes or cleans. None may be
// (or be reached through) a symbolic link: a link planted there would lead writes and clean-ups
// out of the installation, so a changing command refuses to start while one is.
inline constexpr std::string_view kFixedDirs[] = {
    kPersistentOstreeDir, kDataRepo, kDataDir, "/persistent/ostree/deploy/orvane/deploy",
    kPersistentSnapshotDir, kOverlayDataDir,
    kSysrootOstreeDir, kSystemRepo, "/sysroot/ostree/deploy/orvane/deploy", kSysrootSnapshotDir,
    kBootDir, kBootImmutableDir, kBootRepo, kGrubDir,
    kStateDir, kSummaryCacheDir, kHistoryLogDir, kRunDir, kWritableBootedDir, kVarTmpDir, kIncrementBootDir,
    kDebtreeDir, kDebCacheDir, "/persistent/ostree/debtree/packages", "/persistent/ostree/debtree/archives",
    "/persistent/ostree/debtree/ovl-work", "/persistent/ostree/debtree/ovl-mnt",
    "/sysroot/ostree/debtree", "/sysroot/ostree/debtree/packages", "/sysroot/ostree/debtree/archives",
    kConfigDir, kRemotesDir, kAuthDir,
};

}  // namespace vt::paths
