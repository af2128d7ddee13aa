/*
 * Runs the shared end of a list rewrite in an order that keeps the old refs until the new list is
 * live.
 */
#include "internal/subcmd/admin/lifecycle/list_commit.h"

#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "internal/subcmd/admin/engine/refs.h"

namespace vt::admin {

Result<void> pinAndCommit(StatusCommit& tx) {
    int major =
        TRY_WRAP(nextDeployRefMajor(std::string(kDataRepo)), "failed to get next data deploy ref major number: %w");
    logger().debugf("Next major number: %d", major);
    TRY_WRAP(tx.createRefs(major), "failed to create deploy refs: %w");
    if (auto r = tx.commitMenu(); !r) {
        // A failed repair is logged, and the caller still receives the original commit error.
        if (tx.menuNeedsRepair()) {
            if (auto rr = tx.repairMenu(); !rr)
                logger().warningf("failed to regenerate the boot menu from %s: %v", kStatusListFile, rr.error());
        }
        return errorf("failed to update grub: %w", r.error());
    }
    // Reached after a successful commit, since the older refs still pin the previous list until
    // then.
    tx.cleanOtherMajors();
    return ok();
}

}  // namespace vt::admin
