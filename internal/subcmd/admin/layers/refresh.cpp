/*
 * Folds the booted deployment's modification layers into a new deployment, or, when it has a
 * single layer, gives it a fresh upper layer through its config. The entry point holds off
 * shutdown, settles whether a full merge is allowed, runs the refresh and then sets the next boot
 * entry. Runs are tied together by a flag file and the deployment list: once the flag exists a
 * regular refresh does nothing, while a full merge may first undo the pending refresh. The flag is
 * written only after the deploy, the kernel commit and the grub update, so a failure in one of
 * those does not block a later attempt.
 */
#include "internal/subcmd/admin/layers/refresh.h"

#include <sys/stat.h>

#include <ctime>

#include "internal/deploycfg/deploycfg.h"
#include "internal/filelock/filelock.h"
#include "internal/global/global.h"
#include "internal/subcmd/admin/backup/merge_cache_file.h"
#include "internal/subcmd/admin/deploy/checkout.h"
#include "internal/subcmd/admin/deploy/merge_mods.h"
#include "internal/subcmd/admin/deploy/opt_factories.h"
#include "internal/subcmd/admin/deploy/orchestration.h"
#include "internal/subcmd/admin/deploy/recovery.h"
#include "internal/subcmd/admin/deploy/shared_opt.h"
#include "internal/subcmd/admin/engine/commit.h"
#include "internal/subcmd/admin/engine/config.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/marks.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "internal/subcmd/admin/engine/status.h"
#include "internal/subcmd/admin/gc/cascade.h"
#include "internal/systemd/systemd.h"
#include "pkg/base/format.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/booted/booted.h"
#include "pkg/file/file.h"
#include "pkg/kernel/kernel.h"
#include "pkg/mount/mount.h"
#include "pkg/paths/paths.h"

namespace vt::admin {

namespace {

// On a systemd system /run starts empty at each boot, so this flag lasts until the reboot that the
// refresh is waiting for.
constexpr std::string_view kRefreshFlagFile = "/run/vantrel/refresh-flag";
// Only looked for (and removed by an undo): something outside the system may place it.
constexpr std::string_view kTmpRefreshFlagFile = "/tmp/vantrel/refresh-flag";

// Shown when a full merge runs: the old upper layer keeps receiving the running system's
// writes until the reboot, but the new deployment no longer stacks it, and the garbage
// collection removes it once it is no longer booted.
constexpr std::string_view kFullMergeLossWarning =
    "full-merge refresh: changes made to the running system from now until the next boot will be lost";

// The factories of a deployment that does not share /opt.
CfgFactory regularFactory(const std::string& bootedID, const deployConfig& dc, const deploycfg::Config& bootedCfg) {
    // The booted deployment's /opt upper layer becomes the new one's /opt lower layer. A default
    // reference is first tied to the booted ID, because it is going to be stored in another
    // deployment's config.
    std::string optLower = deploycfg::qualifyDefaultRef(bootedCfg.OptUpperRef(), bootedID);
    // The new lower layer then serves as the /opt lower layer too.
    if (optLower == dc.Upper) optLower.clear();
    // Everything the factory needs is captured by value, so it does not depend on dc or bootedCfg
    // staying alive. For a booted pair Upper=U, Lower=L the result is Upper=N, Lower=U: L has been
    // merged into the base by then, and U moves down beneath the new layer N.
    return [bootedID, lower = dc.Upper, optLower](const std::string&, const std::string& newLayerID,
                                                 int64_t time) -> Result<deploycfg::Config> {
        deploycfg::Config c;
        c.Upper = newLayerID;
        c.Lower = lower;
        c.OptLower = optLower;
        c.Replace = bootedID;
        c.Time = time;
        return c;
    };
}

// Both old layers are in the merged commit by now, so neither is stacked again: Lower is the
// default reference, and OptLower keeps its initial value.
CfgFactory fullMergeFactory(const std::string& bootedID) {
    return [bootedID](const std::string&, const std::string& newLayerID, int64_t time) -> Result<deploycfg::Config> {
        deploycfg::Config c;
        c.Upper = newLayerID;
        c.Lower = std::string(deploycfg::kRefDefault);
        c.Replace = bootedID;
        c.Time = time;
        return c;
    };
}

// The file is left empty, as findRefreshFlag tests only whether it exists.
Result<void> writeRefreshFlag() {
    std::string dir = path::dir(kRefreshFlagFile);
    // Made and written through the directory's descriptor, reached without following a link.
    UniqueFd dirFd = TRY_WRAP(file::ensureFixedDir(dir, 0755), "failed to create refresh flag directory: %w");
    const std::string flag(kRefreshFlagFile);
    if (auto r = file::writeFileAt(dirFd.get(), path::base(flag), flag, "", 0644); !r)
        return errorf("failed to write refresh flag: %w", r.error());
    return ok();
}

}  // namespace

// Finds the list entry the new deployment should take the place of. If the booted deployment B is
// still listed, that is B, even when another entry names it in Replace. If it is gone because an
// entry N with Replace=B took its place, N is returned, so a further refresh replaces N.
std::string refreshReplacedEntry(const std::string& bootedID) {
    auto st = getAdminStatus(std::string(kPersistentRoot), AddHiddenBooted::No);
    if (!st) return bootedID;  // the deploy reads the list itself and reports its failure
    for (const auto& d : st->deploys)
        if (d.DataDeployID == bootedID) return bootedID;
    for (const auto& d : st->deploys)
        if (d.Replace == bootedID) return d.DataDeployID;
    return bootedID;
}

std::vector<std::string> refreshFlagPaths() { return {std::string(kRefreshFlagFile), std::string(kTmpRefreshFlagFile)}; }

// Because of lstat, a link counts as a flag even when its target is missing. Any failure of the
// lstat counts as no flag, and the first path found wins.
std::optional<std::string> findRefreshFlag(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) return p;
    }
    return std::nullopt;
}

