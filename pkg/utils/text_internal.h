// Small text and file helpers shared by the sources of this folder and of the components split
// from it (pkg/deployid, pkg/booted, pkg/kernel), which log as "vantrel/utils" too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/strings.h"
#include "pkg/log/log.h"

namespace vt::utils::internal {

// The component's logger, "vantrel/utils".
log::Logger& logger();

using strings::fields;
using strings::isSpace;
using strings::split;
using strings::trimSpace;

}  // namespace vt::utils::internal
