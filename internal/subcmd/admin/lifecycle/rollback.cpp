/*
 * Answers whether the running system can complete a rollback, completes it, or makes another
 * listed deployment the default. rollback first asks canRollback itself, then takes the simplified
 * branch or the full one, while rollbackToDeploy works on one status snapshot from start to end.
 * The full rollback and the promotion have the same shape: BootKernelSwap copies kernels into
 * /boot, a step function changes flags, GRUB files and the status list, and done or undo then
 * settles the swap. In both step functions the order matters: what can still refuse mostly comes
 * before the default changes, and later bookkeeping mostly just warns.
 */
#include "internal/subcmd/admin/lifecycle/rollback.h"

#include <sys/stat.h>

#include "internal/deploycfg/deploycfg.h"
#include "internal/global/global.h"
#include "internal/subcmd/admin/deploy/orchestration.h"
#include "internal/subcmd/admin/deploy/shared_opt.h"
#include "internal/subcmd/admin/engine/config.h"
#include "internal/subcmd/admin/engine/helpers.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/marks.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "internal/subcmd/admin/engine/status.h"
#include "internal/subcmd/admin/gc/cascade.h"
#include "internal/subcmd/admin/lifecycle/default_entry.h"
#include "internal/subcmd/admin/lifecycle/kernels.h"
#include "internal/subcmd/cmdutil/history.h"
#include "pkg/base/format.h"
#include "pkg/base/path.h"
#include "pkg/booted/booted.h"
#include "pkg/deployid/deployid.h"
#include "pkg/file/file.h"
#include "pkg/utils/extra_backup.h"
#include "pkg/utils/utils.h"

namespace vt::admin {

using interfaces::CanRollbackResult;

namespace {

std::string overlayDir(const std::string& id) { return path::join(kOverlayDataDir, id); }
std::string snapshotRollbackFlag(const std::string& id) { return path::join(overlayDir(id), kSnapshotRollbackFlag); }

// The record as Go's %#v shows it, for the debug log.
std::string goSyntax(const CanRollbackResult& r) {
    auto b = [](bool v) { return v ? "true" : "false"; };
    return vt::sprintf("interfaces.CanRollbackResult{CanRollback:%s, Time:%d, Name:%q, Auto:%s, Reboot:%s, Simplified:%s}",
                   b(r.CanRollback), r.Time, r.Name, b(r.Auto), b(r.Reboot), b(r.Simplified));
}

// Looks at the names directly in kDataDir. A directory that cannot be read counts as having no
// pending list, so undo then goes on to sync the kernels.
bool pendingStatusListsLeft() {
    auto entries = file::readDir(std::string(kDataDir));
    if (!entries) return false;
    for (const auto& e : *entries)
        if (e.name.starts_with(kStatusListTempPrefix)) return true;
    return false;
}

// Another deployment's kernels in /boot while the status list still names the old default
// first. The marker, written before the copy, names no deployment: whatever the list says
// when the stale clean-up finds it, /boot gets the live default's kernels again. A failure
// puts them back at once; success (the list names the copied deployment first) removes it.
class BootKernelSwap {
public:
    // The marker comes first so that a crash at any point of the copy is covered. If creating it
    // fails, /boot is untouched and undo will have nothing to do; if the copy itself fails
    // halfway, armed_ is already true and undo repairs /boot.
    Result<void> copy(const std::string& id) {
        TRY_WRAP(createEmptyFile(std::string(kBootSyncMarker), 0644), "failed to synchronize kernels to /boot: %w");
        armed_ = true;
        TRY_WRAP(syncKernelFromImmutableToBoot(id), "failed to synchronize kernels to /boot: %w");
        return {};
    }

    // After a failure of a later step.
    Error undo(Error err) {
        // Without the marker no kernel was copied, so the error goes back unchanged.
        if (!armed_) return err;
        armed_ = false;
        // The menu may have been generated from a pending list that did not become live; the
        // stale clean-up regenerates it from the live list first and then puts the kernels back.
        if (pendingStatusListsLeft()) {
            logger().warningf("A pending status list is left, keeping the kernels in /boot and %s", kBootSyncMarker);
            return err;
        }
        // When this sync fails too, the caller gets both errors and the early return leaves the
        // marker in place, so the repair is still requested.
        if (auto r = syncBootBackToLiveDefault(); !r)
            return newError("%w; failed to sync kernels back to /boot: %v", err, r.error());
        removeMarker();
        return err;
    }

