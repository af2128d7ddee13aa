// The component's one named logger, "vantrel/upgrade".
#pragma once

#include "pkg/log/log.h"

namespace vt::upgrade {

vt::log::Logger& logger();

}  // namespace vt::upgrade