// A failure is only logged, so that the remaining paths are still tried.
void removeRefreshFlags(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
        if (auto r = file::removeFixedFile(p); !r) logger().warningf("failed to remove refresh flag %s: %v", p, r.error());
    }
}

// Drops the entry at index 0 and puts the booted deployment back in first place. The caller must
// have made sure that index 0 is the pending refresh, because this is not checked here.
Result<void> undoRefreshDeploy(const std::string& bootedID, const std::vector<interfaces::DeployInfo>& list,
                               const std::string& expiredID, const std::vector<std::string>& flagPaths) {
    // For a list [N, R] with B booted, the new list is [B, R]; for [N, B, R] it is the same, since
    // B is not added a second time.
    std::vector<std::string> ids = {bootedID};
    for (size_t i = 1; i < list.size(); ++i)
        if (list[i].DataDeployID != bootedID) ids.push_back(list[i].DataDeployID);
    std::string pending = TRY_WRAP(writeAdminStatusTemp(std::string(kPersistentRoot), ids, expiredID),
                                   "failed to write status list for undo: %w");
    // The new list is still a pending file at this point. If grub can't be updated, that file is
    // removed and the error returned, with the flags left in place, so a regular refresh keeps
    // being skipped.
    if (auto r = updateGrub(pending); !r) {
        if (auto rm = file::removeFixedFile(pending); !rm) logger().warningf("failed to remove %s: %v", pending, rm.error());
        return errorf("failed to update grub for undo: %w", r.error());
    }
    // The cleanup comes after the new list and grub are dealt with, when the dropped deployment is
    // no longer named in the list. Its failure does not undo the undo.
    if (auto r = gcDeployCascade(DryRun::No); !r) logger().warningf("failed to GC deploy cascade after undo: %v", r.error());
    removeRefreshFlags(flagPaths);
    return ok();
}

