#include "internal/subcmd/admin/engine/logger.h"

namespace vt::admin {

namespace {
// Made at process start, shared with every other user of the name.
log::Logger& componentLogger = log::sharedLogger("vantrel/admin");
}  // namespace

log::Logger& logger() { return componentLogger; }

}  // namespace vt::admin
