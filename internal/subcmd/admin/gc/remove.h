// Removal of a directory tree that never leaves its filesystem: a mount point met on the way
// (the path itself, or anything below it) is left in place with everything below it, and the
// removal reports it as its error once the rest is gone.
//
//   if (auto r = removeTree(dir); !r) logger().warningf("failed to remove %s: %v", dir, r.error());
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace vt::admin {

// The payload of the error for a tree that holds a mount point.
struct MountPointKept {
    std::string mountPoint;
};

// Removes `path` (a file, link or directory) and everything below it on the same mount, never
// following links: neither on the way to it (one of the installation's own directories with a
// link on the way is refused, "open <dir>: is a symbolic link, refused") nor below it; a
// missing path is fine.
Result<void> removeTree(const std::string& path);
// Whether `path` (not followed when it is a link) is the root of a mount.
Result<bool> isMountRoot(const std::string& path);

}  // namespace vt::admin
