// Small file operations the engine and the modification layers share: where the booted system
// layer and a tree's package database lie, overlayfs whiteouts turned into the whiteout files
// that OSTree commits, and the system deploy ID the booted data checkout was built on.
//
//   TRY_WRAP(replaceCharFiles(upperDir), "failed to replace char files: %w");
//   std::string sys = TRY(getBootedSystemDeployID());
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vt::admin {

// The booted system deployment's directory, or "/" when it cannot be found.
std::string getSystemLayerRoot();
// root joined with the first package database directory that holds a "status", or empty.
std::string getDpkgDir(const std::string& root);

// Turns every overlayfs whiteout below root into an OSTree whiteout file and removes every
// other character device. A root that does not exist is no error.
Result<void> replaceCharFiles(const std::string& root);
// ".ostree-wh.<name>" beside the whiteout at `path`.
Result<void> createOSTreeWhiteoutFile(const std::string& path);
// Leaves an empty regular file at `path` without ever writing through a link or into another
// kind of file: an existing regular file of its own is truncated (its mode stays); one that
// shares its inode with other names, and anything else there, is removed first and the file created exclusively with `perm` (less the umask).
Result<void> createEmptyFile(const std::string& path, mode_t perm = 0666);

// A character device 0:0 (not following links).
Result<bool> isWhiteoutFile(const std::string& path);
bool isWhiteoutFileInfo(const struct stat& st);

// The system deploy ID the booted data checkout was built on.
Result<std::string> getBootedSystemDeployID();

}  // namespace vt::admin
