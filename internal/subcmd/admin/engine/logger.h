// The logger of the administration component, shared by its libraries.
#pragma once

#include "pkg/log/log.h"

namespace vt::admin {

log::Logger& logger();

}  // namespace vt::admin
