#include "internal/subcmd/admin/lifecycle/undeploy.h"

namespace vt::admin {

Result<void> undeploy(const std::string&) { return errorf("undeploy is not built yet"); }

}  // namespace vt::admin
