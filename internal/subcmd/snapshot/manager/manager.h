// The snapshots themselves: a snapshot is a named, listed backup of the running system, kept
// as the ref "snapshot/<ID>" in both repositories (and "snapshot/<ID>-increment" in the data
// repository for its incremental layer), a data directory <snapDir>/<ID> with the saved extra
// /var files, and its entry in the snapshot list. OSTreeManager creates, lists, shows, renames
// and deletes them and removes whatever no valid entry accounts for; Manager is the facade the
// command tree holds.
//
//   snapshot::Manager m(std::make_shared<snapshot::OSTreeManager>());
//   std::string id = TRY(m.Create("before upgrade", "kernel 6.1"));
//   TRY(m.Delete(id));
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/interfaces/interfaces.h"
#include "pkg/base/error.h"
#include "pkg/paths/paths.h"

namespace vt::snapshot {

inline constexpr std::string_view kSnapDir = paths::kPersistentSnapshotDir;
inline constexpr std::string_view kSysRepo = paths::kSystemRepo;
inline constexpr std::string_view kExtRepo = paths::kDataRepo;
inline constexpr std::string_view kConfigFile = "/persistent/ostree/snapshot/setting.conf";
inline constexpr std::string_view kSysDeployDir = paths::kSysDeployRoot;
inline constexpr std::string_view kExtDeployDir = paths::kPersistentSystemDeployDir;
inline constexpr std::string_view kSnapBranchPrefix = "snapshot";
inline constexpr std::string_view kIncrementSuffix = "-increment";

// What a rollback leaves for the first boot of the new deployment.
inline constexpr std::string_view kRollbackHookTemplateName = "rollbackHook";
inline constexpr std::string_view kRollbackHooksDir = "/var/lib/orvane-rollback-hooks";
// Below the new deployment's overlay directory, so that its /usr shows the script where the
// installer's first-boot clean-up looks.
inline constexpr std::string_view kRollbackHookSubdir = "usr-upper/share/pellium/tools/hooks/first_boot_cleanup";
inline constexpr std::string_view kRollbackHookFile = "96_immutable_rollback.job";
// The temporary refs of a rollback from a file: "<prefix>/sys" in the system repository,
// "<prefix>/data" and "<prefix>/increment" in the data repository.
inline constexpr std::string_view kTmpRollbackRefPrefix = "snapshot/tmp-rollback";
// Temporary directories of an export, one beside each tree's source.
inline constexpr std::string_view kSysSnapshotDir = "/sysroot/ostree/snapshot";
inline constexpr std::string_view kExportTempPattern = "tmp-snapshot-export-*";
// The expected size of an export file relative to its source.
inline constexpr double kExportSizeRatio = 0.65;

// The hook script for a flag file.
std::string rollbackHookScript(const std::string& hooksDir, const std::string& flagPath);

// Makes the admin manager facade that one snapshot operation calls (a new one per call).
using AdminManagerFactory = std::function<std::unique_ptr<interfaces::AbstractAdminManager>()>;
// A facade over a new admin OSTreeManager.
AdminManagerFactory defaultAdminManagerFactory();

class OSTreeManager : public interfaces::AbstractSnapShotManager {
public:
    explicit OSTreeManager(AdminManagerFactory admin = defaultAdminManagerFactory());

    // The fixed places, in this order.
    std::string snapDir{kSnapDir};
    std::string sysRepo{kSysRepo};
    std::string extRepo{kExtRepo};
    std::string configFile{kConfigFile};
    std::string sysDeployDir{kSysDeployDir};
    std::string extDeployDir{kExtDeployDir};
    std::string snapBranchPrefix{kSnapBranchPrefix};

