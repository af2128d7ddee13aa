// The file operations of the writable layer that must not lose data or leave their root:
// capped reads of regular files, and removals that never descend into another filesystem or
// through a mount point (whole files are replaced with file::replaceFile).
//
//   std::string text = TRY(readRegularFile(path));
//   TRY(removeTreeOnFs(root + "/data"));   // a mount below is kept, with a warning
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/log/log.h"

namespace vt::writable {

// The component's logger, "tarnwick".
log::Logger& logger();

// Larger files are refused: nothing the layer reads whole is anywhere near this.
inline constexpr size_t kReadCap = 1 << 20;

// The whole content of a regular file, not through a final symbolic link, at most kReadCap bytes.
Result<std::string> readRegularFile(const std::string& path);

// Whether `path` (not followed) is the root of a mount: the statx mount-root attribute, a device
// other than its parent's, or an entry of the mount table.
bool isMountRoot(const std::string& path);

// Removes `path` with everything below it, never following links and never crossing into
// another filesystem: a mount point met on the way (also a bind mount of the same filesystem)
// is kept with a warning, together with the directories above it. A missing path is fine.
// `path` itself being a mount point keeps all of it.
Result<void> removeTreeOnFs(const std::string& path);

// The names in the open directory `dirfd` (at `p`, for errors), sorted; "." and ".." left out.
Result<std::vector<std::string>> listNamesAt(int dirfd, const std::string& p);

// Whether statx found the entry to be the root of a mount.
bool statxMountRoot(const struct statx& stx);
dev_t statxDev(const struct statx& stx);

// The mount points of /proc/self/mountinfo with their fields.
struct MountInfo {
    std::string mountPoint;
    std::string root;    // the mount's root within its filesystem
    std::string fsType;
    std::string source;
};
Result<std::vector<MountInfo>> readMountInfo();

}  // namespace vt::writable
