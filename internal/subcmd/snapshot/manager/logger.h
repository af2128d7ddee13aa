// The logger of the snapshot component, shared by its libraries and commands.
#pragma once

#include "pkg/log/log.h"

namespace vt::snapshot {

log::Logger& logger();

}  // namespace vt::snapshot
