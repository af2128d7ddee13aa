/*
 * Runs the deploy command in one of several modes. Parsing fills a shared flag struct, and
 * deployAction, once the changing-command environment is set up, picks the mode: three of them
 * just call the admin manager, append reorders the list of deployments, and the default deploys
 * under a progress scope. That last path either pushes a backup to the front or goes through
 * handleDeployBackup, which makes one backup at the second place and, while its flag file exists,
 * only redirects the next boot. Backup and deploy failures end the command; collection and marking
 * failures are logged.
 */
#include "internal/subcmd/admin/deploy_cmd.h"

#include <sys/stat.h>

#include <cstdint>
#include <memory>

#include "internal/global/global.h"
#include "internal/subcmd/admin/deploy/orchestration.h"
#include "internal/subcmd/admin/deploy/shared_opt.h"
#include "internal/subcmd/admin/engine/config.h"
#include "internal/subcmd/admin/engine/helpers.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/marks.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "internal/subcmd/admin/engine/progress.h"
#include "internal/subcmd/admin/engine/status.h"
#include "internal/subcmd/admin/gc/cascade.h"
#include "internal/subcmd/admin/hooks.h"
#include "internal/subcmd/admin/lifecycle/default_entry.h"
#include "pkg/base/path.h"
#include "pkg/booted/booted.h"
#include "pkg/deployid/deployid.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"

