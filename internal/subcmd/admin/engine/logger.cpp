#include "internal/subcmd/admin/engine/logger.h"

namespace vt::admin {

log::Logger& logger() {
    static log::Logger& l = log::newLogger("vantrel/admin");
    return l;
}

}  // namespace vt::admin
