// The execution environment of a changing command. The running system mounts the trees that
// vantrel changes read-only; a command re-executes itself in a private mount namespace when
// it still shares its parent's, remounts the trees read-write there (the rest of the system
// keeps seeing them read-only), takes the global operation lock and removes what an
// interrupted run left behind.
//
//   TRY_WRAP(execenv::SetupCommandExecEnv({"/usr", "/boot"}, global::runSettings().lockWait),
//            "failed to setup command execution environment: %w");
//   TRY(execenv::ReMountFsInReExec({"/persistent/ostree"}, "rw"));   // without lock and clean-up
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/global/global.h"
#include "pkg/base/error.h"

namespace vt::execenv {

inline constexpr std::string_view kProcSelfMountinfo = "/proc/self/mountinfo";

enum class DryRun { No, Yes };

// The payload of ErrNotMountPoint(), found through any wrapping with is<NotMountPoint>().
struct NotMountPoint {};
// "is not mount point": the mount table has no entry for the directory.
Error ErrNotMountPoint();

// The full preparation: the paths plus /sysroot/ostree and /persistent/ostree made writable,
// the fixed directories checked (CheckFixedDirs), the global operation lock (waited for as
// `wait` says), the stale clean-up.
Result<void> SetupCommandExecEnv(const std::vector<std::string>& paths, const global::LockWait& wait);

// Refuses a symbolic link at (or on the way to) any of the installation's fixed directories
// (paths::kFixedDirs): "open <path>: is a symbolic link, refused". Missing ones are fine.
Result<void> CheckFixedDirs();

// Makes the read-only mounts under the paths writable with `options` as mount data, and gives
// the mount points remounted. When a remount is needed and the process still shares its
// parent's mount namespace, the program runs again in a private one and the answer is an error
// with that run's ExitStatus (1 when it could not start), which the program's entry exits with
// without reporting anything; a refusal for lack of privilege is a PermissionDeniedError.
// The run that goes on loads every library it may call first (preloadLibraries), before any
// remount: a changing command that starts here changes nothing when one cannot be loaded.
Result<std::vector<std::string>> ReMountFsInReExec(const std::vector<std::string>& paths, const std::string& options);

// Removes the "tmp-*" entries of the work directories and the pending status lists; a dry run
// only logs them. Failures are warnings.
void CleanupDeployTempFiles(DryRun dryRun);

// What the owner of the boot menu adds to CleanupDeployTempFiles, which lies below it: a
// pending status list left behind may be the one the current menu was generated from.
class StaleCleanupHook {
public:
    virtual ~StaleCleanupHook() = default;
    // Runs when pending status lists were found, before any is removed; an error keeps them
    // all (a warning). A dry run only logs what it would do.
    virtual Result<void> beforeRemovingPendingStatusLists(DryRun dryRun) = 0;
    // Runs at the end of every clean-up: the owner's own leftover files.
    virtual void removeStaleFiles(DryRun dryRun) = 0;
};
// Installs the hook (nullptr: none); it must live as long as the process.
void setStaleCleanupHook(StaleCleanupHook* hook);

// The mount point under which `path` lies; "/" matches only "/" itself.
Result<std::string> GetMountPoint(const std::string& path);
// Whether some /proc/mounts line of the mount point carries the option.
Result<bool> CheckDirMountOption(const std::string& mountPoint, const std::string& option);
// The same in the text of a mount table; none when no line names the mount point.
std::optional<bool> mountOptionInTable(std::string_view table, std::string_view mountPoint, std::string_view option);
Result<bool> checkSameNsAsParent();

// The exit status with which a re-executed run ended (255 when a signal ended it).
struct ReExecResult {
    int exitStatus = 0;
};
// Runs /proc/self/exe with this process's arguments in a new mount namespace whose mounts are
// all private, and waits. A failure to start it is an error.
Result<ReExecResult> reExecInNewMountNs();

Result<std::vector<std::string>> getMountFstype(const std::string& mountPoint);

}  // namespace vt::execenv
