#include "internal/subcmd/admin/lifecycle/manager.h"

#include "internal/subcmd/admin/engine/status.h"
#include "internal/subcmd/admin/gc/cascade.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/lifecycle/undeploy.h"
#include "internal/systemd/systemd.h"
#include "pkg/base/guard.h"

namespace vt::admin {

namespace {

// The operations whose work this build does not carry yet.
Unexpected notBuilt(std::string_view operation) { return errorf("the operation %s is not built yet", operation); }

}  // namespace

Manager NewManager() { return Manager(std::make_shared<OSTreeManager>()); }

Result<void> OSTreeManager::AutoRefreshIfNeeded() { return notBuilt("AutoRefreshIfNeeded"); }

Result<interfaces::OSVersionState> OSTreeManager::BackupOS(const std::string&, interfaces::BackupExtraFiles,
                                                           interfaces::ExcludeOpt) {
    return notBuilt("BackupOS");
}

Result<interfaces::OSVersionState> OSTreeManager::BackupOsToFile(interfaces::UnusedFlag, const std::string&,
                                                                 const std::string&, const std::string&) {
    return notBuilt("BackupOsToFile");
}

Result<interfaces::CanRollbackResult> OSTreeManager::CanRollback() { return notBuilt("CanRollback"); }

Result<std::string> OSTreeManager::DeployOS(const interfaces::OSVersionState&, interfaces::DeployType) {
    return notBuilt("DeployOS");
}

Result<std::string> OSTreeManager::DeployOSForSnapshotRollback(const interfaces::OSVersionState&,
                                                               interfaces::DeployType, interfaces::OptLayers) {
    return notBuilt("DeployOSForSnapshotRollback");
}

Result<void> OSTreeManager::FileOperation(const std::vector<std::string>&) { return notBuilt("FileOperation"); }

Result<void> OSTreeManager::Finalize() { return notBuilt("Finalize"); }

Result<void> OSTreeManager::GCDeployCascade() { return gcDeployCascade(DryRun::No); }

Result<std::vector<interfaces::DeployInfo>> OSTreeManager::GetStatus(const std::string& persistentRoot) {
    AdminStatus st =
        TRY_WRAP(getAdminStatus(persistentRoot, AddHiddenBooted::Yes), "failed to get admin status: %w");
    return std::move(st.deploys);
}

Result<void> OSTreeManager::Refresh(interfaces::FullMerge) { return notBuilt("Refresh"); }

Result<void> OSTreeManager::Rollback() { return notBuilt("Rollback"); }

Result<void> OSTreeManager::RollbackToDeploy(const std::string&) { return notBuilt("RollbackToDeploy"); }

Result<void> OSTreeManager::TriggerMergeModification() { return notBuilt("TriggerMergeModification"); }

Result<void> OSTreeManager::UndeployOS(const std::string& deploy) {
    auto inhibitor = systemd::InhibitShutdown("Undeploy system");
    if (!inhibitor) logger().warningf("failed to inhibit shutdown: %v", inhibitor.error());
    ScopeGuard release([&] {
        if (inhibitor)
            if (auto r = inhibitor->Release(); !r) logger().warningf("failed to release inhibit shutdown: %v", r.error());
    });
    TRY_WRAP(undeploy(deploy), "failed to undeploy: %w");
    return ok();
}

}  // namespace vt::admin
