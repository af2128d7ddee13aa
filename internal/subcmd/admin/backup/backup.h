// Backing up the booted system into OSTree commits: the backup itself, the data-layer
// initialisation, the merge backup, the merge cache and the incremental layer.
//
//   OSVersionState st = TRY(BackupOS("", BackupExtraFiles::No, ExcludeOpt::Yes));   // admin deploy
//   OSVersionState snap = TRY(BackupOS("snapshot/" + id, BackupExtraFiles::Yes, ExcludeOpt::No));
//   OSVersionState out = TRY(BackupOsToFile(sysDir, dataDir, incrDir));   // sys/, data/, increment/
//
// BackupOS chooses once per call: a booted system still in the old layout (its data checkout
// outside /persistent/ostree/data/), or one whose conversion FORCE_INIT_DATA_LAYER=1 asks for,
// is initialised, unless its data commit already carries "orvane.format"="1"; everything else
// is merged.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/deploycfg/deploycfg.h"
#include "internal/interfaces/interfaces.h"
#include "internal/subcmd/admin/backup/increment.h"
#include "pkg/base/error.h"

namespace vt::admin {

// The environment variable that forces the initialisation; only the exact value "1" counts.
inline constexpr std::string_view kForceInitDataLayerEnv = "FORCE_INIT_DATA_LAYER";
// The data-commit ref of a booted deploy ID of the old layout (an ID without ".").
inline constexpr std::string_view kLegacyDataRefPrefix = "deb-ostree/data/";
// Where extra files are staged for the deploy, and the name pattern of the staging directory.
inline constexpr std::string_view kExtraBackupPattern = "tmp-extra-bak-*";

enum class BackupMode { InitDataLayer, Merge };

// What the backup reads of the running system, one function each, so that the choice can be
// followed step by step.
struct BackupProbe {
    std::function<Result<std::string>()> bootedDataCheckoutDir;
    std::function<std::optional<std::string>()> forceInitEnv;  // none when unset
    std::function<Result<std::string>()> bootedDataDeployID;
    std::function<Result<std::string>()> bootedSystemDeployID;
    std::function<Result<std::string>(const std::string& commit)> dataCommitFormat;  // "orvane.format"
    std::function<Result<std::string>(const std::string& ref)> dataRefCommit;
};
// The probe of the running system.
BackupProbe liveBackupProbe();

struct BackupPlan {
    BackupMode mode = BackupMode::Merge;
    std::string dataCommit;  // of the booted deployment
    std::string sysCommit;
};
// Steps 1 to 6 of a backup: the mode and the booted commits.
Result<BackupPlan> planBackup(const BackupProbe& probe);

// The operations a backup runs after its choice.
struct BackupSteps {
    std::function<Result<interfaces::OSVersionState>(const std::string& dataCommit, const std::string& sysCommit,
                                                     const std::string& ref)>
        initDataLayer;
    std::function<Result<interfaces::OSVersionState>(const std::string& ref, interfaces::ExcludeOpt excludeOpt)>
        mergeBackup;
    std::function<bool(std::string_view repo, const std::string& ref)> refExists;
    // Fills `varUpper` with the configured extra files.
    std::function<Result<void>(const std::string& varUpper)> copyExtraFiles;
    std::string overlayDataDir;  // where the staging directory is made
};
BackupSteps liveBackupSteps();

Result<interfaces::OSVersionState> BackupOS(const std::string& ref, interfaces::BackupExtraFiles extraFiles,
                                            interfaces::ExcludeOpt excludeOpt);
Result<interfaces::OSVersionState> backupOSWith(const BackupProbe& probe, const BackupSteps& steps,
                                                const std::string& ref, interfaces::BackupExtraFiles extraFiles,
                                                interfaces::ExcludeOpt excludeOpt);

// The three tasks of an export: the system and data checkouts and the incremental layer.
struct BackupToFileSteps {
    std::function<Result<bootedEnvInfo>()> bootedEnv;
    std::function<Result<deploycfg::OptRefsResolution>(const bootedEnvInfo& env)> resolveOptRefs;
    // The commit actually checked out (a rebuilt one where the first checkout lacked objects).
    std::function<Result<std::string>(const std::string& commit, const std::string& dest)> checkoutSystem;
    std::function<Result<std::string>(const std::string& commit, const std::string& dest)> checkoutData;
    std::function<Result<void>(const std::string& dir, const bootedEnvInfo& env,
                               const deploycfg::OptRefsResolution& opt)>
        prepareIncrement;
};
BackupToFileSteps liveBackupToFileSteps();

// Checks the booted system commit out into sysOutDir/sys and the data commit into
// dataOutDir/data (hard-linked) and fills incrementOutDir/increment with the incremental layer,
// at the same time. After all three ended, the first failure reported is returned; otherwise
// SysCommit and DataCommit as checked out. The trees stay for the caller, also on failure.
Result<interfaces::OSVersionState> BackupOsToFile(const std::string& sysOutDir, const std::string& dataOutDir,
                                                  const std::string& incrementOutDir);
Result<interfaces::OSVersionState> backupOsToFileWith(const BackupToFileSteps& steps, const std::string& sysOutDir,
                                                      const std::string& dataOutDir,
                                                      const std::string& incrementOutDir);

}  // namespace vt::admin
