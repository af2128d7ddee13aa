// Closing an upgrade cycle once its result is accepted: GRUB boots the first entry by default
// again, the status list forgets its expired entry, the upgrade-failed marks of the booted and
// the default deployment go, the merge cache of this boot is dropped, and the booted
// deployment is marked so that the next automatic refresh collects the garbage.
//
//   TRY_WRAP(finalize(), "failed to finalize: %w");
#pragma once

#include "pkg/base/error.h"

namespace vt::admin {

// The steps without the shutdown inhibitor.
Result<void> finalize();

}  // namespace vt::admin
