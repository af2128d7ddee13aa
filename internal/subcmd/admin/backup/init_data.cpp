#include "internal/subcmd/admin/backup/init_data.h"

namespace vt::admin {

Result<interfaces::OSVersionState> initDataLayer(const std::string&, const std::string&, const std::string&,
                                                 const std::string&) {
    return errorf("the operation initDataLayer is not built yet");
}

Result<void> backupBoot(const std::string&) { return errorf("the operation backupBoot is not built yet"); }

}  // namespace vt::admin
