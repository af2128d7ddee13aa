// Files and directories under /var that must travel with a backup, a snapshot or a rollback.
// Administrators name them in drop-in files; they are copied into a layer that stands for
// /var of the target (a var-upper layer or the "var" directory of a snapshot's extras).
//
//   TRY(utils::CopyExtraFiles("/", varUpper));   // /var/lib/x lands at <varUpper>/lib/x
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/fd.h"

namespace vt::utils {

inline constexpr std::string_view kExtraBackupConfDir = "/etc/vantrel/extra-backup.conf.d";
inline constexpr std::string_view kBackupRecordFile = "backup-config.conf";

// Copies the configured objects from below srcRoot into dst. Only a missing or unreadable
// drop-in directory fails; every per-object problem is a warning. From the live system
// (FollowLinks::Yes) the links on the way to a configured path are followed as the system
// follows them. From a tree of outside origin (FollowLinks::No: the extra files of an imported
// export file) no link is followed, so no read leaves the tree: a link on the way skips the
// path with a warning, and a link at the path is copied as the link, whatever it points to.
Result<void> CopyExtraFiles(const std::string& srcRoot, const std::string& dst, FollowLinks follow = FollowLinks::Yes);
// The same into the open directory `dstFd`, which `dst` names (a path without a link on the
// way, below one of the installation's own directories): every directory, file and link is
// made through the descriptor, wherever the path leads meanwhile. A directory object is copied
// by rsync, which gets the path: when the path no longer leads to the directory without a link
// ("open <path>: is a symbolic link, refused"), the copy fails with that error.
Result<void> CopyExtraFilesAt(const std::string& srcRoot, int dstFd, const std::string& dst,
                              FollowLinks follow = FollowLinks::Yes);

// The configured paths: lines of the drop-in files that name something below /var, cleaned;
// each path once. Lines that leave /var once cleaned are refused with a warning.
Result<std::vector<std::string>> getExtraBackupConfig();

// Writes the paths, one a line, to backup-config.conf in dst.
Result<void> saveBackupExtraRecord(const std::vector<std::string>& paths, const std::string& dst);

}  // namespace vt::utils
