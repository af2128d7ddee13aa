/*
 * Builds a new data commit out of an old one and the upper directories of a deployment. All work
 * happens in one checkout inside a temporary directory: it is pruned, its sockets and kernels are
 * renewed, each upper directory is merged in, package files may move to the system repository, and
 * the tree is committed. The order matters, since each step expects the tree as the step before
 * left it, and the commit at the end consumes the checkout. Checked-out files are hard links into
 * the repository, so steps replace or remove entries and never write into them. An error return
 * abandons the checkout and leaves the source commits as they were.
 */
#include "internal/subcmd/admin/deploy/merge_mods.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/global/global.h"
#include "internal/subcmd/admin/deploy/migration.h"
#include "internal/subcmd/admin/deploy/recovery.h"
#include "internal/subcmd/admin/deploy/sockets.h"
#include "internal/subcmd/admin/engine/helpers.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "internal/subcmd/admin/engine/progress.h"
#include "pkg/base/fd.h"
#include "pkg/base/path.h"
#include "pkg/dpkg/dpkg.h"
#include "pkg/file/file.h"
#include "pkg/kernel/kernel.h"
#include "pkg/ostree/lib.h"
#include "pkg/ostree/ostree.h"

namespace vt::admin {

namespace {

// Where the free space of each merge is checked: the filesystem the commit is made from.
constexpr std::string_view kBootDir = "/boot";

// Matches whole names exactly, so "opt/app" in a list does not count as "opt".
bool contains(const std::vector<std::string>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

// Removes `rel` below the checkout with everything in it; a link on the way is not followed,
// so nothing outside the checkout goes.
Result<void> removeBeneath(int rootFd, const std::string& rootPath, const std::string& rel) {
    // Only the parent is opened, so that the last component itself can be a link and is removed as
    // one. A missing parent means there is nothing to remove, which counts as success.
    auto parent = openBeneath(rootFd, path::dir(rel), O_PATH | O_DIRECTORY);
    if (!parent) {
        if (isErrno(parent.error(), ENOENT)) return ok();
        return Unexpected(parent.error());
    }
    std::string base = path::base(rel);
    // With flags 0 this removes files and links but refuses directories: Linux reports EISDIR,
    // POSIX allows EPERM. Just those two errors lead on to the recursive removal.
    if (::unlinkat(parent->get(), base.c_str(), 0) == 0 || errno == ENOENT) return ok();
    if (errno != EISDIR && errno != EPERM) return sysErr("remove", path::join(rootPath, rel));
    // Going through /proc/self/fd ties the path to the parent already opened, so the directories
    // above are not looked up a second time.
    return file::removeAll("/proc/self/fd/" + std::to_string(parent->get()) + "/" + base);
}

// Makes the top directories except the pruned ones. Names in `prune` must be in cleaned form,
// because they are compared as plain strings.
Result<void> makeDirs(const std::string& checkout, const std::vector<std::pair<const char*, mode_t>>& dirs,
                      const std::vector<std::string>& prune) {
    for (const auto& [name, mode] : dirs) {
        if (contains(prune, name)) continue;
        std::string d = path::join(checkout, name);
        TRY_WRAP(file::mkdirAll(d, mode), "failed to create directory %s: %w", d);
    }
    return ok();
}

}  // namespace

// Pruning does not by itself keep a layer out: `prune` acts on the checkout before the merges,
// `skip` on the merge loop. A caller that wants a directory left out altogether names it in both.
Result<interfaces::OSVersionState> mergeModifyDirs(const std::string& dataCommit, const std::string& sysCommit,
                                                   const std::string& sysDeployDir, const std::string& branch,
                                                   const deploycfg::ModifyDirMap& modifyDirs, overlay::MergeMode mode,
                                                   const std::vector<std::string>& skip,
                                                   const std::vector<std::string>& prune) {
    logger().debugf("Merge modify dirs: data commit ID: %s, system commit ID: %s, system deploy dir: %s, branch: %s, "
                    "modify dir map: %v",
                    dataCommit, sysCommit, sysDeployDir, branch, modifyDirs);
    updateBackupProgress(1);
    // Refused before anything is created on disk.
    if (mode != overlay::MergeMode::HardLink && mode != overlay::MergeMode::Copy)
        return errorf("invalid merge mode: %s", mode);

    std::string dataDir(kDataDir);
    if (auto r = file::ensureFixedDir(dataDir + "/", 0755); !r)
        return errorf("failed to create directory %s: %w", dataDir, r.error());
    // Made and removed through the descriptor of its directory, reached without following a link.
    auto made = TRY_WRAP(file::TempDir::createFixed(dataDir + "/", "tmp-*"), "failed to create temporary directory: %w");
    made.reportTo(logger(), file::kWorkDirReport);
    // `made` has to live until the function returns, since the checkout lies inside its directory;
    // early returns rely on it for the cleanup.
    const std::string tmp = made.path();
    std::string checkout = path::join(tmp, kCheckoutName);

    logger().debugf("Checkout %s to %s", dataCommit, checkout);
    updateBackupProgress(2);
    // The checkout goes by the path: it must still lead to the directory made above.
    TRY_WRAP(file::checkFixedDir(tmp), "failed to checkout data commit: %w");
    TRY_WRAP(checkoutDataWithFallback(dataCommit, checkout, {"-H", "--process-passthrough-whiteouts"}),
             "failed to checkout data commit: %w");

    // The checkout's own directory, reached without links for the removals below.
    auto rootFd = TRY_WRAP(openFd(checkout, O_PATH | O_DIRECTORY | O_NOFOLLOW), "failed to checkout data commit: %w");

    // Holds the cleaned names, which the later checks for "boot", "opt" and the like depend on.
    std::vector<std::string> pruned;
    for (const std::string& entry : prune) {
        // The check looks at the cleaned form because the raw one can hide a climb: "opt/../.."
        // becomes ".." and is refused. "." is refused too, as it would remove the checkout itself.
        std::string c = path::clean(entry);
        if (c == "." || c == ".." || c.starts_with("../") || path::isAbs(c))
            return errorf("invalid prune checkout dir %q", entry);
        if (auto r = removeBeneath(rootFd.get(), checkout, c); !r)
            return errorf("failed to prune checkout dir %q: %w", entry, r.error());
        pruned.push_back(c);
    }

    interfaces::OSVersionState result;
    result.SysCommit = sysCommit;

    // Comes after the pruning, or a pruned directory would be made and then removed again, and
    // before the merges, which write into these directories.
    TRY(makeDirs(checkout, {{"boot", 0700}, {"usr", 0755}, {"opt", 0755}, {"etc", 0755}}, pruned));

    // Sockets and pipes the data commit recorded: made again, so that the merge sees the tree
    // as the running system did; the list is written anew from what the tree holds afterwards.
    std::string lostFile = path::join(checkout, kSocketLostRel);
    // Must run before the list is removed below, since the list is its input.
    TRY_WRAP(createLostSockets(checkout, lostFile, LayerMapping::No),
             "failed to create lost socket file %s: %w", lostFile);
    if (auto r = removeBeneath(rootFd.get(), checkout, std::string(kSocketLostRel)); !r)
        return errorf("failed to remove lost socket file %s: %w", lostFile, r.error());
    std::string lostIncr = path::join(checkout, kSocketLostIncrementRel);
    // The increment list is dropped without being read here, so the new commit does not inherit
    // it.
    if (auto r = removeBeneath(rootFd.get(), checkout, std::string(kSocketLostIncrementRel)); !r)
        return errorf("failed to remove lost socket increment file %s: %w", lostIncr, r.error());

    // The kernels: emptied by removing entries (they are hard links into the repository), then
    // filled from /boot by new files.
    std::string boot = path::join(checkout, "boot");
    // When boot was pruned both steps are left out, because emptying the directory would bring it
    // back.
    if (!contains(pruned, "boot")) {
        TRY_WRAP(file::mkEmptyDir(boot), "failed to create directory %s: %w", boot);
        TRY_WRAP(kernel::SyncKernel(std::string(kBootDir), boot, kernel::Overwrite::Yes, kernel::Prune::No),
                 "failed to sync kernel: %w");
    }

    updateBackupProgress(3);
    // Collects over all merged directories, so that one list is saved after the loop.
    std::vector<file::Attributes> lost;
    for (const char* name : sysOverlayDirs) {
        if (contains(skip, name)) {
            logger().debugf("Skip merging overlay layer for %s (opt-shared-across-deploys)", name);
            continue;
        }
        // A directory without an entry in the map gets an empty path and is then treated like an
        // upper directory that does not exist: the checkout keeps what the data commit had.
        auto it = modifyDirs.find(name);
        std::string upper = it == modifyDirs.end() ? std::string() : it->second;
        bool exists = false;
        if (!upper.empty()) {
            auto e = TRY_WRAP(file::fileExists(upper), "failed to check if %s exists: %w", upper);
            exists = e;
        }
        if (!exists) {
            logger().infof("Skip rsync overlay upper %s because it doesn't exist", upper);
            continue;
        }
        logger().infof("Merge overlay layer for %s ...", name);
        auto merger = TRY_WRAP(overlay::Merger::NewMerger(path::join(sysDeployDir, name), path::join(checkout, name), upper, mode),
                               "failed to create overlay merger for %s: %w", name);
        // Checked for each directory just before its merge, so a later one can fail after earlier
        // ones were merged; the whole checkout is then given up.
        TRY_WRAP(merger.CheckFreeSpace(std::string(paths::kOstreeDataDir)), "failed to check free space: %w");
        TRY_WRAP(merger.Merge(), "failed to merge overlay layer: %w");
        // Only a merge brings block devices into the checkout; the same walk removes them.
        TRY_WRAP(cleanSocketFiles(path::join(checkout, name), checkout, lost, RemoveSockets::Yes, BlockDevices::Remove),
                 "failed to clean socket files: %w");
    }

    logger().debugf("Lost sockets: %+v", lostSocketsFmt(lost));
    // With nothing collected no list is written, and the old one is already gone. A failed save is
    // only logged and does not stop the merge.
    if (!lost.empty()) {
        if (auto r = saveLostSockets(checkout, kSocketLostRel, lost); !r)
            logger().warningf("failed to save lost socket file: %v", r.error());
    }

    std::string sysEtc = path::join(sysDeployDir, "etc");
    bool sysHasEtc = false;
    {
        struct stat st;
        // Just ENOENT counts as "no /etc"; another error ends the merge, because the answer
        // decides whether a migration is forced.
        if (::stat(sysEtc.c_str(), &st) == 0) {
            sysHasEtc = S_ISDIR(st.st_mode);
        } else if (errno != ENOENT) {
            return errorf("failed to check /etc in system deploy dir: %w", sysError("stat", sysEtc, errno));
        }
    }
    logger().debugf("System deploy contains /etc: %v", sysHasEtc);

    // The setting is honoured only if the system deployment has /etc. Without one the migration
    // branch runs in any case.
    if (global::config().skipSystemPackagesMigration && sysHasEtc) {
        logger().debugf("Skip migrating system packages to data layer");
        if (!branch.empty())
            TRY_WRAP(ostree::lib::CreateRefForce(std::string(kSystemRepo), result.SysCommit, branch),
                     "failed to create ref: %w");
    } else {
        updateBackupProgress(4);
        std::string sysRoot = getSystemLayerRoot();
        logger().debugf("System layer root: %s", sysRoot);
        std::string adminDir = getDpkgDir(sysRoot);
        if (adminDir.empty()) return errorf("system dpkg admin dir is empty");
        logger().debugf("System admin dir: %s", adminDir);
        std::vector<std::string> packages =
            TRY_WRAP(dpkg::getSysInstalledPackages(adminDir), "failed to get installed packages: %w");
        std::sort(packages.begin(), packages.end());
        std::vector<std::string> lists = TRY(getSysPackageListFiles(checkout, packages));
        logger().debugf("System package list files: %v", lists);
        resetOpaqueCache();
        uint64_t total = 0;
        // Only zero or not zero matters, so counting stops at the first list with something to
        // move: sizes 0, 12 and 30 give a total of 12, not 42.
        for (const std::string& list : lists) {
            total += TRY_WRAP(calcSysLayerMigrationSize(list, checkout), "failed to count files size: %w");
            if (total > 0) break;
        }
        logger().debugf("Total migration size: %v", total);
        if (total == 0 && sysHasEtc) {
            logger().debugf("Data volume insufficient to trigger migration to system layer");
            // May return a different commit than it was given, as for a partial one that gets
            // rebuilt; the ref below must point at the commit actually returned.
            std::string used = TRY_WRAP(ensureSystemCommitExists(result.SysCommit),
                                        "failed to ensure system commit exists: %w");
            if (used != result.SysCommit) result.SysCommit = used;
            if (!branch.empty())
                TRY_WRAP(ostree::lib::CreateRefForce(std::string(kSystemRepo), result.SysCommit, branch),
                         "failed to create ref: %w");
        } else {
            // Also reached with a total of 0 when the system has no /etc. The branch is passed
            // along, so no ref is set here.
            result.SysCommit = TRY_WRAP(migrateToSystem(lists, result.SysCommit, checkout, branch),
                                        "failed to move to system: %w");
        }
    }

    // Runs after the last merge and the migration, because a commit cannot hold the character
    // devices that stand for whiteouts.
    TRY_WRAP(replaceCharFiles(checkout), "failed to replace char files: %w");
    TRY(makeDirs(checkout, {{"etc", 0755}, {"opt", 0755}, {"usr", 0755}}, pruned));

    updateBackupProgress(5);
    logger().infof("Submitting changes to ostree...");
    // "--consume" uses up the checkout, so nothing may read it afterwards. "--parent=none" gives
    // the commit no history.
    result.DataCommit = TRY_WRAP(ostree::lib::Commit(std::string(kDataRepo), branch, checkout,
                                                {"--subject=Submit changes to data layer", "--link-checkout-speedup",
                                                 "--consume", "--parent=none", "--add-metadata-string=orvane.format=1"}),
                                 "failed to commit directory %s to data repo: %w", checkout);
    logger().debugf("New commit %s for data repo", result.DataCommit);
    return result;
}

}  // namespace vt::admin
