// The modified-directories report of the status command's debug view "modified": where the
// modification layers of each deployment live and how much room they take, every directory of
// the overlay data directory grouped by the deployments that use it, and the directories that
// nothing uses or that are not recognised. Read-only.
//
//   TRY(showModifiedDirsInfo());
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/deploycfg/deploycfg.h"
#include "internal/interfaces/interfaces.h"
#include "internal/subcmd/admin/gc/detail.h"
#include "pkg/base/error.h"

namespace vt::admin {

using ModifyDirTable = std::optional<deploycfg::ModifyDirMap>;

struct ModifiedDirTables {
    ModifyDirTable upper;
    ModifyDirTable lower;
};

enum class LiveRefs { No, Yes };

Result<void> showModifiedDirsInfo();
void showDeployModifiedDirs(const deployDetail& detail, const std::string& label, LiveRefs live);
Result<ModifiedDirTables> getOptAwareModifiedDirs(const std::string& deployID, const deploycfg::Config& refs);
ModifiedDirTables getDeployModifiedDirs(const std::string& deployID, const std::string& upper,
                                        const std::string& lower);
void printModifiedDirMap(const ModifyDirTable& table);
void printOverlayDirLine(const std::string& path, size_t users);
std::string getDirSize(const std::string& path);
Result<void> showModifiedDirsByGroup(const std::vector<interfaces::DeployInfo>& list, const std::string& expiredID);

}  // namespace vt::admin
