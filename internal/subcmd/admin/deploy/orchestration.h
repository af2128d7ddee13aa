// The deploy of a commit set as a new boot entry: the trees of checkout.h, the kernels in
// /boot, the pending status list, the deployment refs, the configuration and the boot menu, in
// one fixed order. Until the menu and the list are committed, every failure takes back what
// the deploy changed, and a crash leaves what the next changing command's stale clean-up
// (installDeployStaleCleanupHook) takes back.
//
//   std::string id = TRY(DeployOS(state, interfaces::DeployPushFront));   // "Deploy successfully."
//   std::string id = TRY(deploy(DeployPlacement::refresh(bootedID), factory, ForceKernelSync::No, state));
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/interfaces/interfaces.h"
#include "internal/subcmd/admin/deploy/checkout.h"
#include "internal/subcmd/admin/deploy/opt_factories.h"
#include "internal/subcmd/admin/engine/commit.h"
#include "internal/subcmd/admin/engine/status.h"
#include "pkg/base/error.h"

namespace vt::admin {

enum class ForceKernelSync { No, Yes };

// admin deploy (type 1) and admin deploy --backup (type 3).
Result<std::string> DeployOS(const interfaces::OSVersionState& state, interfaces::DeployType type);
// The snapshot rollbacks (types 2 and 5): kernels always synchronised, the new deployment
// marked for pending clean-up.
Result<std::string> DeployOSForSnapshotRollback(const interfaces::OSVersionState& state, interfaces::DeployType type,
                                                interfaces::OptLayers optLayers);

// deploy under the shutdown inhibitor "Deploy system"; errors as "failed to deploy: %w".
Result<std::string> deployWithCfgFactory(interfaces::DeployType type, const CfgFactory& factory, ForceKernelSync force,
                                         const interfaces::OSVersionState& state);
// The new data deploy ID.
Result<std::string> deploy(interfaces::DeployType type, const CfgFactory& factory, ForceKernelSync force,
                           const interfaces::OSVersionState& state);
Result<std::string> deploy(const DeployPlacement& placement, const CfgFactory& factory, ForceKernelSync force,
                           const interfaces::OSVersionState& state);

// Writes the ostree-parent file of the new checkout and the pending status list.
Result<StatusCommit> updateDeployStatusFile(const std::string& newID, const DeployPlacement& placement,
                                            const CheckoutResult& checkout);

// Type 1 only: records the system version of the current first deployment in its
// configuration before the new one is pushed in front of it.
Result<void> updateMainlineSystemVersion(interfaces::DeployType type);
Result<void> writeDeployConfigSystemVersion(const std::string& dataDeployID, const std::string& configPath,
                                            const std::string& version);

// Sets /boot's kernels to those of the live list's first deployment: from
// /boot/immutable/<ID>, overwriting and pruning.
Result<void> syncBootBackToLiveDefault();

// The journal of the GRUB defaults file that a deploy at the second place rewrote: the new
// data deploy ID, then "absent" or "present <octal mode>" and the previous content.
struct GrubDefaultsJournal {
    std::string newID;
    std::optional<std::string> previous;
    mode_t mode = 0644;
};
std::string formatGrubDefaultsJournal(const std::string& newID, const std::optional<std::string>& previous, mode_t mode);
Result<GrubDefaultsJournal> parseGrubDefaultsJournal(std::string_view text);
// Puts the previous content back (removes the file when there was none).
Result<void> restoreGrubDefaults(const std::optional<std::string>& previous, mode_t mode);

// Installs the stale clean-up of changing commands with the engine's menu repair and the
// deploy's own leftovers: kernels synchronised into /boot by a deploy that never committed,
// hidden temporary kernel files, the kernel commits' staging directories and
// /var/tmp/immutable. The administration commands call it once at start.
void installDeployStaleCleanupHook();

}  // namespace vt::admin