    Result<std::string> Create(const std::string& name, const std::string& desc) override;
    Result<void> CreateToFile(const std::string& path) override;
    Result<void> Delete(const std::string& id) override;
    Result<interfaces::Snapshot2> Get(const std::string& id) override;
    Result<interfaces::Config2> GetAll() override;
    Result<void> Modify(const std::string& id, const std::string& name, const std::string& desc) override;
    Result<void> RollBack(const std::string& id, interfaces::DeleteOthers deleteOthers) override;
    Result<void> RollBackFromFile(const std::string& path) override;

    // "snapshot/<ID>" and "snapshot/<ID>-increment".
    std::string snapshotRef(const std::string& id) const;
    std::string incrementRef(const std::string& id) const;
    // The snapshot's data directory; empty for an ID that is no single path element.
    std::string snapshotDataDir(const std::string& id) const;

    // Valid when the snapshot ref resolves in both repositories and, for an incremental
    // snapshot, the incremental ref in the data repository; the error says what is missing.
    Result<void> snapValidate(const std::string& id, bool incremental);
    // The list a change starts from: as every reader reads it, but a blank list file while
    // snapshots are stored (refs in either repository, data directories) is refused, naming them.
    Result<interfaces::Config2> listToChange();
    // Removes the refs, data directories and entries that no valid entry accounts for.
    Result<void> autoClearInvalidSnapshotsData();
    Result<void> deleteSnapshots(const std::vector<std::string>& ids);
    Result<void> deleteSnapshotBranchesAndData(const std::string& id);
    void pruneOSTreeRepos();
    Result<std::string> prepareNewSnapshotID(interfaces::Config2& list);
    Result<void> backupExtraVarFiles(const std::string& id);
    // Deletes the refs under the snapshot prefix whose ID `listed` does not hold; gives them.
    // The refs that stay go into `kept` when one is given.
    Result<std::vector<std::string>> deleteInvalidSnapRefs(const std::string& repo,
                                                           const std::function<bool(const std::string&)>& listed,
                                                           std::set<std::string>* kept = nullptr);

    // The tail both rollbacks share: GRUB defaults, the deploy, the extra /var files, the
    // rollback marks, the hook script and the other snapshots' removal (with deleteOthers),
    // the shared /opt refs and garbage collection. Gives the new data deploy ID.
    Result<std::string> deployRollback(const interfaces::OSVersionState& state, const std::string& extraDir,
                                       bool optShared, interfaces::DeleteOthers deleteOthers,
                                       const std::string& keepID);
    // The first-boot script that runs the rollback hooks and removes the flag file; warns.
    void writeRollbackHookFile(const std::string& newDeployID, const std::string& flagPath);

private:
    // The automatic clean-up at the end of an operation; its failure is a warning.
    void autoClear();

    AdminManagerFactory admin_;
};

// The facade the command tree holds; forwards every call unchanged.
class Manager : public interfaces::AbstractSnapShotManager {
public:
    explicit Manager(std::shared_ptr<interfaces::AbstractSnapShotManager> ifc) : asm_(std::move(ifc)) {}

    Result<std::string> Create(const std::string& name, const std::string& desc) override {
        return asm_->Create(name, desc);
    }
    Result<void> CreateToFile(const std::string& path) override { return asm_->CreateToFile(path); }
    Result<void> Delete(const std::string& id) override { return asm_->Delete(id); }
    Result<interfaces::Snapshot2> Get(const std::string& id) override { return asm_->Get(id); }
    Result<interfaces::Config2> GetAll() override { return asm_->GetAll(); }
    Result<void> Modify(const std::string& id, const std::string& name, const std::string& desc) override {
        return asm_->Modify(id, name, desc);
    }
    Result<void> RollBack(const std::string& id, interfaces::DeleteOthers deleteOthers) override {
        return asm_->RollBack(id, deleteOthers);
    }
    Result<void> RollBackFromFile(const std::string& path) override { return asm_->RollBackFromFile(path); }

private:
    std::shared_ptr<interfaces::AbstractSnapShotManager> asm_;
};

}  // namespace vt::snapshot
