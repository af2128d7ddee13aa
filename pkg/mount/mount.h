// Mount operations for the rest of vantrel: overlays with a fixed option layout, the mount
// table, mount-point and device tests, rofiles-fuse views, and taking down every mount below a
// directory even while processes keep it busy.
//
//   TRY(mount::MountOverlay({lower}, upper, work, target));
//   CleanupStack cleanup;
//   cleanup.push("unmount " + target, [=] { return mount::UmountRecursive(target, 3); });
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vt::mount {

inline constexpr std::string_view kProcMounts = "/proc/mounts";
inline constexpr std::string_view kFuserProgram = "/usr/bin/fuser";
inline constexpr std::string_view kFusermountProgram = "/usr/bin/fusermount";
inline constexpr std::string_view kRofilesFuseProgram = "/usr/bin/rofiles-fuse";

// One line of a mount table. FsName and Dir are unescaped; Type and Options are as written.
struct MountEntry {
    std::string FsName;
    std::string Dir;
    std::string Type;
    std::string Options;

    bool operator==(const MountEntry&) const = default;
};

// The option text of an overlay: lowerdir (first = uppermost), "ro" or upperdir and workdir,
// "metacopy=off", then the extra options.
std::string overlayOptionText(const std::vector<std::string>& lowerDirs, const std::string& upperDir,
                              const std::string& workDir, const std::vector<std::string>& extra);

// An overlay on `target`; with upperDir and workDir both empty it is read-only.
Result<void> MountOverlayWithOptions(const std::vector<std::string>& lowerDirs,
                                     const std::string& upperDir, const std::string& workDir,
                                     const std::string& target, const std::vector<std::string>& extra);
Result<void> MountOverlay(const std::vector<std::string>& lowerDirs, const std::string& upperDir,
                          const std::string& workDir, const std::string& target);

// Unmounts `dir` and every mount below it, deepest first, trying each up to `tries` times and
// killing the processes that hold a busy mount between tries. A mount matches when its
// directory is `dir` itself or lies below it ("/a/mnt" does not select "/a/mnt2").
Result<void> UmountRecursive(const std::string& dir, int tries);

Result<void> Umount(const std::string& path);
Result<void> UmountLazy(const std::string& path);
// MS_REMOUNT alone: a read-only mount becomes writable.
Result<void> RemountRw(const std::string& path);

Result<std::vector<MountEntry>> GetCurrentMounts();
Result<std::vector<MountEntry>> ParseFstab(const std::string& path);
Result<std::vector<MountEntry>> parseMTab(const std::string& path);
// Undoes the octal escapes of a mount table ("\040" space, "\011" tab, "\012" newline, "\134" backslash,
// and any other byte as \ooo).
std::string unescapePath(std::string_view s);

// Whether some mount's directory is exactly `path` (no cleaning, no link resolution).
Result<bool> IsMountPoint(const std::string& path);
// Whether the block device behind `device` is the source of a mounted filesystem; false on any failure.
bool IsDeviceMounted(const std::string& device);

Result<void> SetupRoFilesFuse(const std::string& srcDir, const std::string& mountDir);
Result<void> FUserUmount(const std::string& path);

// Detaches /persistent/ostree when it is a mount point, in the caller's mount namespace.
Result<void> umountPersistentOstree();

}  // namespace vt::mount
