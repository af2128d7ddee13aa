// `vantrel admin deploy`: the running system backed up and deployed as a new boot entry (plain:
// in front; --backup: the pre-upgrade copy at the second place), or, by its flags, the refresh
// of the modification layers, the automatic refresh and the post-upgrade finalize. The plain
// and the pre-upgrade deploy write progress lines to the caller's --status-fd descriptor.
//
//   addDeployCommand(admin);
#pragma once

#include <string>

#include "internal/interfaces/interfaces.h"
#include "pkg/base/error.h"
#include "pkg/cli/cli.h"

namespace vt::admin {

// Adds "deploy" with its flags under the admin command.
void addDeployCommand(cli::Command& admin);

// The masked timer and its stand-in-visible effect: "systemctl mask --runtime" of this unit.
inline constexpr std::string_view kCleanupTimerUnit = "orvane-immutable-cleanup.timer";
inline constexpr std::string_view kSystemctlProgram = "/usr/bin/systemctl";
// Made by the first pre-upgrade backup of a boot.
inline constexpr std::string_view kBackupFlagFile = "/run/vantrel/backup-flag";

// Backs the running system up and deploys it with the type (push front or insert second),
// then collects unused deployments.
Result<void> backupAndDeployOS(interfaces::DeployType type);
// The pre-upgrade backup: once per boot a copy at the second place that GRUB boots by default;
// later calls of the same boot only point the next boot at it. Both mark the running
// deployment (and a first entry that replaces it) as failed until the upgrade is finalized.
Result<void> handleDeployBackup();
// Masks the cleanup timer for the running boot; a failure is only a warning.
void tmpDisableCleanupTimer();
// Failures are only warnings.
void createUpgradeFailedMarksForBootedAndReplacement(const std::string& bootedID);

}  // namespace vt::admin
