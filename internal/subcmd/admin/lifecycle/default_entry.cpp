#include "internal/subcmd/admin/lifecycle/default_entry.h"

namespace vt::admin {

ReorderedList reorderDeployIDList(const std::vector<std::string>& ids, int64_t, RemovePrevious,
                                  const std::string& expiredID) {
    return ReorderedList{ids, expiredID, ""};
}

Result<void> setDefaultOSWithIdx(const std::vector<interfaces::DeployInfo>&, int64_t, RemovePrevious,
                                 const std::string&) {
    return errorf("setDefaultOSWithIdx is not built yet");
}

Result<void> setDefaultOS(const std::string&, RemovePrevious) { return errorf("setDefaultOS is not built yet"); }

Result<std::string> getDefaultDeployID() { return errorf("getDefaultDeployID is not built yet"); }

}  // namespace vt::admin
