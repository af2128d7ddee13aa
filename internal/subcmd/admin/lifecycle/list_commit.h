// The last steps of a status-list rewrite that the lifecycle operations share: the refs of a
// fresh major number, the menu generated from the pending list, which then becomes the live
// list, and the older generations of refs dropped.
//
//   StatusCommit tx = TRY_WRAP(StatusCommit::withList(ids, ""), "failed to write admin status: %w");
//   TRY(pinAndCommit(tx));
#pragma once

#include "internal/subcmd/admin/engine/commit.h"
#include "pkg/base/error.h"

namespace vt::admin {

// Takes the next major of the data repository ("failed to get next data deploy ref major
// number: %w"), creates the pending list's refs ("failed to create deploy refs: %w") and
// commits the menu ("failed to update grub: %w"); then cleans the other majors. When the menu
// was replaced but the list did not move, the menu is generated from the live list again, so
// that it never names a list that is not in place.
Result<void> pinAndCommit(StatusCommit& tx);

}  // namespace vt::admin
