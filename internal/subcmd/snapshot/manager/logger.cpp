#include "internal/subcmd/snapshot/manager/logger.h"

namespace vt::snapshot {

namespace {
// Made at process start, shared with every other user of the name.
log::Logger& componentLogger = log::sharedLogger("vantrel/snapshot");
}  // namespace

log::Logger& logger() { return componentLogger; }

}  // namespace vt::snapshot
