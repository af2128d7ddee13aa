// Mount operations for the rest of vantrel: overlays with a fixed option layout, the mount
// table, mount-point and device tests, rofiles-fuse views, and taking down every mount below a
// directory even while processes keep it busy.
//
//   TRY(mount::MountOverlay({lower}, upper, work, target));
//   CleanupStack cleanup;
//   cleanup.push("unmount " + target, [=] { return mount::UmountRecursive(target, 3); });
#pragma once

#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/file/file.h"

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

// What a TempMount writes about its end, instead of the general clean-up warnings: on the
// user's logger and at the user's place in the source, a warning when the unmount fails and one
// when the removal fails (the mount point at "%s", then the error at "%v").
struct MountReport {
    std::string_view unmountFailed{};
    std::string_view removeFailed{};
};

// The owner of a temporary mount point: the directory made for the mount (a file::TempDir), the
// mount the caller puts on it, and on every way out the unmount (umount(2), tried once), then the
// removal of the directory. The directory goes only as an empty one, through the descriptor of
// the directory it was made in: a mount that a failed unmount left on it keeps it, and nothing is
// ever removed through a mount.
//
//   mount::TempMount mnt(TRY(file::TempDir::createAt(dataFd.get(), dataDir, "base-mnt-*")));
//   TRY(mnt.mount([&](const std::string& at) { return mount::MountOverlay(lower, "", "", at); }));
//   return summarize(mnt.path());   // then unmounted and removed
class TempMount {
public:
    TempMount() = default;
    explicit TempMount(file::TempDir dir) : dir_(std::move(dir)) {}
    TempMount(const TempMount&) = delete;
    TempMount& operator=(const TempMount&) = delete;
    TempMount(TempMount&& o) noexcept
        : dir_(std::move(o.dir_)), mounted_(std::exchange(o.mounted_, false)), report_(std::move(o.report_)) {}
    TempMount& operator=(TempMount&& o) noexcept;
    ~TempMount() { reset(); }

    // Reports the end's failures as `report` says, on `logger`.
    void reportTo(log::Logger& logger, const MountReport& report,
                  std::source_location where = std::source_location::current());

    const std::string& path() const { return dir_.path(); }
    bool mounted() const { return mounted_; }
    // Mounts on the directory with `how`; from its success on, the owner holds the mount.
    Result<void> mount(const std::function<Result<void>(const std::string& target)>& how);
    // Unmounts now and returns a failure; either way the unmount is not tried again.
    Result<void> unmount();
    // Unmounts (when still mounted) and removes the directory now, and returns the first failure.
    Result<void> remove();
    // Unmounts and removes now as at the owner's end: reported, never failing.
    void reset();

private:
    struct Report {
        log::Logger* logger = nullptr;
        std::string unmountFailed, removeFailed;
        std::source_location where;
    };
    void warn(std::string Report::*text, const std::string& what, const std::string& p, const Error& err) const;
    file::TempDir dir_;
    bool mounted_ = false;
    std::optional<Report> report_;
};

// Detaches /persistent/ostree when it is a mount point, in the caller's mount namespace.
Result<void> umountPersistentOstree();

}  // namespace vt::mount
