#include "internal/subcmd/admin/layers/refresh.h"

namespace vt::admin {

Result<void> Refresh(interfaces::FullMerge) { return errorf("the operation Refresh is not built yet"); }
Result<std::string> refresh(interfaces::FullMerge) { return errorf("the operation refresh is not built yet"); }
std::vector<std::string> refreshFlagPaths() { return {}; }
std::optional<std::string> findRefreshFlag(const std::vector<std::string>&) { return std::nullopt; }
void removeRefreshFlags(const std::vector<std::string>&) {}
Result<void> undoRefreshDeploy(const std::string&, const std::vector<interfaces::DeployInfo>&, const std::string&,
                               const std::vector<std::string>&) {
    return errorf("the operation undoRefreshDeploy is not built yet");
}
Result<void> createNewUpperDir(const deployConfig&, int64_t) {
    return errorf("the operation createNewUpperDir is not built yet");
}

}  // namespace vt::admin
