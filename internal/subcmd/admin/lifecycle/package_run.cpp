/*
 * Runs a program and turns the way it ended into success or an error with an exit status. For
 * root, the state is noted before the run and followed up after it: the package database's
 * modification time is compared, and an initramfs update refreshes kernels and boot menu. A failed
 * program returns before the follow-ups, and their own failures are only logged, so they don't
 * change the result.
 */
#include "internal/subcmd/admin/lifecycle/package_run.h"

#include <sys/stat.h>

#include <optional>

#include "internal/subcmd/admin/engine/commit.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/lifecycle/kernels.h"
#include "pkg/base/path.h"
#include "pkg/base/timefmt.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"
#include "pkg/mount/mount.h"

namespace vt::admin {

namespace {

constexpr mode_t kPackageRunUmask = 022;

// Keeps the nanoseconds, so that two changes within the same second can still differ.
Result<Time> modificationTime(const std::string& p) {
    struct stat st = TRY(file::statPath(p));
    return Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
}

// Tests for a different time, not a later one, so a database set back to an older date counts as
// changed too.
void followPackageDatabase(const std::optional<Time>& before, interfaces::AbstractAdminManager& manager) {
    const std::string status(kDpkgStatusFile);
    auto after = modificationTime(status);
    if (!after) {
        logger().warningf("Failed to check %s modification time after command: %v", status, after.error());
        return;
    }
    if (!before || *before == *after) return;
    logger().infof("Package database modified: %s changed from %s to %s", status, formatTime(*before, kRFC3339),
                   formatTime(*after, kRFC3339));
    // The trigger's marks live below it, and this run's namespace may still see it read-only.
    (void)mount::umountPersistentOstree();
    if (auto r = manager.TriggerMergeModification(); !r)
        logger().warningf("Failed to trigger merge modification: %v", r.error());
}

// The steps are independent: the menu is updated even when the kernel sync failed.
void followInitramfsUpdate() {
    if (auto r = syncKernelFromBoot(); !r) logger().warningf("failed to sync kernel from boot: %v", r.error());
    if (auto r = updateGrub(""); !r) logger().warningf("failed to update grub: %v", r.error());
}

}  // namespace

// Cuts one suffix only and keeps the directory: "x.real.real" gives "x.real".
std::string packageRunArgv0(const std::string& program) {
    if (program.ends_with(kRealSuffix)) return program.substr(0, program.size() - kRealSuffix.size());
    return program;
}

bool isInitramfsRun(const std::string& argv0) { return path::base(argv0) == kUpdateInitramfs; }

Result<void> runPackageCommand(const std::vector<std::string>& args, const PackageRunSettings& settings,
                               interfaces::AbstractAdminManager& manager) {
    if (args.empty()) return errorf("length of args not matched");
    // The mask belongs to the whole process and is not put back, so it also holds for the
    // follow-ups.
    mode_t old = ::umask(kPackageRunUmask);
    if (old != kPackageRunUmask) logger().warningf("Old umask is %o, resetting to 022 (Force)", old);

    // path keeps the name as given, so "dpkg.real" is what gets started, while the program sees
    // itself called "dpkg".
    executil::Cmd cmd{.path = args[0],
                      .args = std::vector<std::string>(args.begin() + 1, args.end()),
                      .env = {std::string(kRunByMarker)},
                      .stdinFd = 0,
                      .stdoutFd = 1,
                      .stderrFd = 2,
                      .argv0 = packageRunArgv0(args[0])};
    const bool initramfs = isInitramfsRun(cmd.argv0);

    // Stays empty when the database is not looked at or its time can't be read; then no change can
    // be detected.
    std::optional<Time> before;
    if (settings.asRoot) {
        if (initramfs)
            if (auto r = checkBootKernelFiles(); !r)
                logger().warningf("failed to check kernel files under boot: %v", r.error());
        if (settings.mergeModificationEnabled) {
            auto t = modificationTime(std::string(kDpkgStatusFile));
            if (t) {
                before = *t;
            } else {
                logger().warningf("Failed to check %s modification time: %v", kDpkgStatusFile, t.error());
            }
        }
    }

    auto st = executil::runPassthrough(cmd);
    if (!st) {
        logger().debugf("failed to run %s: %v", args[0], st.error());
        return typedError(sprintf("%s could not be started: %s", args[0], st.error().text()),
                          ExitStatus{kFailedRunStatus}, &st.error());
    }
    if (!st->success()) {
        // A signal takes precedence over the exit code: "exit 3" gives 3, a killed program 255.
        int code = st->signal != 0 ? kFailedRunStatus : st->exitCode;
        return typedError(sprintf("%s ended with %s", args[0], st->string()), ExitStatus{code});
    }

    if (settings.asRoot) {
        if (settings.mergeModificationEnabled) followPackageDatabase(before, manager);
        if (initramfs) followInitramfsUpdate();
    }
    return ok();
}

}  // namespace vt::admin
