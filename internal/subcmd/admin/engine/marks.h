// Facts a data deployment carries about itself as empty files in its own directory
// (/persistent/ostree/data/<ID>/): the presence of the file is the fact. A failed test reads
// as not marked; callers treat a failed create or remove as a warning of their own.
//
//   if (isDeployUpgradeFailed(id)) ...
//   if (auto r = setPendingCleanFlag(id); !r) logger().warningf("...: %v", r.error());
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace vt::admin {

std::string getRollbackBackupMarkFilePath(const std::string& dataDeployID);
std::string getUpgradeFailedMarkFilePath(const std::string& dataDeployID);
std::string getMergeModificationFlagFilePath(const std::string& dataDeployID);
std::string getPendingCleanFlagPath(const std::string& dataDeployID);

bool isDeployRollbackBackup(const std::string& dataDeployID);
bool rollbackBackupMarkFileExists(const std::string& path);
Result<void> createRollbackBackupMarkFile(const std::string& dataDeployID);
Result<void> createRollbackBackupMarkFileAtPath(const std::string& path);

bool isDeployUpgradeFailed(const std::string& dataDeployID);
Result<void> createUpgradeFailedMarkFile(const std::string& dataDeployID);

bool isTriggeredMergeModification(const std::string& dataDeployID);
// Writes the merge-modification mark (the trigger's own step).
Result<void> createMergeModificationFlag(const std::string& dataDeployID);

bool needPendingClean(const std::string& dataDeployID);
Result<void> setPendingCleanFlag(const std::string& dataDeployID);
// A mark that is already gone is success.
Result<void> removePendingCleanFlag(const std::string& dataDeployID);

}  // namespace vt::admin
