// Undeploy: takes one deployment out of the boot menu. The status list is rewritten without
// it (and without an expired entry), pinned by refs of a fresh major number and committed with
// the regenerated menu; the garbage collection then removes what nothing references.
//
//   TRY(undeploy("1"));   // or a data deploy ID
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace vt::admin {

// The work of UndeployOS, without the shutdown inhibitor. Prints
// "Undeploy index %d successfully.\n" on success.
Result<void> undeploy(const std::string& deployRef);

}  // namespace vt::admin
