// The path lists of the writable layer: whitelist normalisation, the validation of whitelist and
// overlay directories with the layer's error codes ("030001", "030002"), the cleaner that empties
// an upper layer except its whitelisted directories, and the mounter of a root's fstab.
//
//   TRY(CheckWhitelistValid(root, list));                // an OperationError with its code
//   auto keep = filterChildPaths(uniquePaths(list));
//   TRY(cleanDirs(upper, keepList));
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace vt::writable {

// The absolute entries, symbolic links resolved (an entry that cannot be resolved is dropped),
// cleaned, without repeats, in order.
std::vector<std::string> uniquePaths(const std::vector<std::string>& list);
// Without repeats, and without entries strictly below an entry kept before them.
std::vector<std::string> filterChildPaths(const std::vector<std::string>& list);
// Each entry joined under root.
std::vector<std::string> convertToAbsPath(const std::string& root, const std::vector<std::string>& list);

// The entries that are not directories (not followed) or cannot be examined.
std::vector<std::string> CheckDirInvalid(const std::vector<std::string>& list);
// The entries that are not top-level directories ("/x").
std::vector<std::string> CheckDirNotToplevel(const std::vector<std::string>& list);

Result<void> CheckWhitelistValid(const std::string& root, const std::vector<std::string>& list);
Result<void> CheckOverlayDirValid(const std::string& root, const std::vector<std::string>& list);

// Empties `dir` but for the kept directories (with their contents and the directories on the
// way to them). Never follows links and never enters another filesystem.
Result<void> cleanDirs(const std::string& dir, const std::vector<std::string>& keep);

enum class IgnoreFailures { No, Yes };
// Mounts the entries of an fstab below the root it lies in (the path without "/etc/fstab").
Result<void> MountFstab(const std::string& fstabPath, IgnoreFailures ignore);

// Whether `p` lies beneath `root` without passing a symbolic link or "..", checked on the
// filesystem; an empty root or "/" holds everything.
bool beneathRoot(const std::string& root, const std::string& p);

}  // namespace vt::writable
