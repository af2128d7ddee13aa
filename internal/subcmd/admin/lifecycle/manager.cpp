/*
 * Connects the manager interface to the free functions that do the admin work, mostly by passing
 * arguments and results straight through. Some methods add an error prefix, and finalize, rollback
 * and undeploy also hold off shutdown while they run. The methods here keep no state between
 * calls, so what one call leaves for the next lies in the installation itself.
 */
#include "internal/subcmd/admin/lifecycle/manager.h"

#include "internal/subcmd/admin/backup/backup.h"
#include "internal/subcmd/admin/deploy/orchestration.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/status.h"
#include "internal/subcmd/admin/gc/cascade.h"
#include "internal/subcmd/admin/layers/auto_refresh.h"
#include "internal/subcmd/admin/layers/refresh.h"
#include "internal/subcmd/admin/lifecycle/file_ops.h"
#include "internal/subcmd/admin/lifecycle/finalize.h"
#include "internal/subcmd/admin/lifecycle/merge_trigger.h"
#include "internal/subcmd/admin/lifecycle/rollback.h"
#include "internal/subcmd/admin/lifecycle/undeploy.h"
#include "internal/systemd/systemd.h"
#include "pkg/base/guard.h"

namespace vt::admin {

namespace {

// Runs fn while the login manager holds off shutdown for `why`; without an inhibitor (a
// warning) fn runs all the same.
template <class F>
auto withShutdownInhibited(const std::string& why, F&& fn) {
    auto inh = systemd::InhibitShutdown(why);
    if (!inh) logger().warningf("failed to inhibit shutdown: %v", inh.error());
    // Runs after fn has produced its result, on errors as well. It is declared after the inhibitor
    // and therefore destroyed first, so the inhibitor still exists when it is released. A failed
    // release is logged and does not change fn's result.
    ScopeGuard release([&] {
        if (inh && inh->active())
            if (auto r = inh->Release(); !r) logger().warningf("failed to release inhibit shutdown: %v", r.error());
    });
    return fn();
}

}  // namespace

Manager NewManager() { return Manager(std::make_shared<OSTreeManager>()); }

// The qualification is needed: inside the member an unqualified AutoRefreshIfNeeded would find the
// method itself and recurse without end. The same holds for the other calls written with admin::.
Result<void> OSTreeManager::AutoRefreshIfNeeded() { return admin::AutoRefreshIfNeeded(); }

Result<interfaces::OSVersionState> OSTreeManager::BackupOS(const std::string& ref,
                                                           interfaces::BackupExtraFiles extraFiles,
                                                           interfaces::ExcludeOpt excludeOpt) {
    return admin::BackupOS(ref, extraFiles, excludeOpt);
}

// The flag has no effect.
Result<interfaces::OSVersionState> OSTreeManager::BackupOsToFile(interfaces::UnusedFlag, const std::string& sysOutDir,
                                                                 const std::string& dataOutDir,
                                                                 const std::string& incrementOutDir) {
    return admin::BackupOsToFile(sysOutDir, dataOutDir, incrementOutDir);
}

Result<interfaces::CanRollbackResult> OSTreeManager::CanRollback() { return canRollback(); }

Result<std::string> OSTreeManager::DeployOS(const interfaces::OSVersionState& state, interfaces::DeployType type) {
    return admin::DeployOS(state, type);
}

// The deploy holds off shutdown itself.
Result<std::string> OSTreeManager::DeployOSForSnapshotRollback(const interfaces::OSVersionState& state,
                                                               interfaces::DeployType type,
                                                               interfaces::OptLayers optLayers) {
    return admin::DeployOSForSnapshotRollback(state, type, optLayers);
}

Result<void> OSTreeManager::FileOperation(const std::vector<std::string>& words) {
    TRY_WRAP(processFileOperations(words), "failed to process file operations: %w");
    return ok();
}

Result<void> OSTreeManager::Finalize() {
    // The error prefix is added inside the lambda, so the inhibitor is held until the final
    // result, prefix included, exists.
    return withShutdownInhibited("Finalize upgrade system process", []() -> Result<void> {
        TRY_WRAP(finalize(), "failed to finalize: %w");
        return {};
    });
}

// Runs the collection for real, not as a dry run.
Result<void> OSTreeManager::GCDeployCascade() { return gcDeployCascade(DryRun::No); }

Result<std::vector<interfaces::DeployInfo>> OSTreeManager::GetStatus(const std::string& persistentRoot) {
    // Asks for a booted deployment that the list does not name to be included, so the result can
    // hold more entries than the status list.
    AdminStatus st =
        TRY_WRAP(getAdminStatus(persistentRoot, AddHiddenBooted::Yes), "failed to get admin status: %w");
    // Without the move the vector would be copied, because a member of a local is not moved from
    // implicitly on return.
    return std::move(st.deploys);
}

Result<void> OSTreeManager::Refresh(interfaces::FullMerge fullMerge) { return admin::Refresh(fullMerge); }

Result<void> OSTreeManager::Rollback() { return withShutdownInhibited("Rollback system", [] { return rollback(); }); }

Result<void> OSTreeManager::RollbackToDeploy(const std::string& deploy) {
    // Capturing by reference is fine here, as the lambda runs before this method returns.
    return withShutdownInhibited("Rollback system", [&] { return rollbackToDeploy(deploy); });
}

Result<void> OSTreeManager::TriggerMergeModification() { return triggerMergeModification(); }

Result<void> OSTreeManager::UndeployOS(const std::string& deploy) {
    auto inhibitor = systemd::InhibitShutdown("Undeploy system");
    if (!inhibitor) logger().warningf("failed to inhibit shutdown: %v", inhibitor.error());
    // The guard covers the early return taken when undeploy fails, so the inhibitor is released on
    // that path too.
    ScopeGuard release([&] {
        if (inhibitor)
            if (auto r = inhibitor->Release(); !r) logger().warningf("failed to release inhibit shutdown: %v", r.error());
    });
    TRY_WRAP(undeploy(deploy), "failed to undeploy: %w");
    return ok();
}

}  // namespace vt::admin
