#include "internal/subcmd/admin/backup/increment.h"

namespace vt::admin {

const std::vector<std::string>& snapshotSysOverlayDirs() {
    static const std::vector<std::string> dirs = {"etc", "usr"};
    return dirs;
}

Result<bootedEnvInfo> getBootedEnvInfo() { return errorf("the operation getBootedEnvInfo is not built yet"); }

Result<void> prepareIncrementalLayer(const std::string&, const bootedEnvInfo&, const deploycfg::OptRefsResolution&) {
    return errorf("the operation prepareIncrementalLayer is not built yet");
}

Result<std::string> incrementalBackupAux(const std::string&, const std::string&, LinkSpeedup) {
    return errorf("the operation incrementalBackupAux is not built yet");
}

Result<std::string> incrementalBackup(const std::string&, const bootedEnvInfo&, const deploycfg::OptRefsResolution&) {
    return errorf("the operation incrementalBackup is not built yet");
}

}  // namespace vt::admin
