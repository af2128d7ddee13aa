#include "internal/subcmd/admin/deploy/merge_mods.h"

namespace vt::admin {

// Bodies follow; until then every operation says so.
#pragma GCC diagnostic ignored "-Wunused-parameter"

Result<interfaces::OSVersionState> mergeModifyDirs(const std::string& dataCommit, const std::string& sysCommit,
                                                   const std::string& sysDeployDir, const std::string& branch,
                                                   const deploycfg::ModifyDirMap& modifyDirs, overlay::MergeMode mode,
                                                   const std::vector<std::string>& skip,
                                                   const std::vector<std::string>& prune) {
    return errorf("not built yet");
}

}  // namespace vt::admin
