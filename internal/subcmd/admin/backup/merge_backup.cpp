/*
 * Decides how the running system's modifications become commits and drives the chosen flow.
 * mergeBackup unmounts the persistent ostree, reads the booted environment once and hands it to
 * one of three paths: the snapshot flow, a single merge when no lower layer is configured, or two
 * merges in a row. In the last, the commits of the first merge serve as the base of the second.
 * Errors return at once, so a later step can rely on the ones before it having succeeded.
 */
#include "internal/subcmd/admin/backup/merge_backup.h"

#include "internal/deploycfg/deploycfg.h"
#include "internal/global/global.h"
#include "internal/subcmd/admin/backup/increment.h"
#include "internal/subcmd/admin/backup/merge_cache_file.h"
#include "internal/subcmd/admin/deploy/merge_mods.h"
#include "internal/subcmd/admin/deploy/recovery.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/path.h"
#include "pkg/file/file.h"
#include "pkg/mount/mount.h"
#include "pkg/ostree/lib.h"
#include "pkg/ostree/ostree.h"

namespace vt::admin {

namespace {

// The slash counts: "snapshots/x" takes a merge flow.
constexpr std::string_view kSnapshotPrefix = "snapshot/";

// The base commits stay; the modifications become the increment commit, and the branch names
// the base commits in both repositories.
Result<interfaces::OSVersionState> snapshotBackup(const std::string& branch, const bootedEnvInfo& env) {
    interfaces::OSVersionState st;
    auto opt = TRY_WRAP(deploycfg::ResolveOptRefs(env.BootedDataDeployID, {}, env.BootedFullCfg),
                        "failed to resolve opt refs for snapshot: %w");
    // Runs before either base ref is set, so when it fails this function has not yet moved the
    // branch.
    auto incr = TRY_WRAP(incrementalBackup(branch, env, opt), "failed to incremental backup: %w");
    st.DataIncrementCommit = incr;
    logger().debugf("Data increment commit: %s", st.DataIncrementCommit);

    auto sys = TRY_WRAP(ensureSystemCommitExists(env.SysCommitID), "failed to ensure system commit exists: %w");
    // The ID returned can differ from the booted one, as when a partial commit is rebuilt, so the
    // ref below uses this value and not env.SysCommitID.
    st.SysCommit = sys;
    if (auto r = ostree::lib::CreateRefForce(std::string(kSystemRepo), st.SysCommit, branch); !r)
        return errorf("failed to create ref in sys repo: %w", r.error());
    auto data = TRY_WRAP(ensureDataCommitExists(env.DataCommitID), "failed to ensure data commit exists: %w");
    st.DataCommit = data;
    if (auto r = ostree::lib::CreateRefForce(std::string(kDataRepo), st.DataCommit, branch); !r)
        return errorf("failed to create ref in persistent repo: %w", r.error());
    return st;
}

// The upper layer merged onto a checkout of the lower layer's merge (cached for the boot).
Result<interfaces::OSVersionState> twoMergeBackup(const std::string& branch, const bootedEnvInfo& env,
                                                  const DirList& skip, const DirList& prune) {
    auto opt = TRY_WRAP(deploycfg::ResolveOptRefs(env.BootedDataDeployID, {}, env.BootedFullCfg),
                        "failed to resolve opt refs: %w");
    std::string optLowerDir = opt.Lower.Dir;
    auto lowerMap = deploycfg::getModifyDirMap(env.Cfg.Lower, env.BootedDataDeployID);
    // An empty value stands for the lower layer's usual directory, and the cache key records it
    // that way. Both paths are cleaned so that two spellings of one directory compare equal.
    if (path::clean(optLowerDir) == path::clean(lowerMap["opt"])) optLowerDir.clear();

    auto first = TRY_WRAP(mergeLayerToBootedBase(env.Cfg.Lower, env.BootedDataDeployID, skip, optLowerDir, prune),
                          "failed to merge lower modify dirs (first merge): %w");
    interfaces::OSVersionState st = first;
    logger().debugf("After merge lower modify dirs (first merge), versionState: %+v", st);

    auto upperMap = deploycfg::getModifyDirMap(env.Cfg.Upper, env.BootedDataDeployID);
    // Here a differing directory goes straight into the map, because mergeModifyDirs takes no
    // separate opt argument.
    if (path::clean(opt.Upper.Dir) != path::clean(upperMap["opt"])) upperMap["opt"] = opt.Upper.Dir;

    // Made and removed through the descriptor of its directory, reached without following a link.
    auto made = TRY_WRAP(file::TempDir::createFixed(std::string(kSysrootOstreeDir), "tmp-*"),
                         "failed to create temporary directory: %w");
    made.reportTo(logger(), file::kWorkDirReport);
    const std::string tmp = made.path();
    // Lies inside the temporary directory, so the checkout goes away with it when `made` leaves
    // scope, on an error return too.
    std::string checkout = path::join(tmp, kCheckoutName);
    // The checkout goes by the path: it must still lead to the directory made above.
    TRY_WRAP(file::checkFixedDir(tmp), "failed to checkout system commit: %w");
    auto sys = TRY_WRAP(checkoutSystemWithFallback(st.SysCommit, checkout, {"-H"}),
                        "failed to checkout system commit: %w");
    // The fallback may have checked out another commit; the second merge must name the one that is
    // really in the checkout.
    st.SysCommit = sys;

    auto second = TRY_WRAP(mergeModifyDirs(st.DataCommit, st.SysCommit, checkout, branch, upperMap,
                                           overlay::MergeMode::Copy, skip.value_or(std::vector<std::string>{}),
                                           prune.value_or(std::vector<std::string>{})),
                           "failed to merge upper modify dirs (second merge): %w");
    logger().debugf("After merge upper modify dirs (second merge), versionState: %+v", second);
    return second;
}

}  // namespace

Result<interfaces::OSVersionState> mergeBackup(const std::string& branch, interfaces::ExcludeOpt excludeOpt) {
    TRY_WRAP(mount::umountPersistentOstree(), "failed to umount persistent ostree: %w");
    bootedEnvInfo env = TRY(getBootedEnvInfo());
    logger().debugf("Booted deploy config: %+v", env.Cfg);
    logger().debugf("Booted data deploy ID: %s", env.BootedDataDeployID);
    logger().debugf("Booted system deploy ID: %s", env.SysDeployID);

    // Tested before the opt lists are built, so excludeOpt has no effect on a snapshot.
    if (branch.starts_with(kSnapshotPrefix)) return snapshotBackup(branch, env);

    // Sharing needs both the deployment's flag and the global key: true and false with
    // ExcludeOpt::No gives false, and opt is merged. ExcludeOpt::Yes wins over both.
    bool optShared = (env.BootedFullCfg.OptSharedAcrossDeploys && global::config().optSharedAcrossDeploys) ||
                     excludeOpt == interfaces::ExcludeOpt::Yes;
    // Left unset when opt is merged, not set to an empty list: the first merge uses them as part
    // of the cache key, where unset and empty differ.
    DirList skip, prune;
    if (optShared) {
        skip = std::vector<std::string>{"opt"};
        prune = std::vector<std::string>{"opt"};
    }

    if (env.Cfg.Lower == deploycfg::kRefNone) {
        auto upperMap = deploycfg::getModifyDirMap(env.Cfg.Upper, env.BootedDataDeployID);
        logger().debugf("Upper modify dir map: %+v", upperMap);
        // The deployed system tree itself is the base here, so this path needs neither a temporary
        // checkout nor the cache.
        auto st = TRY_WRAP(mergeModifyDirs(env.DataCommitID, env.SysCommitID, env.SysDeployDir, branch, upperMap,
                                           overlay::MergeMode::Copy, skip.value_or(std::vector<std::string>{}),
                                           prune.value_or(std::vector<std::string>{})),
                           "failed to do merge upper modify dirs: %w");
        logger().debugf("After merge upper modify dirs, versionState: %+v", st);
        return st;
    }
    return twoMergeBackup(branch, env, skip, prune);
}

}  // namespace vt::admin
