/*
 * Finds the booted deployment and, unless its mark exists already, makes hard-linked copies of its
 * lower layers and then writes the mark. Because the mark comes last, an attempt that fails midway
 * leaves none, and the next call starts over and replaces the backups it finds.
 */
#include "internal/subcmd/admin/lifecycle/merge_trigger.h"

#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/marks.h"
#include "internal/subcmd/admin/gc/cleaners.h"
#include "internal/subcmd/admin/gc/detail.h"
#include "pkg/base/path.h"
#include "pkg/booted/booted.h"
#include "pkg/file/copy.h"
#include "pkg/file/file.h"
#include "pkg/paths/paths.h"

namespace vt::admin {

Result<void> backupSubDir(const std::string& dir) {
    std::string bak = dir + ".bak";
    // Removed through the directory that holds it, reached without following a link; the copy
    // goes by the path, which must still be reached that way.
    if (file::lstatPath(bak)) TRY_WRAP(file::removeAllFixed(bak), "failed to remove old backup %s: %w", bak);
    // Needed also when there was no old backup, since then nothing has checked the parent
    // directory yet.
    if (auto r = file::checkFixedDir(path::dir(bak)); !r) return errorf("failed to link %s to %s: %w", dir, bak, r.error());
    if (auto r = file::linkOrCopyDir(dir, bak, file::LinkMode::HardLink); !r) {
        // A partial copy must not pass for a backup. Failing to remove it is only logged, so the
        // caller still gets the copy's own error.
        if (auto rm = file::removeAllFixed(bak); !rm) logger().warningf("failed to remove incomplete backup %s: %v", bak, rm.error());
        return errorf("failed to link %s to %s: %w", dir, bak, r.error());
    }
    return {};
}

Result<void> triggerMergeModification() {
    std::string bootedID =
        TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
    logger().debugf("Booted data deploy ID: %s", bootedID);
    std::string mark = getMergeModificationFlagFilePath(bootedID);
    logger().debugf("Merge modification flag path: %s", mark);
    if (TRY_WRAP(file::fileExists(mark), "failed to check merge modification flag: %w")) return {};

    deployDetail detail = TRY_WRAP(getBootedDeployDetail(RefsOnly::No), "failed to get booted deploy detail: %w");
    // Decided before the cleaning below, so without a lower layer the overlay data stays
    // untouched.
    if (detail.Lower == "none") {
        logger().debugf("No lower layer, skip trigger merge modification");
        return {};
    }
    if (detail.LowerDirs.empty()) return errorf("no lower dirs");

    const std::string overlayData(paths::kOverlayDataDir);
    cleanLegacyTempUpperDirs(overlayData, DryRun::No);
    cleanTrashDirs(overlayData, DryRun::No);

    // Only the first lower directory counts, and its last name picks the etc sibling: /x/usr gives
    // /x/etc, /x/usr-upper gives /x/etc-upper. Any other name ends the call before the first
    // backup.
    std::string usr = detail.LowerDirs.front();
    std::string name = path::base(usr), etc;
    if (name == "usr") {
        etc = path::join(path::dir(usr), "etc");
    } else if (name == "usr-upper") {
        etc = path::join(path::dir(usr), "etc-upper");
    } else {
        return errorf("unexpected usr lower subdir name: %s", name);
    }
    TRY_WRAP(backupSubDir(usr), "failed to backup usr lower: %w");
    TRY_WRAP(backupSubDir(etc), "failed to backup etc lower: %w");
    // The opt layer is optional: an empty list or an empty first entry skips it.
    if (!detail.OptLowerDirs.empty() && !detail.OptLowerDirs.front().empty())
        TRY_WRAP(backupSubDir(detail.OptLowerDirs.front()), "failed to backup opt lower: %w");

    std::string dir = path::dir(mark);
    TRY_WRAP(file::ensureFixedDir(dir, 0755), "failed to create directory %s: %w", dir);
    TRY_WRAP(createMergeModificationFlag(bootedID), "failed to touch merge modification flag: %w");
    return {};
}

}  // namespace vt::admin
