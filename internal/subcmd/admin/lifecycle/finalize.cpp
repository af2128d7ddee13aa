/*
 * The steps fall into two parts. Up to the lookup of the booted ID every failure is returned at
 * once, so a list or menu that cannot be written leaves the marks, the merge cache and the
 * pending-clean flag alone. What follows only logs its failures and the call still succeeds,
 * because the list and the menu are committed by then.
 */
#include "internal/subcmd/admin/lifecycle/finalize.h"

#include "internal/subcmd/admin/engine/commit.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/marks.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "internal/subcmd/admin/gc/stale_refs.h"
#include "pkg/booted/booted.h"
#include "pkg/deployid/deployid.h"
#include "pkg/file/file.h"

namespace vt::admin {

Result<void> finalize() {
    const std::string grubDefaults(kGrubDefaultSecondFile);
    TRY_WRAP(file::removeFile(grubDefaults), "failed to remove file %s: %w", grubDefaults);

    deployid::StatusList list =
        TRY_WRAP(deployid::ReadStatusList(std::string(kStatusListFile)), "failed to get admin status: %w");
    // The visible IDs exactly as listed (also those without a checkout); only the expired line goes.
    StatusCommit tx = TRY_WRAP(StatusCommit::withList(list.deployIDs, ""), "failed to write admin status: %w");
    TRY_WRAP(tx.commitMenu(), "failed to update grub: %w");

    std::string bootedID =
        TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
    logger().debugf("Booted data deploy ID: %s", bootedID);

    std::vector<std::string> clear{bootedID};
    // With the list "b, a" and a booted, the marks of both go; with a in front, its mark is
    // handled once. The empty test comes first because an empty list has no front.
    if (!list.deployIDs.empty() && list.deployIDs.front() != bootedID) clear.push_back(list.deployIDs.front());
    for (const auto& id : clear) {
        std::string mark = getUpgradeFailedMarkFilePath(id);
        auto st = file::lstatPath(mark);
        if (!st) {
            // A mark that does not exist is no failure and passes silently; another error is
            // logged and the next ID still gets its turn.
            if (!isErrno(st.error(), ENOENT)) logger().warningf("Failed to remove upgrade failed mark file %s: %v", mark, st.error());
            continue;
        }
        if (auto r = file::removeFixedFile(mark); !r) {
            logger().warningf("Failed to remove upgrade failed mark file %s: %v", mark, r.error());
        } else {
            logger().debugf("Removed upgrade failed mark file: %s", mark);
        }
    }

    deleteMergeCacheRefs();
    if (auto r = setPendingCleanFlag(bootedID); !r) {
        logger().warningf("Failed to set pending clean flag for current deployment: %v", r.error());
    } else {
        logger().debugf("Set pending clean flag for deployment: %s", bootedID);
    }
    removeMergeCacheFile();
    return {};
}

}  // namespace vt::admin
