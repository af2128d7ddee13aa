#include "pkg/utils/text_internal.h"

namespace vt::utils::internal {

log::Logger& logger() {
    static log::Logger& l = log::newLogger("vantrel/utils");
    return l;
}

}  // namespace vt::utils::internal
