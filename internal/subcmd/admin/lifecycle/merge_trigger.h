// The merge-modification trigger, run after a package-manager run changed the package
// database: once per booted deployment, hard-linked backups of the lower modification layers
// (usr, its etc sibling and the opt lower layer) beside them, and the deployment's mark
// "merge_modification_flag". A deployment without a lower layer gets no mark.
//
//   if (auto r = triggerMergeModification(); !r) logger().warningf("Failed to trigger merge modification: %v", r.error());
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace vt::admin {

Result<void> triggerMergeModification();
// Replaces <dir>.bak by a copy of dir whose files are hard links to dir's.
Result<void> backupSubDir(const std::string& dir);

}  // namespace vt::admin