    // Call this after the step function succeeded. Calling it without a successful marker creation
    // does nothing.
    void done() {
        if (!armed_) return;
        armed_ = false;
        removeMarker();
    }

private:
    static void removeMarker() {
        // A marker that stays behind after success costs one more sync: the list already names the
        // new default, so the same kernels would be copied again. That is why a failure is just a
        // warning.
        if (auto r = file::removeFixedFile(std::string(kBootSyncMarker)); !r && !isErrno(r.error(), ENOENT))
            logger().warningf("failed to remove %s: %v", kBootSyncMarker, r.error());
    }

    // True from the creation of the marker until undo or done has taken over; it keeps either from
    // acting on a swap that did not start.
    bool armed_ = false;
};

// The steps of the full rollback once the kernels are in /boot.
Result<void> fullRollback(const std::string& bootedID) {
    // Read before setDefaultOS changes the list, because the backup, the failed-upgrade check and
    // the backup mark below all concern the outgoing default.
    std::string defaultID = TRY_WRAP(getDefaultDeployID(), "failed to get default deploy ID: %w");
    logger().debugf("Default deploy ID: %s", defaultID);
    backupExtraFilesForDefault(defaultID);
    // Hooks run while the old default is still live. An error in a later step does not reverse
    // what they did.
    runRollbackHook();
    TRY_WRAP(touchConfirmRollbackFlag(bootedID), "failed to touch confirm rollback flag: %w");

    RemovePrevious removePrevious = RemovePrevious::No;
    // The configuration wins over the failure mark. With the list b, a and b marked as failed, b
    // is dropped by default, but stays second when keepFailedBootEntry is set.
    if (global::config().keepFailedBootEntry) {
        logger().debugf("Keep failed boot entry, not remove current default deployment");
    } else if (isDeployUpgradeFailed(defaultID)) {
        removePrevious = RemovePrevious::Yes;
    }
    // Both GRUB default files are settled before setDefaultOS, which generates the menu; changed
    // afterwards, they would not be reflected in it. The desktop file is a warning at worst, the
    // second file ends the rollback.
    if (auto r = cmdutil::ResetYpqGrubDefault(std::string(cmdutil::kYpqGrubDefaultFile)); !r)
        logger().warningf("failed to reset YPQ grub default: %v", r.error());
    TRY(removeGrubImmutableCfg());
    // Loaded ahead of the switch so that an unreadable configuration ends the rollback while the
    // old default is still in the list's first place.
    deploycfg::Config cfg =
        TRY_WRAP(GetDeployConfig(bootedID), "failed to load promoted deploy config for rollback: %w");
    TRY_WRAP(setDefaultOS(bootedID, removePrevious), "failed to set default os by deploy ID %s: %w", bootedID);
    // From here on the new default is live, so failures are logged and the call still succeeds.
    // The mark goes to the former default.
    if (auto r = createRollbackBackupMarkFile(defaultID); !r)
        logger().warningf("failed to create rollback backup mark file for deploy %s: %v", defaultID, r.error());
    if (cfg.OptSharedAcrossDeploys)
        if (auto r = updateSharedOptRefsForNewMainline(bootedID); !r)
            logger().warningf("failed to update shared opt refs after rollback: %v", r.error());
    // Comes last, when the list and the shared references already describe the new default.
    if (auto r = gcDeployCascade(DryRun::No); !r) logger().warningf("Failed to clean unused deploys: %v", r.error());
    return {};
}

// The steps of a promotion once the kernels are in /boot.
Result<void> promote(const AdminStatus& st, const interfaces::DeployInfo& chosen, bool chosenIsBooted,
                     const deploycfg::Config& cfg) {
    const std::string& chosenID = chosen.DataDeployID;
    // The caller has checked that the list is not empty and that the chosen deployment is not its
    // first entry, so front() is valid and names the outgoing default.
    const std::string defaultID = st.deploys.front().DataDeployID;
    backupExtraFilesForDefault(defaultID);
    std::string dir = overlayDir(chosenID), flag = snapshotRollbackFlag(chosenID);
    if (chosenIsBooted) {
        // This removal must succeed, unlike in rollbackSimplified: once the booted deployment is
        // the default, a flag left here would make canRollback offer a simplified rollback for
        // work already done.
        if (auto r = file::removeFixedFile(flag); !r && !isErrno(r.error(), ENOENT))
            return errorf("failed to remove snapshot rollback flag file: %w", r.error());
        runRollbackHook();
    } else {
        // The chosen deployment may have no overlay directory yet, and both flags are created in
        // it.
        TRY_WRAP(file::ensureFixedDir(dir, 0755), "failed to create rollback flag directory %s: %w", dir);
        if (auto r = createEmptyFile(flag, 0644); !r)
            logger().warningf("failed to create snapshot rollback flag file: %v", r.error());
    }
    TRY_WRAP(touchConfirmRollbackFlag(chosenID), "failed to touch confirm rollback flag: %w");
    if (auto r = cmdutil::ResetYpqGrubDefault(std::string(cmdutil::kYpqGrubDefaultFile)); !r)
        logger().warningf("failed to reset YPQ grub default: %v", r.error());
    TRY(removeGrubImmutableCfg());
    // Index and list come from the same snapshot, so they fit together. The previous default is
    // kept even if its upgrade failed: promoting index 2 of b, a, c gives c, b, a.
    TRY_WRAP(setDefaultOSWithIdx(st.deploys, chosen.Index, RemovePrevious::No, st.expiredID),
             "failed to set default os by deploy ID %s: %w", chosenID);
    // The new default is now the first entry, hence 0. An error here comes after the list has
    // changed; undo then syncs to the live default, which is already the chosen deployment, so
    // /boot still matches the list.
    TRY(setNextBootEntry("0"));
    if (auto r = createRollbackBackupMarkFile(defaultID); !r)
        logger().warningf("failed to create rollback backup mark file for deploy %s: %v", defaultID, r.error());
    if (cfg.OptSharedAcrossDeploys)
        if (auto r = updateSharedOptRefsForNewMainline(chosenID); !r)
            logger().warningf("failed to update shared opt refs after rollback: %v", r.error());
    if (auto r = gcDeployCascade(DryRun::No); !r) logger().warningf("Failed to clean unused deploy: %v", r.error());
    // The collection removes an overlay directory without subdirectories, such as one made here
    // only for the marks: the request must still be there at the chosen deployment's first boot.
    if (!chosenIsBooted && !file::lstatPath(flag)) {
        if (auto r = file::ensureFixedDir(dir, 0755); !r) {
            logger().warningf("failed to create rollback flag directory %s: %v", dir, r.error());
        } else {
            // Both flags lived in the removed directory, so both are made again. The second one
            // only warns here, while its first creation could end the call, because the promotion
            // is already in effect.
            if (auto f = createEmptyFile(flag, 0644); !f)
                logger().warningf("failed to create snapshot rollback flag file: %v", f.error());
            if (auto f = touchConfirmRollbackFlag(chosenID); !f) logger().warningf("%v", f.error());
        }
    }
    return {};
}

}  // namespace

// Reads state and changes nothing. A plain "no" is a successful empty result; an error means that
// the question could not be answered.
Result<CanRollbackResult> canRollback() {
    std::string bootedID =
        TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
    logger().debugf("Booted data deploy ID: %s", bootedID);
    std::string defaultID = TRY_WRAP(getDefaultDeployID(), "failed to get default deploy ID: %w");
    logger().debugf("Default deploy ID: %s", defaultID);

    std::string overlay = overlayDir(bootedID);
    CanRollbackResult r;
    if (bootedID == defaultID) {
        auto st = file::lstatPath(snapshotRollbackFlag(bootedID));
        if (!st) {
            // Any other lstat failure is logged and then also answered with "no".
            if (!isErrno(st.error(), ENOENT)) logger().warningf("failed to check auto rollback flag file: %v", st.error());
            return CanRollbackResult{};
        }
        r.CanRollback = r.Auto = r.Simplified = true;
    } else {
        // Running something other than the default is not enough, since that is also the state
        // after an upgrade that has not been rebooted into yet.
        bool rollbackBoot = TRY_WRAP(booted::IsBootedRollbackEnv(bootedID),
                                     "failed to check if booted into rollback environment: %w");
        logger().debugf("Is booted rollback env: %v", rollbackBoot);
        if (!rollbackBoot) return CanRollbackResult{};
        r.CanRollback = r.Reboot = true;
        // Both conditions are needed. The snapshot flag plays no part in this branch, even if the
        // booted deployment has one.
        r.Auto = global::config().autoRollbackOnFailure && isDeployUpgradeFailed(defaultID);
    }
    std::string checkout = path::join(kDataDir, bootedID, kCheckoutName);
    logger().debugf("Checkout directory: %s", checkout);
    logger().debugf("Overlay data directory: %s", overlay);
    // Time and name are informative: a failure leaves Time at its initial value and the rollback
    // stays possible.
    if (auto t = deploycfg::GetDeployTime(checkout, overlay); t) {
        r.Time = t->unix();
    } else {
        logger().warningf("failed to get deploy time: %v", t.error());
    }
    if (auto name = utils::GetDistributionName(); name) {
        r.Name = *name;
    } else {
        logger().warningf("Failed to get system name: %v", name.error());
        r.Name = "(Unknown)";
    }
    return r;
}

Result<void> rollback() {
    CanRollbackResult can = TRY_WRAP(canRollback(), "failed to check if can rollback: %w");
    logger().debugf("Can rollback result: %s", goSyntax(can));
    // Nothing has been changed up to this point.
    if (!can.CanRollback) return errorf("cannot rollback");
    std::string bootedID =
        TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
    logger().debugf("Booted data deploy ID: %s", bootedID);
    // Recorded before the first change, so the commit and ID are set even when a later step fails.
    TRY(setLogInfoForDeploy(bootedID));
    if (can.Simplified) {
        // The booted deployment is the default: its kernels are the default's.
        TRY_WRAP(syncKernelFromImmutableToBoot(bootedID), "failed to synchronize kernels to /boot: %w");
        // Reached after the kernel copy, the step that can still end the call with an error. The
        // request is removed in here, so a failed copy leaves it in place for another try.
        rollbackSimplified(bootedID);
        return {};
    }
    BootKernelSwap swap;
    // undo is also right when copy itself failed, because the marker and some kernels may already
    // be there.
    if (auto r = swap.copy(bootedID); !r) return Unexpected(swap.undo(r.error()));
    if (auto r = fullRollback(bootedID); !r) return Unexpected(swap.undo(r.error()));
    swap.done();
    return {};
}

void rollbackSimplified(const std::string& bootedID) {
    // Hooks come before the flag is removed: after an interruption between the two, the request is
    // still there and the hooks run again.
    runRollbackHook();
    if (auto r = file::removeFixedFile(snapshotRollbackFlag(bootedID)); !r && !isErrno(r.error(), ENOENT))
        logger().warningf("failed to remove snapshot rollback flag file: %v", r.error());
    auto changed = cmdutil::ResetYpqGrubDefault(std::string(cmdutil::kYpqGrubDefaultFile));
    if (!changed) {
        logger().warningf("failed to reset YPQ grub default: %v", changed.error());
    } else if (*changed) {
        // The menu is generated again just when the reset changed the file, such as from
        // GRUB_DEFAULT=2 to 0.
        if (auto r = updateGrub(""); !r) logger().warningf("failed to update grub: %v", r.error());
    }
}

Result<void> rollbackToDeploy(const std::string& target) {
    AdminStatus st =
        TRY_WRAP(getAdminStatus(std::string(kPersistentRoot), AddHiddenBooted::No), "failed to get admin status: %w");
    // Guards the front() calls below and in promote.
    if (st.deploys.empty()) return errorf("no deployment found");
    std::string bootedID =
        TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
    // An index and an ID lead to the same record, so "0" and the default's own ID are both turned
    // down by the next check.
    interfaces::DeployInfo chosen = TRY(resolveDeployRef(st.deploys, target));
    if (chosen.DataDeployID == st.deploys.front().DataDeployID)
        return errorf("deployment %s is already the default deployment", chosen.DataDeployID);
    bool chosenIsBooted = chosen.DataDeployID == bootedID;
    // Here the configuration is read before the kernels are touched, so a failure needs no undo.
    deploycfg::Config cfg =
        TRY_WRAP(GetDeployConfig(chosen.DataDeployID), "failed to load promoted deploy config for rollback: %w");
    TRY(setLogInfoForDeploy(chosen.DataDeployID));
    // A deployment whose kernel directory is gone (the expired one, back in the list) would
    // otherwise become the default with the previous default's kernels left in /boot.
    TRY_WRAP(ensureKernelDir(chosen.DataDeployID), "failed to synchronize kernels to /boot: %w");
    BootKernelSwap swap;
    if (auto r = swap.copy(chosen.DataDeployID); !r) return Unexpected(swap.undo(r.error()));
    if (auto r = promote(st, chosen, chosenIsBooted, cfg); !r) return Unexpected(swap.undo(r.error()));
    swap.done();
    return {};
}

std::string persistentVarBackupRoot(const std::string& primary, const std::string& fallback) {
    struct stat st{};
    // stat follows a link and lstat does not. A link at primary/var that leads to a directory
    // therefore counts, while a link at fallback/var does not and lets primary win. With neither
    // present the result is fallback.
    bool primaryDir = ::stat(path::join(primary, "var").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    bool fallbackDir = ::lstat(path::join(fallback, "var").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return primaryDir && !fallbackDir ? primary : fallback;
}

void backupExtraFilesForDefault(const std::string& dataDeployID) {
    std::string root = persistentVarBackupRoot(std::string(kPersistentVarPrimary), std::string(kPersistentVarFallback));
    // Into the directory as it is opened now, never through a link on the way.
    const std::string dst = path::join(overlayDir(dataDeployID), "var-upper");
    auto dstFd = file::openFixedDir(dst);
    Result<void> r;
    if (dstFd) {
        r = utils::CopyExtraFilesAt(root, dstFd->get(), dst);
    } else if (isErrno(dstFd.error(), ELOOP)) {
        // A link on the path ends in the warning below; falling through to the copy by path would
        // go through that link.
        r = Unexpected(dstFd.error());
    } else {
        r = utils::CopyExtraFiles(root, dst);  // nothing to copy into: each object's warning
    }
    if (!r) logger().warningf("failed to backup extra file: %v", r.error());
}

void runRollbackHook() {
    utils::HookResult r = utils::RunHook(std::string(kRollbackHookDir), {});
    if (r.success) {
        logger().infof("rollback hook succeed,output:%v", r.output);
    } else {
        logger().warningf("rollback hook failed,output:%v", r.output);
    }
}

Result<void> removeGrubImmutableCfg() {
    const std::string file(kGrubDefaultSecondFile);
    if (auto r = file::removeFile(file); !r && !isErrno(r.error(), ENOENT))
        return errorf("failed to remove file %s: %w", file, r.error());
    return {};
}

Result<void> touchConfirmRollbackFlag(const std::string& dataDeployID) {
    std::string flag = path::join(overlayDir(dataDeployID), kConfirmRollbackFlag);
    TRY_WRAP(createEmptyFile(flag, 0644), "failed to touch confirm rollback flag %s: %w", flag);
    return {};
}

Result<void> setLogInfoForDeploy(const std::string& dataDeployID) {
    // An ID that cannot be split is an error, which stops both callers before they change
    // anything.
    deployid::DeployIDParts parts = TRY_WRAP(deployid::SplitDeployID(dataDeployID), "failed to split deploy ID: %w");
    cmdutil::SetLogInfo(parts.commitID, dataDeployID);
    return {};
}

}  // namespace vt::admin
