/*
 * Moves kernel sets between the live /boot, the deployments' own kernel directories and the boot
 * repository. Towards /boot, checkBootKernelFiles goes through
 * syncKernelFromBootedImmutableToBoot, which looks up the booted ID, to
 * syncKernelFromImmutableToBoot. Towards the directories, syncKernelFromBoot and the last fallback
 * of ensureKernelDir share commitAndCheckoutKernelWithLock. The two functions that check out of
 * the boot repository or commit into it hold the boot lock until they return; the copies into
 * /boot take no lock here.
 */
#include "internal/subcmd/admin/lifecycle/kernels.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>

#include "internal/filelock/filelock.h"
#include "internal/global/global.h"
#include "internal/subcmd/admin/deploy/orchestration.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "internal/subcmd/admin/engine/status.h"
#include "pkg/base/fd.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/booted/booted.h"
#include "pkg/file/file.h"
#include "pkg/kernel/kernel.h"
#include "pkg/ostree/ostree.h"
#include "pkg/paths/paths.h"

namespace vt::admin {

namespace {

// The pattern is a reference, so it must outlive the entry; the expressions in kernelKinds are
// static for that reason.
struct KernelKind {
    std::string_view name;
    const RE2& pattern;
};

// In the order in which a version's files are tested; the initial ramdisk is not.
const std::array<KernelKind, 3>& kernelKinds() {
    static const RE2 vmlinuz("^vmlinuz-(.+)$"), config("^config-(.+)$"), systemMap(R"(^System\.map-(.+)$)");
    static const std::array<KernelKind, 3> kinds{{{"vmlinuz", vmlinuz}, {"config", config}, {"System.map", systemMap}}};
    return kinds;
}

std::string kernelDirOf(const std::string& dataDeployID) { return path::join(paths::kBootImmutableDir, dataDeployID); }

// Whether the directory holds at least one complete kernel version; a missing one holds none.
bool hasKernelSet(const std::string& dir) {
    auto st = file::statPath(dir);
    if (!st || !S_ISDIR(st->st_mode)) return false;
    // Versions that cannot be read count as no set, which lets ensureKernelDir go on to its next
    // source instead of failing.
    auto versions = kernel::GetKernelVersionsFromBoot(dir);
    return versions && !versions->empty();
}

// Checks the ref out beside the kernel directory and renames it into place, so that a failed
// checkout never leaves the directory half made.
Result<void> checkoutKernelRef(const std::string& ref, const std::string& dir) {
    TRY_WRAP(filelock::LockBoot(global::runSettings().lockWait), "failed to lock boot: %w");
    ScopeGuard unlock([] {
        if (auto r = filelock::UnlockBoot(); !r) logger().warningf("Failed to unlock boot: %v", r.error());
    });
    // The staging directory is a sibling of the target, "<ID>-checkout" beside "<ID>", so the
    // final rename stays within one parent directory.
    std::string staged = dir + "-checkout";
    // Every removal and the rename through descriptors of directories reached without following
    // a link; the checkout by the path, checked just before.
    TRY_WRAP(file::removeAllFixed(staged), "failed to remove %s: %w", staged);
    // Declared after the unlock guard and therefore run before it: the staged files are removed
    // while the boot lock is still held.
    ScopeGuard removeStaged([&] {
        if (auto r = file::removeAllFixed(staged); !r) logger().warningf("failed to remove %s: %v", staged, r.error());
    });
    auto checked = file::checkFixedDir(path::dir(staged));
    if (checked) checked = ostree::CheckOutWithOptions(std::string(paths::kBootRepo), ref, "", staged, {"-H"});
    if (!checked) return errorf("failed to checkout %s to %s: %w", ref, staged, checked.error());
    // Tested before the old directory is touched, so a ref without a usable kernel set leaves the
    // target as it was.
    if (!hasKernelSet(staged)) return errorf("ref %s holds no kernel set", ref);
    TRY_WRAP(file::removeAllFixed(dir), "failed to remove %s: %w", dir);
    if (auto r = file::renameFixed(staged, dir); !r) return errorf("failed to rename %s to %s: %w", staged, dir, r.error());
    // After the rename the staged name no longer exists, so there is nothing left to remove.
    removeStaged.dismiss();
    return ok();
}

}  // namespace

Result<void> writeBootSyncMarker(const std::string& dataDeployID) {
    return file::replaceFixedFile(std::string(kBootSyncMarker), dataDeployID + "\n", 0644);
}

void removeBootSyncMarker() {
    // A marker that is already gone is fine, so callers need not know whether one was written.
    if (auto r = file::removeFixedFile(std::string(kBootSyncMarker)); !r && !isErrno(r.error(), ENOENT))
        logger().warningf("failed to remove %s: %v", kBootSyncMarker, r.error());
}

Result<void> checkBootKernelFiles() {
    auto entries = TRY(file::readDir(std::string(paths::kBootDir)));
    std::map<std::string, std::set<std::string_view>> found;  // version -> kinds
    for (const auto& e : entries) {
        if (e.isDir()) continue;
        for (const auto& kind : kernelKinds()) {
            std::string version;
            // The captured text is the key that joins the files of a version: "vmlinuz-6.1" and
            // "config-6.1" both count for "6.1". A version present only as an initial ramdisk
            // matches no pattern and does not appear.
            if (RE2::FullMatch(e.name, kind.pattern, &version)) {
                found[version].insert(kind.name);
                break;
            }
        }
    }
    // No version at all counts as incomplete, since the loop below would find nothing missing in
    // an empty map.
    bool complete = !found.empty();
    for (const auto& [version, kinds] : found) {
        for (const auto& kind : kernelKinds()) {
            if (kinds.contains(kind.name)) continue;
            logger().warningf("missing kernel file: %s-%s", kind.name, version);
            complete = false;
            break;
        }
        // One gap is enough, because the synchronization replaces the files of all versions. Only
        // the first missing file is therefore logged.
        if (!complete) break;
    }
    if (complete) return ok();
    TRY_WRAP(syncKernelFromBootedImmutableToBoot(), "failed to synchronize kernels to /boot: %w");
    return ok();
}

Result<void> syncKernelFromBootedImmutableToBoot() {
    std::string booted = TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
    return syncKernelFromImmutableToBoot(booted);
}

Result<void> syncKernelFromImmutableToBoot(const std::string& dataDeployID) {
    // Overwrite replaces files that /boot already has; Prune removes versions that the
    // deployment's directory lacks.
    TRY_WRAP(kernel::SyncKernel(kernelDirOf(dataDeployID), std::string(paths::kBootDir), kernel::Overwrite::Yes,
                                kernel::Prune::Yes),
             "failed to synchronize kernels to /boot: %w");
    return ok();
}

Result<void> syncKernelFromBoot() {
    AdminStatus st =
        TRY_WRAP(getAdminStatus(std::string(kPersistentRoot), AddHiddenBooted::No), "failed to get admin status: %w");
    // Guards the access to the first deployment below. That one is the target, whichever
    // deployment is booted.
    if (st.deploys.empty()) return errorf("no deployment found");
    // The links argument is left at its default, Follow, which is meant for the live /boot as the
    // source.
    TRY_WRAP(commitAndCheckoutKernelWithLock(std::string(paths::kBootDir), st.deploys.front().DataDeployID),
             "failed to commit and checkout kernel from /boot: %w");
    return ok();
}

Result<void> commitAndCheckoutKernelWithLock(const std::string& sourceBootDir, const std::string& dataDeployID,
                                             kernel::SourceLinks links) {
    // Commits into the boot repository are not safe against each other: a lock that stays busy
    // past the wait settings ends the step rather than committing beside another run.
    TRY_WRAP(filelock::LockBoot(global::runSettings().lockWait), "failed to lock boot: %w");
    // Created only once the lock is taken, so a failed lock is not followed by an unlock. A failed
    // unlock is logged and does not change the result.
    ScopeGuard unlock([] {
        if (auto r = filelock::UnlockBoot(); !r) logger().warningf("Failed to unlock boot: %v", r.error());
    });
    TRY_WRAP(kernel::CommitAndCheckoutKernel(sourceBootDir, kernelDirOf(dataDeployID), links),
             "failed to commit and checkout kernel: %w");
    return ok();
}

Result<void> ensureKernelDir(const std::string& dataDeployID) {
    std::string dir = kernelDirOf(dataDeployID);
    // A directory that already holds a set is left as it is, so repeated calls are cheap and take
    // no lock.
    if (hasKernelSet(dir)) return ok();
    std::string ref = "boot/" + dataDeployID;
    if (ostree::RefExists(std::string(paths::kBootRepo), ref)) {
        auto r = checkoutKernelRef(ref, dir);
        if (r) {
            logger().infof("Restored kernel directory %s from %s", dir, ref);
            return ok();
        }
        // A ref that cannot be restored is not final: the checkout is tried next. The boot lock
        // was released when checkoutKernelRef returned, so the commit below can take it again.
        logger().warningf("failed to restore kernel directory %s from %s: %v", dir, ref, r.error());
    }
    // A deployment's checkout carries the kernel set it was built with.
    std::string source = path::join(kDataDir, dataDeployID, kCheckoutName, "boot");
    if (!hasKernelSet(source)) return errorf("no kernel set found for deployment %s", dataDeployID);
    // The source is a deployment's checkout and not the live /boot, so links among its kernel
    // files are refused.
    TRY_WRAP(commitAndCheckoutKernelWithLock(source, dataDeployID, kernel::SourceLinks::Refuse),
             "failed to restore kernels of deployment %s: %w", dataDeployID);
    logger().infof("Restored kernel directory %s from %s", dir, source);
    return ok();
}

}  // namespace vt::admin
