// Every fixed path of the deployment engine, named once so that the engine, the components
// built on it and their tests agree on them.
//
//   std::string list = path::join(persistentRoot, kStatusListRel);   // "<root>/ostree/data/status.list"
//   TRY(ostree::CreateRefForce(std::string(kDataRepo), commit, ref));
#pragma once

#include <string_view>

#include "pkg/paths/paths.h"

namespace vt::admin {

// The persistent root the live system uses; getAdminStatus and the placements take another
// one for inspection of a tree that is not booted.
inline constexpr std::string_view kPersistentRoot = "/persistent";
// Below a persistent root.
inline constexpr std::string_view kDataDirRel = "ostree/data";
inline constexpr std::string_view kStatusListRel = "ostree/data/status.list";

// The data deployments' directories, each named by its data deploy ID, with "checkout",
// "config" and the marks inside.
inline constexpr std::string_view kDataDir = paths::kDataDir;
inline constexpr std::string_view kStatusListFile = paths::kStatusListFile;
// A pending list is "status.list-" and a random suffix beside the live list.
inline constexpr std::string_view kStatusListTempPrefix = "status.list-";
inline constexpr std::string_view kCheckoutName = "checkout";
inline constexpr std::string_view kConfigName = "config";

// The two repositories: data commits, and the system commits they were built on.
inline constexpr std::string_view kDataRepo = paths::kDataRepo;
inline constexpr std::string_view kSystemRepo = paths::kSystemRepo;
// System deployments, each named by its system deploy ID.
inline constexpr std::string_view kSystemDeployDir = "/sysroot/ostree/deploy/orvane/deploy";

// Kernel directories of the deployments.
inline constexpr std::string_view kBootImmutableDir = paths::kBootImmutableDir;

// The boot menu.
inline constexpr std::string_view kGrubDir = paths::kGrubDir;
inline constexpr std::string_view kGrubCfg = "/boot/grub/grub.cfg";
inline constexpr std::string_view kGrubCfgTempPrefix = "grub.cfg-";
inline constexpr std::string_view kGrubMkconfig = "/usr/sbin/grub-mkconfig";
// A script of an older layout that would add entries of its own; removed before each generation.
inline constexpr std::string_view kGrubOstreeScript = "/etc/grub.d/15_ostree";
// Names the pending list for the menu scripts while the menu is generated from it.
inline constexpr std::string_view kStatusListEnv = "ORVANE_IMMUTABLE_STATUS_LIST_FILE";
// Written by a deploy that inserts at the second place, so that the menu boots that entry.
inline constexpr std::string_view kGrubDefaultDir = "/etc/default/grub.d";
inline constexpr std::string_view kGrubDefaultSecondFile = "/etc/default/grub.d/16_orvane_immutable.cfg";

// The base ref name of the installation (four "/"-separated segments), written by the installer.
inline constexpr std::string_view kBaseNameFile = "/etc/immutable.conf/base-name";

// Run-time state, emptied at every boot.
inline constexpr std::string_view kRunDir = paths::kRunDir;
inline constexpr std::string_view kMergeCacheFile = "/run/vantrel/merge-cache.json";
inline constexpr std::string_view kMergeCacheRef = "tmp/merge-cache";

// Marks in a data deployment's directory.
inline constexpr std::string_view kRollbackBackupMark = "rollback_backup_flag";
inline constexpr std::string_view kUpgradeFailedMark = "upgrade_failed_flag";
inline constexpr std::string_view kMergeModificationMark = "merge_modification_flag";
inline constexpr std::string_view kPendingCleanMark = "pending_clean_flag";

// Package database directories, taken below a tree's root.
inline constexpr std::string_view kDpkgDirCandidates[] = {"/usr/lib/dpkg/var"};

// A new deployment: system checkouts are staged in "tmp-checkout-*" below the system root's
// ostree directory, data deployments in "tmp-deploy-*" beside their final names; the /boot of
// a snapshot's incremental layer is checked out to /var/tmp/immutable/<data deploy ID>.
inline constexpr std::string_view kSysrootOstreeDir = paths::kSysrootOstreeDir;
inline constexpr std::string_view kOverlayDataDir = paths::kOverlayDataDir;
inline constexpr std::string_view kIncrementBootDir = paths::kIncrementBootDir;
// Kernels copied into /boot by a deploy that has not committed its status list yet: the marker
// names the live list's default deployment, whose kernels the stale clean-up puts back.
inline constexpr std::string_view kBootSyncMarker = "/boot/immutable/.kernel-sync-pending";
// What the GRUB defaults file held before a deploy at the second place rewrote it; hidden and
// without ".cfg", so that GRUB's scripts never read it.
inline constexpr std::string_view kGrubDefaultJournal = "/etc/default/grub.d/.16_orvane_immutable.cfg.restore";
// The running kernel's files in /boot, the prefixes of a kernel set.
inline constexpr std::string_view kKernelFilePrefixes[] = {"initrd.img-", "vmlinuz-", "config-", "System.map-"};

// Outside programs of the deployment steps.
inline constexpr std::string_view kRsyncProgram = "/usr/bin/rsync";
inline constexpr std::string_view kGrubReboot = "/usr/sbin/grub-reboot";
// Read-only etc views of deployments that are not booted.
inline constexpr std::string_view kEtcMountRoot = "/run/vantrel/mount";

// Prefixes that the boot environment puts in front of the booted checkout in the mount options.
inline constexpr std::string_view kBootEnvRootPrefix = "/root";
inline constexpr std::string_view kChrootTargetPrefix = "/target";

}  // namespace vt::admin
