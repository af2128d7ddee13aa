// The boot menu and the commit of a pending status list. The menu is generated into a
// temporary file from the pending list, moved over grub.cfg, and only then does the pending
// list replace the live one; so the menu never names a list that is not in place, and a
// failure before the menu moved leaves both as they were.
//
// A caller composes the steps it needs, in its own order, and the transaction's guard undoes
// the pending list and the refs of the new major on every failure path:
//
//   StatusCommit tx = TRY(StatusCommit::place(newID, {DeployPushFront}));   // pending list
//   TRY(tx.createRefs());                                                    // refs of a new major
//   TRY(deploycfg::Write(...));                                              // the caller's own step
//   TRY(tx.commitMenu());                                                    // menu, then list
//   tx.cleanOtherMajors();                                                   // older generations
//
//   TRY(updateGrub(""));   // only regenerate the menu from the live list
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/execenv/execenv.h"
#include "internal/subcmd/admin/engine/status.h"
#include "pkg/base/error.h"

namespace vt::admin {

// The payload of an updateGrub error after grub.cfg was already replaced: the menu was
// generated from the pending list, which did not become live.
struct MenuReplacedError {
    std::string pendingPath;
};

// Regenerates /boot/grub/grub.cfg, from the pending list when one is given (and then makes it
// the live list, after flushing the deployments' file systems), else from the live list.
Result<void> updateGrub(const std::string& pendingStatusList);

// Flushes the file systems of the data deployments, the system deployments and repositories,
// and the kernel directories (those that exist).
Result<void> syncDeploymentFileSystems();

class StatusCommit {
public:
    // Pending list of a placement (updateDeployStatus / updateDeployStatusLegacy).
    static Result<StatusCommit> place(const std::string& newID, const DeployPlacement& placement);
    static Result<StatusCommit> placeLegacy(const std::string& newID, LegacyAppend append);
    // Pending list of the caller's own IDs (writeAdminStatusTemp).
    static Result<StatusCommit> withList(const std::vector<std::string>& ids, const std::string& expiredID);
    // A pending list already written.
    static StatusCommit adopt(std::string pendingPath);

    StatusCommit(StatusCommit&& o) noexcept;
    StatusCommit& operator=(StatusCommit&&) = delete;
    StatusCommit(const StatusCommit&) = delete;
    ~StatusCommit();

    const std::string& pendingPath() const { return pending_; }
    std::optional<int> major() const { return major_; }

    // Takes the next major of the data repository and creates the pending list's refs in both
    // repositories.
    Result<int> createRefs();
    // The same with a major the caller took.
    Result<void> createRefs(int major);
    // Regenerates the menu from the pending list and makes it the live list.
    Result<void> commitMenu();
    // After the commit: removes the other generations and the deprecated refs (best effort).
    void cleanOtherMajors();
    // commitMenu failed after grub.cfg was replaced: the menu names the pending list.
    bool menuNeedsRepair() const { return keepForRepair_; }
    // Regenerates the menu from the live list; afterwards the guard undoes the pending list
    // and its refs as after any other failure.
    Result<void> repairMenu();

private:
    explicit StatusCommit(std::string pending) : pending_(std::move(pending)) {}
    void rollback();

    std::string pending_;
    std::optional<int> major_;
    bool committed_ = false;
    // The menu was generated from the pending list but the list did not become live: kept
    // with its refs until the stale clean-up regenerates the menu from the live list.
    bool keepForRepair_ = false;
    bool moved_ = false;
};

// Installs the engine's part of the stale clean-up of changing commands: a pending status list
// left behind means the menu may have been generated from it, so the menu is regenerated from
// the live list before the pending lists are removed; leftover "grub.cfg-*" files are removed.
// The administration commands call it once at start.
void installStaleCleanupHook();
// The engine's hook itself, for an owner above the engine that adds steps of its own and
// installs a hook that runs this one first.
execenv::StaleCleanupHook& menuRepairHook();

}  // namespace vt::admin
