// The administration operations behind one interface: OSTreeManager does the work, each call
// reading and writing the installation afresh, and Manager is the facade that callers hold.
// The admin command tree keeps one facade for the whole process; the snapshot operations make
// one for each call. Any number of them act on the same installation alike.
//
//   admin::Manager m = admin::NewManager();
//   std::vector<DeployInfo> list = TRY(m.GetStatus("/persistent"));
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/interfaces/interfaces.h"
#include "pkg/base/error.h"

namespace vt::admin {

// Keeps no state: every operation reads the installation's files and repositories afresh.
class OSTreeManager : public interfaces::AbstractAdminManager {
public:
    Result<void> AutoRefreshIfNeeded() override;
    Result<interfaces::OSVersionState> BackupOS(const std::string& ref, interfaces::BackupExtraFiles extraFiles,
                                                interfaces::ExcludeOpt excludeOpt) override;
    Result<interfaces::OSVersionState> BackupOsToFile(interfaces::UnusedFlag unused, const std::string& sysOutDir,
                                                      const std::string& dataOutDir,
                                                      const std::string& incrementOutDir) override;
    Result<interfaces::CanRollbackResult> CanRollback() override;
    Result<std::string> DeployOS(const interfaces::OSVersionState& state, interfaces::DeployType type) override;
    Result<std::string> DeployOSForSnapshotRollback(const interfaces::OSVersionState& state,
                                                    interfaces::DeployType type,
                                                    interfaces::OptLayers optLayers) override;
    Result<void> FileOperation(const std::vector<std::string>& words) override;
    Result<void> Finalize() override;
    Result<void> GCDeployCascade() override;
    // The listed deployments whose checkout exists under the root, numbered from 0 in list
    // order, with an unlisted booted deployment as a hidden record behind the first one; an
    // empty list for a missing or empty status list.
    Result<std::vector<interfaces::DeployInfo>> GetStatus(const std::string& persistentRoot) override;
    Result<void> Refresh(interfaces::FullMerge fullMerge) override;
    Result<void> Rollback() override;
    Result<void> RollbackToDeploy(const std::string& deploy) override;
    Result<void> TriggerMergeModification() override;
    Result<void> UndeployOS(const std::string& deploy) override;
};

// Forwards every operation unchanged to extIfc: no logging, no wrapping, no locking.
class Manager : public interfaces::AbstractAdminManager {
public:
    explicit Manager(std::shared_ptr<interfaces::AbstractAdminManager> ifc) : extIfc(std::move(ifc)) {}

    Result<void> AutoRefreshIfNeeded() override { return extIfc->AutoRefreshIfNeeded(); }
    Result<interfaces::OSVersionState> BackupOS(const std::string& ref, interfaces::BackupExtraFiles extraFiles,
                                                interfaces::ExcludeOpt excludeOpt) override {
        return extIfc->BackupOS(ref, extraFiles, excludeOpt);
    }
    Result<interfaces::OSVersionState> BackupOsToFile(interfaces::UnusedFlag unused, const std::string& sysOutDir,
                                                      const std::string& dataOutDir,
                                                      const std::string& incrementOutDir) override {
        return extIfc->BackupOsToFile(unused, sysOutDir, dataOutDir, incrementOutDir);
    }
    Result<interfaces::CanRollbackResult> CanRollback() override { return extIfc->CanRollback(); }
    Result<std::string> DeployOS(const interfaces::OSVersionState& state, interfaces::DeployType type) override {
        return extIfc->DeployOS(state, type);
    }
    Result<std::string> DeployOSForSnapshotRollback(const interfaces::OSVersionState& state,
                                                    interfaces::DeployType type,
                                                    interfaces::OptLayers optLayers) override {
        return extIfc->DeployOSForSnapshotRollback(state, type, optLayers);
    }
    Result<void> FileOperation(const std::vector<std::string>& words) override { return extIfc->FileOperation(words); }
    Result<void> Finalize() override { return extIfc->Finalize(); }
    Result<void> GCDeployCascade() override { return extIfc->GCDeployCascade(); }
    Result<std::vector<interfaces::DeployInfo>> GetStatus(const std::string& persistentRoot) override {
        return extIfc->GetStatus(persistentRoot);
    }
    Result<void> Refresh(interfaces::FullMerge fullMerge) override { return extIfc->Refresh(fullMerge); }
    Result<void> Rollback() override { return extIfc->Rollback(); }
    Result<void> RollbackToDeploy(const std::string& deploy) override { return extIfc->RollbackToDeploy(deploy); }
    Result<void> TriggerMergeModification() override { return extIfc->TriggerMergeModification(); }
    Result<void> UndeployOS(const std::string& deploy) override { return extIfc->UndeployOS(deploy); }

private:
    std::shared_ptr<interfaces::AbstractAdminManager> extIfc;
};

// A facade over a new OSTreeManager.
Manager NewManager();

}  // namespace vt::admin