// Works by rewriting the booted deployment's own config file: no new deployment appears, so the
// caller has no new ID to return.
Result<void> createNewUpperDir(const deployConfig& dc, int64_t startTime) {
    std::string bootedID = TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
    logger().debugf("Booted data deploy ID: %s", bootedID);
    std::string cfgPath = deployConfigPath(bootedID);
    logger().debugf("Load config file: %s", cfgPath);
    deploycfg::Config current = TRY_WRAP(deploycfg::Load(cfgPath), "failed to load current deploy config: %w");
    logger().debugf("Current deploy config: %+v", current);
    // Makes a repeated run harmless to the layers. With dc.Upper = U, the first run writes
    // Upper=N, Lower=U; a second one finds Lower equal to U and stops, where it would otherwise
    // replace N with yet another layer.
    if (current.Lower == dc.Upper) {
        logger().debugf("It should have already executed refresh");
        return ok();
    }
    std::string layerID = TRY_WRAP(deploycfg::generateNewLayerID(), "failed to generate new upper id: %w");
    deploycfg::Config next;
    next.Upper = layerID;
    next.Lower = dc.Upper;
    next.Time = startTime;
    logger().debugf("New deploy config: %+v", next);
    TRY_WRAP(deploycfg::Write(cfgPath, next), "failed to write new deploy config: %w");
    return ok();
}

