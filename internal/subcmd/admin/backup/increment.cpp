/*
 * Builds the incremental layer of a snapshot from the booted deployment's layers and commits it to
 * the data repository. getBootedEnvInfo collects the configuration and IDs that the later steps
 * read. prepareIncrementalLayer then fills a directory in one of two ways, chosen by the lower
 * reference: a plain copy of the upper layer, or a hard-linked lower layer with the upper one
 * merged onto it. Both ways gather removed sockets into one list, which is written out before the
 * kernels are added and character devices replaced. The commit comes last because it consumes the
 * directory.
 */
#include "internal/subcmd/admin/backup/increment.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/overlay/overlay.h"
#include "internal/subcmd/admin/deploy/shared_opt.h"
#include "internal/subcmd/admin/deploy/sockets.h"
#include "internal/subcmd/admin/engine/config.h"
#include "internal/subcmd/admin/engine/helpers.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/fd.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/booted/booted.h"
#include "pkg/deployid/deployid.h"
#include "pkg/file/copy.h"
#include "pkg/file/file.h"
#include "pkg/kernel/kernel.h"
#include "pkg/mount/mount.h"
#include "pkg/ostree/lib.h"
#include "pkg/ostree/ostree.h"

namespace vt::admin {

namespace {

// Where the layer's temporary trees lie and whose free space the merges check.
constexpr std::string_view kDataDirSlash = paths::kOstreeDataDir;
constexpr std::string_view kBootDir = paths::kBootDir;
constexpr int kUmountTries = 5;

// A lookup that fails for another reason than absence counts as existing: the copy then
// reports what is wrong.
bool dirExists(const std::string& dir) {
    // An empty path means that no directory is known for the name, which is what a map lookup with
    // operator[] gives for an absent key.
    if (dir.empty()) return false;
    auto e = file::fileExists(dir);
    return !e || *e;
}

void collectSockets(const std::string& outputDir, const std::string& name, std::vector<file::Attributes>& lost) {
    // The output directory is passed as the root, so a socket at <outputDir>/etc/run/app.sock is
    // recorded as /etc/run/app.sock. A failure costs only entries of the list, so it is logged and
    // the backup goes on.
    if (auto r = cleanSocketFiles(path::join(outputDir, name), outputDir, lost, RemoveSockets::Yes); !r)
        logger().warningf("Failed to clean socket files in %s: %v", name, r.error());
}

// Lower reference "none": the upper layer is the whole modification.
Result<void> prepareFromUpper(const std::string& outputDir, const bootedEnvInfo& env,
                              const deploycfg::OptRefsResolution& optRefs, std::vector<file::Attributes>& lost) {
    deploycfg::ModifyDirMap dirs = deploycfg::getModifyDirMap(env.Cfg.Upper, env.BootedDataDeployID);
    // /opt can come from a different layer than etc and usr: with Upper "default" and OptUpper
    // naming a shared layer, the files must be taken from the shared one.
    dirs["opt"] = optRefs.Upper.Dir;
    for (const std::string& name : deploycfg::sysOverlayDirs()) {
        const std::string& src = dirs[name];
        if (!dirExists(src)) continue;
        std::string dst = path::join(outputDir, name);
        logger().debugf("Copying folder %s to %s", src, dst);
        // A real copy rather than hard links: the socket removal that follows works on the output,
        // and the live upper layer keeps its sockets.
        if (auto r = file::copyFolder(src + "/", dst + "/"); !r)
            return errorf("failed to copy folder %s to %s: %w", src, dst, r.error());
        collectSockets(outputDir, name, lost);
    }
    return ok();
}

// Any other lower reference: the lower layer by hard links, the upper layer merged onto it
// over the booted base.
Result<void> prepareFromLowerAndUpper(const std::string& outputDir, const bootedEnvInfo& env,
                                      const deploycfg::OptRefsResolution& optRefs,
                                      std::vector<file::Attributes>& lost) {
    std::string checkout = path::join(kDataDir, env.BootedDataDeployID, kCheckoutName);
    deploycfg::ModifyDirMap lower = deploycfg::getModifyDirMap(env.Cfg.Lower, env.BootedDataDeployID);
    deploycfg::ModifyDirMap upper = deploycfg::getModifyDirMap(env.Cfg.Upper, env.BootedDataDeployID);

    auto made = TRY_WRAP(file::TempDir::createFixed(std::string(kDataDirSlash), "tmp-incr-merge-*"),
                         "failed to create temp work directory: %w");
    file::TempDir work = std::move(made);
    std::string merged = path::join(work.path(), "merged");
    if (::mkdir(merged.c_str(), 0755) != 0)
        return errorf("failed to create overlay mount directory: %w", sysError("mkdir", merged, errno));

    for (const std::string& name : snapshotSysOverlayDirs()) {
        // Unlike the upper-only path, nothing is skipped here: a lower layer without one of these
        // directories makes the backup fail. opt is left out because prepareOptForSnapshot fills
        // it further down.
        std::string src = lower[name];
        std::string dst = path::join(outputDir, name);
        logger().debugf("Copying lower folder %s to %s", src, dst);
        TRY_WRAP(file::hardLinkTree(src, dst), "failed to copy lower folder with hard links: %w");
    }

    logger().debugf("Mounting overlay filesystem with options: %s",
                    mount::overlayOptionText({checkout, env.SysDeployDir}, "", "", {}));
    // With no upper and no work directory the overlay is read-only. It shows the booted base
    // without any modification layer, which the merger needs to tell whether a whiteout still
    // hides something: one for a file that only the lower layer had can be dropped together with
    // that file.
    TRY_WRAP(mount::MountOverlay({checkout, env.SysDeployDir}, "", "", merged), "failed to mount overlay: %w");
    bool mounted = true;
    auto unmount = [&] {
        if (!mounted) return ok();
        // Cleared before the attempt, so a second call does nothing even if the first one failed.
        mounted = false;
        return mount::UmountRecursive(merged, kUmountTries);
    };
    // On a failure the mount goes before the work directory it lies in.
    ScopeGuard unmountOnFailure("unmount " + merged, unmount);

    for (const std::string& name : snapshotSysOverlayDirs()) {
        std::string a = path::join(merged, name), b = path::join(outputDir, name), c = upper[name];
        // The merger replaces the entries it changes, so the hard links to the lower layer
        // that the output holds are never written through.
        auto merger = TRY_WRAP(overlay::Merger::NewMerger(a, b, c, overlay::MergeMode::Copy),
                               "failed to create overlay merger for %s: %w", name);
        // Checked for each directory just before its own merge, so etc may already be merged when
        // the check for usr fails. A shortage surfaces here as an error instead of halfway through
        // a merge.
        TRY_WRAP(merger.CheckFreeSpace(std::string(kDataDirSlash)), "failed to check free space: %w");
        TRY_WRAP(merger.Merge(), "failed to merge overlay FS for (%s, %s, %s): %w", a, b, c);
    }
    // Has to run while the overlay is still mounted, since it reads the base's opt through it.
    TRY_WRAP(prepareOptForSnapshot(outputDir, path::join(merged, "opt"), std::string(kDataDirSlash), optRefs),
             "failed to prepare opt for snapshot: %w");

    logger().debugf("Unmounting overlay filesystem");
    // Dismissed first, so that the explicit call below is the only unmount and its failure ends as
    // a warning, not as a failed backup.
    unmountOnFailure.dismiss();
    if (auto r = unmount(); !r) logger().warningf("Failed to unmount overlay: %v", r.error());

    // Runs after the merges and covers opt too, so sockets from either layer are found in the
    // final tree.
    for (const std::string& name : deploycfg::sysOverlayDirs()) collectSockets(outputDir, name, lost);
    return ok();
}

}  // namespace

// The list is built on the first call and lives as long as the process, so callers may keep the
// reference. It keeps the order of sysOverlayDirs.
const std::vector<std::string>& snapshotSysOverlayDirs() {
    static const std::vector<std::string> dirs = [] {
        std::vector<std::string> out;
        for (const std::string& d : deploycfg::sysOverlayDirs())
            if (d != "opt") out.push_back(d);
        return out;
    }();
    return dirs;
}

Result<bootedEnvInfo> getBootedEnvInfo() {
    bootedEnvInfo env;
    // Cfg is read from the live overlays, so this fails when, for example, /opt is not mounted as
    // one. BootedFullCfg below is loaded by deployment ID instead; the choice of merge path relies
    // on Cfg.
    env.Cfg = TRY_WRAP(getBootedDeployConfig(), "failed to get booted deploy config: %w");
    env.BootedDataDeployID = TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
    env.SysDeployID = TRY_WRAP(getBootedSystemDeployID(), "failed to get booted system deploy ID: %w");
    auto data = TRY_WRAP(deployid::SplitDeployID(env.BootedDataDeployID),
                         "failed to split booted data deploy ID %s: %w", env.BootedDataDeployID);
    auto sys = deployid::SplitDeployID(env.SysDeployID);
    if (!sys)
        return errorf("failed to split commit ID index for booted system deploy ID %s: %w", env.SysDeployID, sys.error());
    env.DataCommitID = data.commitID;
    env.SysCommitID = sys->commitID;
    env.BootedFullCfg = TRY_WRAP(GetDeployConfig(env.BootedDataDeployID),
                                 "failed to load booted full deploy config: %w");
    // The directory is named by the whole deployment ID, not by its commit part.
    env.SysDeployDir = path::join(kSystemDeployDir, env.SysDeployID);
    return env;
}

// On an error the output directory stays partly filled; removing it is up to the caller.
Result<void> prepareIncrementalLayer(const std::string& outputDir, const bootedEnvInfo& env,
                                     const deploycfg::OptRefsResolution& optRefs) {
    std::vector<file::Attributes> lost;
    if (env.Cfg.Lower == deploycfg::kRefNone) {
        TRY(prepareFromUpper(outputDir, env, optRefs, lost));
    } else {
        TRY(prepareFromLowerAndUpper(outputDir, env, optRefs, lost));
    }

    std::string lostFile = path::join(outputDir, kSocketLostIncrementRel);
    // A layer can bring along a list from an earlier increment. It is unlinked rather than
    // overwritten because it may be a hard link into the lower layer, whose copy must keep its
    // content. Failure is fatal here, as a stale list would otherwise be committed.
    if (auto r = file::removeBeneath(outputDir, std::string(kSocketLostIncrementRel), file::Recursive::No); !r)
        return errorf("failed to remove lost socket file %s: %w", lostFile, r.error());
    if (!lost.empty()) {
        if (auto r = saveLostSockets(outputDir, kSocketLostIncrementRel, lost); !r)
            logger().warningf("failed to save lost socket file: %v", r.error());
    }
    std::string boot = path::join(outputDir, "boot");
    // The sync below does not prune, so the directory has to start empty.
    TRY_WRAP(file::mkEmptyDir(boot), "failed to create boot directory: %w");
    TRY_WRAP(kernel::SyncKernel(std::string(kBootDir), boot, kernel::Overwrite::Yes, kernel::Prune::No),
             "failed to sync kernel: %w");
    // ostree commits hold no device nodes, so overlay whiteouts must become regular files first: a
    // whiteout for etc/sys.conf ends up as etc/.ostree-wh.sys.conf.
    TRY_WRAP(replaceCharFiles(outputDir), "failed to replace char files: %w");
    return ok();
}

namespace {

// The commit of a layer directory that is ready, consuming it, in this process.
Result<std::string> commitIncrement(const std::string& snapshotBranch, const std::string& dir, LinkSpeedup linkSpeedup) {
    // For the branch "snapshot/s1" the subject is "snapshot/s1 incremental backup" and the ref is
    // "snapshot/s1-increment". With no parent, each increment stands alone even if the ref already
    // exists.
    std::vector<std::string> options = {"--subject=" + snapshotBranch + std::string(kIncrementSubjectSuffix),
                                        "--parent=none", "--consume"};
    // Worth asking for only when the tree holds many hard links, as it does after a lower layer
    // was linked in.
    if (linkSpeedup == LinkSpeedup::Yes) options.push_back("--link-checkout-speedup");
    return TRY_WRAP(ostree::lib::Commit(std::string(kDataRepo), snapshotBranch + std::string(kIncrementRefSuffix), dir,
                                        options),
                    "failed to commit: %w");
}

}  // namespace

Result<std::string> incrementalBackupAux(const std::string& snapshotBranch, const std::string& dir,
                                         LinkSpeedup linkSpeedup) {
    // Sockets and their list are not handled here, so a caller must have dealt with them before
    // passing the directory in.
    std::string boot = path::join(dir, "boot");
    TRY_WRAP(file::mkEmptyDir(boot), "failed to make empty directory %s: %w", boot);
    TRY_WRAP(kernel::SyncKernel(std::string(kBootDir), boot, kernel::Overwrite::Yes, kernel::Prune::No),
             "failed to sync kernel: %w");
    TRY_WRAP(replaceCharFiles(dir), "failed to replace char files: %w");
    return commitIncrement(snapshotBranch, dir, linkSpeedup);
}

Result<std::string> incrementalBackup(const std::string& snapshotBranch, const bootedEnvInfo& env,
                                      const deploycfg::OptRefsResolution& optRefs) {
    std::string base(kDataDirSlash);
    // Must come first, because the temporary directory is created inside it.
    TRY_WRAP(file::ensureFixedDir(base, 0755), "failed to create directory %s: %w", base);
    // Made and removed through the descriptor of its directory, reached without following a link.
    auto made = TRY_WRAP(file::TempDir::createFixed(base, "tmp-*"), "failed to create temporary directory: %w");
    made.reportTo(logger(), file::kWorkDirReport);
    // The owner stays in scope until the function returns, so the tree is cleaned up when
    // preparation or commit fails as well.
    const std::string tmp = made.path();
    TRY(prepareIncrementalLayer(tmp, env, optRefs));
    // The layer is ready: prepareIncrementalLayer ended with the kernels and the whiteouts that
    // incrementalBackupAux would make again, to the same content, by a second copy of the kernels.
    return commitIncrement(snapshotBranch, tmp, env.Cfg.Lower == deploycfg::kRefNone ? LinkSpeedup::No : LinkSpeedup::Yes);
}

}  // namespace vt::admin
