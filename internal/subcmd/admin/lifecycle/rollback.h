// Completing a rollback and promoting a listed deployment to the default boot entry.
// canRollback tells whether the running system can complete a rollback now: it runs another
// deployment than the default from a rollback boot (the full rollback makes it the default), or
// it runs the default and a requested rollback to it awaits its first boot (the simplified
// rollback only runs the hooks and clears the request). rollbackToDeploy promotes any listed
// deployment; when it is not the running one, the next boot goes to it once and completes it.
//
//   CanRollbackResult r = TRY(canRollback());
//   if (r.CanRollback) TRY(rollback());
//   TRY(rollbackToDeploy("1"));
//
// The kernels of the deployment that becomes the default are copied into /boot before the
// status list changes; until it has, a marker asks the next changing command's stale clean-up
// to put the live default's kernels back, and a failure puts them back at once.
#pragma once

#include <string>
#include <string_view>

#include "internal/interfaces/interfaces.h"
#include "pkg/base/error.h"

namespace vt::admin {

// Programs run, in name order, when a rollback is completed.
inline constexpr std::string_view kRollbackHookDir = "/var/lib/orvane-rollback-hooks";
// In /persistent/overlay/data/<ID>/: a rollback to the deployment awaits its first boot; and
// the confirmation of a rollback that made it the default.
inline constexpr std::string_view kSnapshotRollbackFlag = "snapshot_rollback_flag";
inline constexpr std::string_view kConfirmRollbackFlag = "var_upper_confirm_rollback_flag";
// Where the extra /var files of the default deployment are copied from.
inline constexpr std::string_view kPersistentVarPrimary = "/persistent";
inline constexpr std::string_view kPersistentVarFallback = "/persistent/ostree/deploy/orvane";

Result<interfaces::CanRollbackResult> canRollback();
// Completes what canRollback allows ("cannot rollback" otherwise), without the inhibitor.
Result<void> rollback();
// The booted default's pending rollback: hooks, the request removed, GRUB's default reset.
// Every step only warns.
void rollbackSimplified(const std::string& bootedID);
// Makes the listed deployment given by data deploy ID or index the default, without the
// inhibitor.
Result<void> rollbackToDeploy(const std::string& target);

// Copies the configured extra /var files into /persistent/overlay/data/<ID>/var-upper; warns.
void backupExtraFilesForDefault(const std::string& dataDeployID);
// primary when primary/var is a directory and fallback/var is not, else fallback.
std::string persistentVarBackupRoot(const std::string& primary, const std::string& fallback);
// Runs the rollback hooks; failures are logged (and reported on standard output per hook).
void runRollbackHook();
// A missing file is success.
Result<void> removeGrubImmutableCfg();
Result<void> touchConfirmRollbackFlag(const std::string& dataDeployID);
// Records the deployment's commit and ID for the history entry.
Result<void> setLogInfoForDeploy(const std::string& dataDeployID);

}  // namespace vt::admin