// Returns the ID of the new deployment, or an empty string when there is none: either the flag
// made it skip the work, or the deployment has a single layer and only its config was changed.
Result<std::string> refresh(interfaces::FullMerge fullMergeFlag) {
    bool fullMerge = fullMergeFlag == interfaces::FullMerge::Yes;
    std::string bootedID = TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
    logger().debugf("Booted data deploy ID: %s", bootedID);

    const std::vector<std::string> flags = refreshFlagPaths();
    bool flagFound = false;
    if (auto flag = findRefreshFlag(flags)) {
        if (!fullMerge) {
            logger().infof("Refresh flag file %s already exists, skipping refresh", *flag);
            return std::string();
        }
        AdminStatus st = TRY_WRAP(getAdminStatus(std::string(kPersistentRoot), AddHiddenBooted::No),
                                  "failed to get admin status: %w");
        // These conditions single out a deployment that replaces the booted one and has not been
        // booted yet. Any other entry at index 0 is not touched, and the full merge is skipped
        // instead. Two entries are required, so the list has something besides the one being
        // dropped.
        if (st.deploys.size() >= 2 && !st.deploys[0].IsBooted && st.deploys[0].Replace == bootedID) {
            logger().infof("Full-merge requested after prior refresh; undoing deploy at index 0 (%s)",
                           st.deploys[0].DataDeployID);
            TRY(undoRefreshDeploy(bootedID, st.deploys, st.expiredID, flags));
            flagFound = true;
        } else {
            logger().infof("Refresh flag file %s already exists, skipping full-merge refresh", *flag);
            return std::string();
        }
    }

    const int64_t startTime = static_cast<int64_t>(::time(nullptr));
    deployConfig dc = TRY_WRAP(getBootedDeployConfig(), "failed to get booted deploy config: %w");
    logger().debugf("Booted deploy config: %+v", dc);

    std::string newID;
    // With no lower layer there is nothing to fold into the base, so no commit, deploy or kernel
    // step is needed, only a config with a new upper layer and a grub update.
    if (dc.Lower == deploycfg::kRefNone) {
        if (fullMerge) logger().warningf("full-merge has no effect on single-layer deployment, ignoring");
        logger().debugf("Creating a new upper directory for the default deployment");
        TRY_WRAP(createNewUpperDir(dc, startTime), "failed to create new upper directory: %w");
        TRY_WRAP(updateGrub(""), "failed to update grub: %w");
    } else {
        // In a regular refresh this value is stored as the new deployment's Lower, so a bare
        // default reference is refused before anything is merged or unmounted.
        if (dc.Upper == deploycfg::kRefDefault) return errorf("upper value of deploy config is default");

        TRY_WRAP(mount::umountPersistentOstree(), "failed to umount persistent ostree: %w");
        const bool optShared = global::config().optSharedAcrossDeploys;
        // Unset means that no directory gets special treatment. When /opt is shared between
        // deployments, both lists name it for the merges below; the full merge turns an unset list
        // into an empty one.
        DirList skip, prune;
        if (optShared) {
            skip = std::vector<std::string>{"opt"};
            prune = std::vector<std::string>{"opt"};
        }
        deploycfg::Config bootedCfg =
            TRY_WRAP(deploycfg::Load(deployConfigPath(bootedID)), "failed to load booted deploy config: %w");
        deploycfg::OptRefsResolution opt =
            TRY_WRAP(deploycfg::ResolveOptRefs(bootedID, {}, bootedCfg), "failed to resolve opt refs: %w");
        std::string optLowerDir = opt.Lower.Dir;
        auto lowerMap = deploycfg::getModifyDirMap(dc.Lower, bootedID);
        // If the /opt lower directory is the one the lower layer's map already holds, it is
        // cleared so that it isn't passed as a separate directory too. The paths are cleaned
        // first, since a trailing slash would make one directory look like two.
        if (path::clean(optLowerDir) == path::clean(lowerMap["opt"])) optLowerDir.clear();
        interfaces::OSVersionState state = TRY_WRAP(mergeLayerToBootedBase(dc.Lower, bootedID, skip, optLowerDir, prune),
                                                    "failed to merge lower to booted base: %w");

        // Declared outside the branch so that the checkout made in it outlives the merge and lasts
        // until the deploy and the kernel commit are done.
        file::TempDir tmp;
        if (fullMerge) {
            logger().warningf("%s", kFullMergeLossWarning);
            printErr("Warning: %s\n", kFullMergeLossWarning);
            auto upperMap = deploycfg::getModifyDirMap(dc.Upper, bootedID);
            // The resolved references may place the /opt upper layer somewhere other than the
            // upper layer's own opt, and the resolved place is then the one to merge.
            if (path::clean(upperMap["opt"]) != path::clean(opt.Upper.Dir)) upperMap["opt"] = opt.Upper.Dir;
            logger().debugf("Upper modify dir map (full-merge): %+v", upperMap);
            tmp = TRY_WRAP(file::TempDir::createFixed(std::string(kSysrootOstreeDir), "tmp-*"),
                           "failed to create tmp dir for full-merge: %w");
            tmp.reportTo(logger(), {.failed = "failed to remove tmp dir %s: %v"});
            std::string checkout = path::join(tmp.path(), "checkout");
            // The checkout goes by the path: it must still lead to the directory made above.
            TRY_WRAP(file::checkFixedDir(tmp.path()), "failed to checkout sys commit for full-merge: %w");
            // The commit that comes back replaces the one asked for, as the fallback may settle on
            // another; the merge that follows must name the commit that is really in the checkout.
            state.SysCommit = TRY_WRAP(checkoutSystemWithFallback(state.SysCommit, checkout, {"-H"}),
                                       "failed to checkout sys commit for full-merge: %w");
            // Builds on the state left by the lower merge, so the upper layer's changes are
            // applied last and win over the lower layer's, as they do in the running system.
            state = TRY_WRAP(mergeModifyDirs(state.DataCommit, state.SysCommit, checkout, "", upperMap,
                                             overlay::MergeMode::Copy, skip.value_or(std::vector<std::string>{}),
                                             prune.value_or(std::vector<std::string>{})),
                             "failed to merge upper layer (full-merge): %w");
            logger().debugf("After full-merge upper layer, versionState: %+v", state);
        }

        CfgFactory factory;
        if (optShared) {
            // The lower reference follows the same rule as in the two factories above: default
            // after a full merge, which has used up both layers, otherwise the booted upper layer.
            factory = TRY(buildOptAwareConfigFactory(bootedID, fullMerge ? std::string(deploycfg::kRefDefault) : dc.Upper));
        } else {
            factory = fullMerge ? fullMergeFactory(bootedID) : regularFactory(bootedID, dc, bootedCfg);
        }

        // The boot lock is held from the deploy through the kernel commit, so that no other run's
        // kernel commit can leave this refresh with its list committed and its kernels missing.
        filelock::BootLockHold bootLock = TRY(filelock::HoldBoot(global::runSettings().lockWait));
        // The factory is only called from the deploy on, when the new layer ID and time are known.
        // The place in the list is looked up here, after a possible undo has changed that list.
        newID = TRY_WRAP(deploy(DeployPlacement::refresh(refreshReplacedEntry(bootedID)), factory, ForceKernelSync::No, state),
                         "failed to deploy: %w");
        TRY_WRAP(commitKernelUnderBootLock(std::string(paths::kBootDir), path::join(kBootImmutableDir, newID),
                                           kernel::SourceLinks::Follow),
                 "failed to commit and checkout kernel: %w");
        // Released by hand so that a failure can be logged; the deploy and the kernel commit are
        // complete by now, so it does not fail the refresh.
        if (auto r = bootLock.release(); !r) logger().warningf("Failed to unlock boot: %v", r.error());

        TRY_WRAP(updateGrub(""), "failed to update grub: %w");
        // The new deployment takes over from the booted one, so a mark of a failed upgrade is
        // carried over to it; otherwise that state would be tied to the old ID alone.
        if (isDeployUpgradeFailed(bootedID))
            if (auto r = createUpgradeFailedMarkFile(newID); !r)
                logger().warningf("Failed to create upgrade failed mark file for deploy %v: %v", newID, r.error());
    }

    // Both branches come through here. An error at this point is returned although the deployment
    // or config already exists.
    TRY(writeRefreshFlag());

    if (!newID.empty()) {
        deploycfg::Config newCfg =
            TRY_WRAP(GetDeployConfig(newID), "failed to load new mainline deploy config %s: %w", newID);
        // Decided by the config that was actually stored, not by the setting read earlier. A
        // failure to update the shared references is only logged, while a failure to decouple a
        // separate /opt makes the refresh fail.
        if (newCfg.OptSharedAcrossDeploys) {
            if (auto r = updateSharedOptRefsForNewMainline(newID); !r)
                logger().warningf("failed to update shared opt refs after refresh: %v", r.error());
        } else {
            TRY_WRAP(decoupleOptUpperForNonSharedMainline(newID), "failed to decouple opt upper after refresh: %w");
        }
    }

    // After an undo the cascade has already run once in this call, so it is not run again.
    if (!flagFound)
        if (auto r = gcDeployCascade(DryRun::No); !r) logger().warningf("failed to GC deploy cascade: %v", r.error());

    if (newID.empty()) {
        logger().debugf("No new deployment created, skipping setting pending clean flag");
    } else if (auto r = setPendingCleanFlag(newID); !r) {
        logger().warningf("Failed to set pending clean flag for new deployment: %v", r.error());
    } else {
        logger().debugf("Set pending clean flag for deployment: %s", newID);
    }
    return newID;
}

