#include "pkg/utils/text_internal.h"

namespace vt::utils::internal {

namespace {
// Made at process start, shared with every other user of the name.
log::Logger& componentLogger = log::sharedLogger("vantrel/utils");
}  // namespace

log::Logger& logger() { return componentLogger; }

}  // namespace vt::utils::internal