namespace vt::admin {

namespace {

// The flag values, read by the action.
struct DeployFlags {
    bool append = false;
    bool backup = false;
    bool refresh = false;
    // Read only together with refresh; on its own it changes nothing.
    bool fullMerge = false;
    bool autoRefresh = false;
    bool finalize = false;
    uint64_t statusFd = 3;
};
DeployFlags gDeploy;

// Takes no backup and creates no deployment: it makes the running deployment, already in the list,
// the default one, then refreshes.
Result<void> deployAppend() {
    if (auto r = adminManager().GCDeployCascade(); !r) logger().warningf("Failed to clean unused deploys: %v", r.error());
    std::string bootedID =
        TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
    AdminStatus st = TRY_WRAP(getAdminStatus(std::string(kPersistentRoot), AddHiddenBooted::No),
                              "failed to get admin status: %w");
    // Starts at 1 because a running deployment at index 0 is already in front. With the list X, Y,
    // Z and Y running, setDefaultOSWithIdx is called with 1; a running deployment that is not
    // listed changes nothing, and the refresh still follows.
    for (size_t i = 1; i < st.deploys.size(); ++i) {
        if (st.deploys[i].DataDeployID != bootedID) continue;
        if (!setDefaultOSWithIdx(st.deploys, static_cast<int64_t>(i), RemovePrevious::No, st.expiredID))
            return errorf("failed to set default os: %s", bootedID);
        break;
    }
    TRY_WRAP(adminManager().Refresh(interfaces::FullMerge::No), "failed to refresh: %w");
    return ok();
}

// The plain and the pre-upgrade deploy, with their progress lines: stage 0 first and stage 7
// last on every way out. Only a descriptor the caller passed receives them, and only such a
// descriptor is closed: any other number is a file of the process's own.
Result<void> deployWithProgress() {
    setMissingStatusFileWarning(gDeploy.backup ? MissingStatusFile::Warn : MissingStatusFile::Silent);
    const backupStage& first = backupStageAt(0);
    const backupStage& last = backupStageAt(kBackupStageCount - 1);
    ProgressScope progress(StatusFile::fromInherited(gDeploy.statusFd, "statusFd"), {first.Prog, first.Desc},
                           {last.Prog, last.Desc}, {last.Prog, last.Desc}, logger(),
                           "failed to close backup progress file: %v");
    if (gDeploy.backup) {
        TRY_WRAP(handleDeployBackup(), "failed to handle deploy backup: %w");
    } else {
        TRY_WRAP(backupAndDeployOS(interfaces::DeployPushFront), "failed to backup and deploy os: %w");
    }
    return ok();
}

// The flags are not exclusive here: the first match in the order append, refresh, auto-refresh,
// finalize wins and the rest are ignored. So --refresh --backup only refreshes, and --backup
// counts only when none of those four is given.
Result<void> deployAction(cli::Command&, const std::vector<std::string>&) {
    // Before any flag: every form of the command holds the operation lock.
    TRY(setupChangingCommandEnv());
    if (gDeploy.append) return deployAppend();
    if (gDeploy.refresh) {
        TRY_WRAP(adminManager().Refresh(gDeploy.fullMerge ? interfaces::FullMerge::Yes : interfaces::FullMerge::No),
                 "failed to refresh: %w");
        return ok();
    }
    if (gDeploy.autoRefresh) {
        TRY_WRAP(adminManager().AutoRefreshIfNeeded(), "failed to auto refresh: %w");
        return ok();
    }
    if (gDeploy.finalize) {
        TRY_WRAP(adminManager().Finalize(), "failed to finalize upgrade: %w");
        return ok();
    }
    return deployWithProgress();
}

}  // namespace

Result<void> backupAndDeployOS(interfaces::DeployType type) {
    const bool pushFront = type == interfaces::DeployPushFront;
    // A push to the front leaves out the extra files, and opt too when the global config shares it
    // across deployments. An insert at the second place takes the extra files and does not exclude
    // opt, whatever the config says.
    interfaces::OSVersionState state = TRY_WRAP(
        adminManager().BackupOS("", pushFront ? interfaces::BackupExtraFiles::No : interfaces::BackupExtraFiles::Yes,
                                pushFront && global::config().optSharedAcrossDeploys ? interfaces::ExcludeOpt::Yes
                                                                                     : interfaces::ExcludeOpt::No),
        "failed to backup current system: %w");
    if (auto r = updateMainlineSystemVersion(type); !r)
        logger().warningf("failed to update mainline system version: %v", r.error());
    state.SystemVersion = getSystemVersion("/");

    std::string newID = TRY_WRAP(adminManager().DeployOS(state, type), "failed to deploy system: %w");

    // An empty ID skips this step, as there is no config to look up. The new deployment's own
    // config, not the global one, decides whether the shared opt references are updated.
    if (pushFront && !newID.empty()) {
        deploycfg::Config cfg = TRY_WRAP(GetDeployConfig(newID), "failed to get deploy config for %s: %w", newID);
        if (cfg.OptSharedAcrossDeploys)
            if (auto r = updateSharedOptRefsForNewMainline(newID); !r)
                logger().warningf("failed to update shared opt refs after deploy: %v", r.error());
    }
    // The deployment is made by now, so a failed collection is only a warning.
    if (auto r = gcDeployCascade(DryRun::No); !r) logger().warningf("failed to GC deploy cascade: %v", r.error());
    return ok();
}

void tmpDisableCleanupTimer() {
    // A runtime mask lives under /run and so disappears at the next boot.
    executil::Cmd cmd{.path = std::string(kSystemctlProgram),
                      .args = {"mask", "--runtime", std::string(kCleanupTimerUnit)}};
    if (auto r = executil::run(cmd); !r)
        logger().warningf("Failed to temporarily disable cleanup timer: %v", r.error());
}

// The running deployment is marked first, so that an unreadable list or config costs only the
// replacement's mark.
void createUpgradeFailedMarksForBootedAndReplacement(const std::string& bootedID) {
    if (auto r = createUpgradeFailedMarkFile(bootedID); !r)
        logger().warningf("Failed to create upgrade failed mark file for deploy %v: %v", bootedID, r.error());
    auto list = deployid::ReadStatusList(std::string(kStatusListFile));
    if (!list) {
        logger().warningf("Failed to read status list: %v", list.error());
        return;
    }
    if (list->deployIDs.empty() || list->deployIDs.front() == bootedID) return;
    const std::string& first = list->deployIDs.front();
    auto cfg = GetDeployConfig(first);
    if (!cfg) {
        logger().warningf("Failed to load config for deploy %v: %v", first, cfg.error());
        return;
    }
    // With A running and a list of B, A, both are marked if B's config says it replaces A;
    // otherwise only A is.
    if (cfg->Replace != bootedID) return;
    logger().debugf("Deploy %v replaces booted deploy %v, marking it as upgrade failed", first, bootedID);
    if (auto r = createUpgradeFailedMarkFile(first); !r)
        logger().warningf("Failed to create upgrade failed mark file for replacement deploy %v: %v", first, r.error());
}

Result<void> handleDeployBackup() {
    tmpDisableCleanupTimer();
    // Needed for the marks, and asked for early so that a failure stops the command before a
    // backup is made.
    std::string bootedID =
        TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
    const std::string flag(kBackupFlagFile);
    struct stat st;
    // Any stat failure, not just a missing file, counts as no backup yet.
    if (::stat(flag.c_str(), &st) != 0) {
        if (auto r = adminManager().GCDeployCascade(); !r)
            logger().warningf("Failed to clean unused deploys: %v", r.error());
        TRY_WRAP(backupAndDeployOS(interfaces::DeployInsertSecond), "failed to backup and deploy os: %w");
        createUpgradeFailedMarksForBootedAndReplacement(bootedID);
        // The flag comes last: if the backup or deploy fails, this call leaves no flag and the
        // next one tries the whole backup again.
        if (auto r = file::ensureFixedDir(path::dir(flag), 0755); !r)
            return errorf("failed to create backup flag directory: %w", r.error());
        // Never through a link that stands in the flag's place.
        TRY_WRAP(createEmptyFile(flag, 0644), "failed to write backup flag: %w");
        return ok();
    }
    logger().debugf("Backup flag file %s already exists, skipping backup", flag);
    logger().debugf("Set the temporary default boot entry to the second one");
    // GRUB counts entries from 0, so 1 is the second. The choice holds for the next boot only.
    executil::Cmd cmd{.path = std::string(kGrubReboot), .args = {"1"}};
    TRY_WRAP(executil::run(cmd), "failed to run grub-reboot 1: %w");
    createUpgradeFailedMarksForBootedAndReplacement(bootedID);
    return ok();
}

void addDeployCommand(cli::Command& admin) {
    cli::Command& deploy = admin.addCommand("deploy");
    deploy.shortHelp = "Deploy the changes to the local OSTree repository";
    deploy.example = "vantrel admin deploy";
    deploy.args = cli::noArgs();
    attachHooks(deploy, Guard::WritableOverlay, History::Yes);
    // Each flag is bound by pointer to a field of gDeploy, which therefore has to outlive this
    // function. The defaults here repeat those in DeployFlags, so change both together.
    auto& f = deploy.flags();
    f.addBool("append", 0, false, "Add a new deploy to the beginning position, default max keep 3 (Deprecated)",
              &gDeploy.append);
    f.addBool("backup", 'b', false, "Backup current system", &gDeploy.backup);
    f.addBool("refresh", 'r', false, "Refresh the modification layer directory", &gDeploy.refresh);
    f.addBool("full-merge", 0, false, "merge all modification layers into the ostree base during refresh",
              &gDeploy.fullMerge);
    f.addBool("auto-refresh", 'a', false, "Auto refresh modification layer if needed", &gDeploy.autoRefresh);
    f.addBool("finalize", 'f', false, "Remove the overriding modifications to the default boot entry",
              &gDeploy.finalize);
    f.addUnsigned("status-fd", 's', 3,
                  "File descriptor to output backup progress information in JSON format, and can be read through a "
                  "pipe",
                  &gDeploy.statusFd);
    deploy.action = deployAction;
}

}  // namespace vt::admin