// Failing to block shutdown is only logged, and the refresh then goes ahead without that
// protection.
Result<void> Refresh(interfaces::FullMerge fullMerge) {
    auto inh = systemd::InhibitShutdown("Refresh modification layer directory");
    if (!inh) logger().warningf("failed to inhibit shutdown: %v", inh.error());
    // The guard covers every way out, including the early return when the refresh fails. It refers
    // to inh, which must therefore be declared before it so as to be destroyed after it.
    ScopeGuard release([&] {
        if (inh && inh->active())
            if (auto r = inh->Release(); !r) logger().warningf("failed to release inhibit shutdown: %v", r.error());
    });
    interfaces::FullMerge effective = interfaces::FullMerge::No;
    // A full merge that the configuration disables becomes a regular refresh rather than an error,
    // so with the flag present it is skipped and does not undo anything.
    if (fullMerge == interfaces::FullMerge::Yes) {
        if (global::config().refreshFullMergeEnabled) {
            effective = interfaces::FullMerge::Yes;
        } else {
            logger().infof("full-merge refresh is disabled by configuration, falling back to regular refresh");
        }
    }
    TRY_WRAP(refresh(effective), "failed to refresh: %w");
    // Also reached when refresh returned an empty ID, because a skipped refresh counts as success.
    return setNextBootEntry("0");
}

}  // namespace vt::admin
