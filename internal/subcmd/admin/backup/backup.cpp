/*
 * Records the running system as a system commit and a data commit, or lays it out as directory
 * trees. BackupOS lets planBackup choose from the booted state between initialising a data layer
 * and merging, runs that step, checks its result and the ref, and then stages extra files.
 * BackupOsToFile reads the booted environment once and fills three output trees concurrently. Both
 * reach the system through tables of functions that the live* functions fill, so the control flow
 * can run against other implementations. A failure to stage extra files is only logged; the other
 * failed steps end the backup.
 */
#include "internal/subcmd/admin/backup/backup.h"

#include <cstdlib>
#include <mutex>
#include <thread>

#include "internal/subcmd/admin/backup/init_data.h"
#include "internal/subcmd/admin/backup/merge_backup.h"
#include "internal/subcmd/admin/deploy/recovery.h"
#include "internal/subcmd/admin/engine/helpers.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/path.h"
#include "pkg/booted/booted.h"
#include "pkg/deployid/deployid.h"
#include "pkg/file/file.h"
#include "pkg/ostree/lib.h"
#include "pkg/ostree/ostree.h"
#include "pkg/paths/paths.h"
#include "pkg/utils/extra_backup.h"

namespace vt::admin {

namespace {

// planBackup compares the value under this key with "1", which marks a data commit in the current
// format.
constexpr std::string_view kFormatKey = "orvane.format";
// Matched as a plain prefix of the ref, so "snapshot" itself and "snapshot-1" both count as
// snapshots.
constexpr std::string_view kSnapshotPrefix = "snapshot";

// Holds the errors of concurrent tasks, each task putting at most one, in the order they came.
class ErrorQueue {
public:
    // `room` only reserves memory, so that puts up to that number do not reallocate; it is not a
    // limit.
    explicit ErrorQueue(size_t room) { errors_.reserve(room); }
    void put(Error err) {
        std::lock_guard lk(mu_);
        errors_.push_back(std::move(err));
    }
    // Gives a copy and leaves the queue unchanged. First means first to arrive, so with several
    // failures the answer depends on the timing of the tasks.
    std::optional<Error> first() {
        std::lock_guard lk(mu_);
        if (errors_.empty()) return std::nullopt;
        return errors_.front();
    }

private:
    // Guards errors_, which the tasks fill from their own threads.
    std::mutex mu_;
    std::vector<Error> errors_;
};

// Stages the extra files for the deploy; the staging directory, or an error after which
// nothing is left.
Result<std::string> stageExtraFiles(const BackupSteps& steps) {
    // Made and removed through descriptors of directories reached without following a link.
    if (auto r = file::ensureFixedDir(steps.overlayDataDir, 0755); !r)
        return errorf("failed to create overlay data directory %s: %w", steps.overlayDataDir, r.error());
    file::TempDir tmp = TRY_WRAP(file::TempDir::createFixed(steps.overlayDataDir, std::string(kExtraBackupPattern)),
                                 "failed to create temporary extra backup directory: %w");
    // The files go one level below the temporary directory, while the caller is given the
    // temporary directory itself.
    std::string varUpper = path::join(tmp.path(), "var-upper");
    // Gathers both ways to fail in one result, so that the clean-up below is written once.
    auto staged = [&]() -> Result<void> {
        if (auto r = file::ensureFixedDir(varUpper, 0755); !r)
            return errorf("failed to create temporary var-upper directory %s: %w", varUpper, r.error());
        TRY_WRAP(steps.copyExtraFiles(varUpper), "failed to backup extra file: %w");
        return ok();
    }();
    if (!staged) {
        // Copied before the removal, because the warning still needs the path afterwards.
        std::string dir = tmp.path();
        // A failed removal is only logged; the caller gets the error that stopped the staging,
        // which is the more useful one.
        if (auto r = tmp.remove(); !r)
            logger().warningf("failed to remove temporary extra backup directory %s: %v", dir, r.error());
        return Unexpected(staged.error());
    }
    // Gives up ownership: from here on the directory stays, and whoever receives the path has to
    // remove it.
    return tmp.release();
}

}  // namespace

// Nothing is read while the table is built; each function asks the system when planBackup calls
// it.
BackupProbe liveBackupProbe() {
    return BackupProbe{
        .bootedDataCheckoutDir = [] { return booted::GetBootedDataCheckoutDir(); },
        .forceInitEnv = []() -> std::optional<std::string> {
            // Unset gives nullopt and set but empty gives an empty string. planBackup treats both
            // as not forced, since it compares with "1".
            const char* v = std::getenv(std::string(kForceInitDataLayerEnv).c_str());
            if (v == nullptr) return std::nullopt;
            return std::string(v);
        },
        .bootedDataDeployID = [] { return booted::GetBootedDataDeployID(); },
        .bootedSystemDeployID = [] { return getBootedSystemDeployID(); },
        .dataCommitFormat =
            [](const std::string& commit) {
                return ostree::GetMetadataKey(std::string(kDataRepo), commit, std::string(kFormatKey));
            },
        .dataRefCommit = [](const std::string& ref) { return ostree::lib::GetCommitFromRef(std::string(kDataRepo), ref); },
    };
}

// Chooses the mode and resolves both commits without changing anything. A booted data ID "abc.0"
// gives the data commit "abc"; an ID "abc" without a dot is an older form, whose commit is looked
// up under the legacy ref prefix followed by "abc".
Result<BackupPlan> planBackup(const BackupProbe& probe) {
    std::string checkout = TRY_WRAP(probe.bootedDataCheckoutDir(), "failed to get booted root upper dir: %w");
    auto force = probe.forceInitEnv();
    BackupPlan plan;
    // A substring test: a checkout path containing the data directory means merging, others mean
    // initialising. The environment variable forces initialising only with the exact value "1";
    // "true" has no effect.
    plan.mode = checkout.find(paths::kOstreeDataDir) == std::string::npos || (force && *force == "1")
                    ? BackupMode::InitDataLayer
                    : BackupMode::Merge;

    std::string bootedID = TRY_WRAP(probe.bootedDataDeployID(), "failed to get booted data deploy ID: %w");
    logger().debugf("Booted data deploy ID: %s", bootedID);
    const bool hasIndex = bootedID.find('.') != std::string::npos;

    // A data commit already in the current format is never initialised again.
    if (plan.mode == BackupMode::InitDataLayer && hasIndex) {
        // Failures in this block only keep the mode as it is. An ID that cannot be split is logged
        // here and then ends the plan further down, where the commit is really needed.
        auto parts = deployid::SplitDeployID(bootedID);
        if (!parts) {
            logger().warningf("Failed to split booted data deploy ID %s: %v", bootedID, parts.error());
        } else if (auto format = probe.dataCommitFormat(parts->commitID); !format) {
            logger().debugf("Failed to get metadata key %s from commit %s: %v", kFormatKey, parts->commitID,
                            format.error());
        } else if (*format == "1") {
            // This also overrides the environment variable: with "1" set and a commit whose format
            // is "1", the plan is still to merge.
            plan.mode = BackupMode::Merge;
        }
    }

    if (!hasIndex) {
        plan.dataCommit = TRY_WRAP(probe.dataRefCommit(std::string(kLegacyDataRefPrefix) + bootedID),
                                   "failed to get booted data: %w");
    } else {
        auto parts = TRY_WRAP(deployid::SplitDeployID(bootedID), "failed to split booted data deploy ID %s: %w",
                              bootedID);
        plan.dataCommit = parts.commitID;
    }

    std::string sysID = TRY_WRAP(probe.bootedSystemDeployID(), "failed to get booted system deploy ID: %w");
    logger().debugf("Booted system deploy ID: %s", sysID);
    auto sysParts =
        TRY_WRAP(deployid::SplitDeployID(sysID), "failed to split booted system deploy ID %s: %w", sysID);
    // Only the commit is kept; the index of the system deployment plays no part in the backup.
    plan.sysCommit = sysParts.commitID;
    return plan;
}

BackupSteps liveBackupSteps() {
    return BackupSteps{
        .initDataLayer =
            [](const std::string& dataCommit, const std::string& sysCommit, const std::string& ref) {
                return initDataLayer(std::string(paths::kOstreeDataDir), dataCommit, sysCommit, ref);
            },
        .mergeBackup = [](const std::string& ref, interfaces::ExcludeOpt excludeOpt) { return mergeBackup(ref, excludeOpt); },
        .refExists = [](std::string_view repo, const std::string& ref) { return ostree::lib::RefExists(std::string(repo), ref); },
        .copyExtraFiles =
            [](const std::string& varUpper) -> Result<void> {
                // Opened without following a link and held by `dst` for the length of the copy,
                // which works through the descriptor; the path is passed along with it.
                UniqueFd dst = TRY(file::openFixedDir(varUpper));
                return utils::CopyExtraFilesAt("/", dst.get(), varUpper);
            },
        .overlayDataDir = std::string(paths::kOverlayDataDir),
    };
}

Result<interfaces::OSVersionState> BackupOS(const std::string& ref, interfaces::BackupExtraFiles extraFiles,
                                            interfaces::ExcludeOpt excludeOpt) {
    return backupOSWith(liveBackupProbe(), liveBackupSteps(), ref, extraFiles, excludeOpt);
}

// The order matters: the commits are checked before the refs, and extra files are staged last, so
// an earlier failure leaves no staging directory behind.
Result<interfaces::OSVersionState> backupOSWith(const BackupProbe& probe, const BackupSteps& steps,
                                                const std::string& ref, interfaces::BackupExtraFiles extraFiles,
                                                interfaces::ExcludeOpt excludeOpt) {
    BackupPlan plan = TRY(planBackup(probe));
    logger().infof("Preparing backup environment...");

    interfaces::OSVersionState state;
    if (plan.mode == BackupMode::InitDataLayer) {
        // excludeOpt is not handed to this step; it has an effect only when merging.
        state = TRY_WRAP(steps.initDataLayer(plan.dataCommit, plan.sysCommit, ref), "failed to init data layer: %w");
    } else {
        state = TRY_WRAP(steps.mergeBackup(ref, excludeOpt), "failed to merge backup: %w");
    }
    // A step that reports success but leaves either commit empty counts as a failure.
    if (state.SysCommit.empty() || state.DataCommit.empty())
        return errorf("failed to get sys commit or data commit: %+v", state);

    // An empty ref means that none was asked for, so there is nothing to look up. Otherwise the
    // ref must exist in both repositories, as one backup consists of a commit in each.
    if (!ref.empty()) {
        if (!steps.refExists(kSystemRepo, ref)) return errorf("ref %s does not exist in system repo", ref);
        if (!steps.refExists(kDataRepo, ref)) return errorf("ref %s does not exist in data repo", ref);
    }

    // A snapshot copies its extra files itself.
    if (extraFiles == interfaces::BackupExtraFiles::Yes && !ref.starts_with(kSnapshotPrefix)) {
        // The backup succeeds even when this fails; ExtraFilesBackupDir is then not set here, and
        // the warning is the only trace.
        if (auto dir = stageExtraFiles(steps); dir) {
            state.ExtraFilesBackupDir = *dir;
        } else {
            logger().warningf("Failed to backup extra file: %v", dir.error());
        }
    }
    return state;
}

BackupToFileSteps liveBackupToFileSteps() {
    return BackupToFileSteps{
        .bootedEnv = [] { return getBootedEnvInfo(); },
        .resolveOptRefs =
            [](const bootedEnvInfo& env) {
                return deploycfg::ResolveOptRefs(env.BootedDataDeployID, {}, env.BootedFullCfg);
            },
        .checkoutSystem =
            [](const std::string& commit, const std::string& dest) {
                // With this option ostree does not fall back to copying when a hard link cannot be
                // made, as happens when the output lies on another filesystem than the repository.
                return checkoutSystemWithFallback(commit, dest, {"--require-hardlinks"});
            },
        .checkoutData =
            [](const std::string& commit, const std::string& dest) {
                return checkoutDataWithFallback(commit, dest, {"--require-hardlinks"});
            },
        .prepareIncrement = [](const std::string& dir, const bootedEnvInfo& env,
                               const deploycfg::OptRefsResolution& opt) { return prepareIncrementalLayer(dir, env, opt); },
    };
}

Result<interfaces::OSVersionState> BackupOsToFile(const std::string& sysOutDir, const std::string& dataOutDir,
                                                  const std::string& incrementOutDir) {
    return backupOsToFileWith(liveBackupToFileSteps(), sysOutDir, dataOutDir, incrementOutDir);
}

Result<interfaces::OSVersionState> backupOsToFileWith(const BackupToFileSteps& steps, const std::string& sysOutDir,
                                                      const std::string& dataOutDir,
                                                      const std::string& incrementOutDir) {
    // Below the installation's own directories: made and reached without following a link, so
    // that nothing is created where a link swapped in at one of them points.
    if (auto r = file::ensureFixedDir(sysOutDir, 0755); !r)
        return errorf("failed to create sys output directory %s: %w", sysOutDir, r.error());
    if (auto r = file::ensureFixedDir(dataOutDir, 0755); !r)
        return errorf("failed to create data output directory %s: %w", dataOutDir, r.error());
    if (auto r = file::ensureFixedDir(incrementOutDir, 0755); !r)
        return errorf("failed to create incr output directory %s: %w", incrementOutDir, r.error());

    // Read once before the tasks start and declared outside their block, because all three tasks
    // hold references to these values.
    const bootedEnvInfo env = TRY(steps.bootedEnv());
    const deploycfg::OptRefsResolution opt =
        TRY_WRAP(steps.resolveOptRefs(env), "failed to resolve opt refs for snapshot: %w");

    // Room for one error from each of the three tasks.
    ErrorQueue errors(3);
    std::string sysCommit, dataCommit;
    {
        // The tasks read env and opt without changing them and write only their own slot and
        // their own tree; the slots are read after all three have been joined.
        std::jthread sysTask([&] {
            // Threads of type jthread join in their destructors, so the closing brace of this
            // block waits for all three, also when one has failed early.
            logger().infof("Checking out system layer %s...", env.SysCommitID);
            auto used = steps.checkoutSystem(env.SysCommitID, path::join(sysOutDir, "sys"));
            if (!used) {
                errors.put(newError("failed to checkout system commit %s: %w", env.SysCommitID, used.error()));
                return;
            }
            // Keeps the commit that the step reports as checked out, not the one asked for, so
            // that the returned state describes the tree on disk.
            sysCommit = *used;
        });
        std::jthread dataTask([&] {
            logger().infof("Checking out data layer %s...", env.DataCommitID);
            auto used = steps.checkoutData(env.DataCommitID, path::join(dataOutDir, "data"));
            if (!used) {
                errors.put(newError("failed to checkout data commit %s: %w", env.DataCommitID, used.error()));
                return;
            }
            dataCommit = *used;
        });
        std::jthread incrementTask([&] {
            logger().infof("Preparing incremental data layer backup...");
            std::string dir = path::join(incrementOutDir, "increment");
            // Made here because prepareIncrement is given a directory to fill, whereas the two
            // checkouts get a path that this function does not create itself.
            if (auto r = file::ensureFixedDir(dir, 0755); !r) {
                errors.put(newError("failed to create incr dir %s: %w", dir, r.error()));
                return;
            }
            // Passed on without a prefix of its own, unlike the checkout errors.
            if (auto r = steps.prepareIncrement(dir, env, opt); !r) errors.put(r.error());
        });
    }
    // Only the first error to arrive is returned. Trees that other tasks finished are left in the
    // output directories, so cleaning them up is up to the caller.
    if (auto err = errors.first()) return Unexpected(*err);
    return interfaces::OSVersionState{.SysCommit = sysCommit, .DataCommit = dataCommit};
}

}  // namespace vt::admin
