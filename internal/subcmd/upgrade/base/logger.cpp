#include "internal/subcmd/upgrade/base/logger.h"

namespace vt::upgrade {

namespace {
// Created at start-up with the other components' loggers, so that the root hook sets its level.
vt::log::Logger& gLogger = vt::log::newLogger("vantrel/upgrade");
}  // namespace

vt::log::Logger& logger() { return gLogger; }

}  // namespace vt::upgrade
