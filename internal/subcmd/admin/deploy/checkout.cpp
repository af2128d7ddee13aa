#include "internal/subcmd/admin/deploy/checkout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <thread>

#include "internal/deploycfg/deploycfg.h"
#include "internal/filelock/filelock.h"
#include "internal/global/global.h"
#include "internal/subcmd/admin/deploy/dehardlink.h"
#include "internal/subcmd/admin/deploy/recovery.h"
#include "internal/subcmd/admin/deploy/sockets.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/fd.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/deployid/deployid.h"
#include "pkg/file/copy.h"
#include "pkg/file/file.h"
#include "pkg/kernel/kernel.h"
#include "pkg/mount/mount.h"
#include "pkg/ostree/lib.h"
#include "pkg/ostree/ostree.h"

namespace vt::admin {

namespace {

constexpr std::string_view kPassthroughWhiteoutPrefix = ".ostree-wh.";

// The name `name` of `dir` given a file of its own, with the same content and metadata, in place
// of one that has other names too.
Result<void> ownCopyAt(int dirFd, const std::string& dir, const std::string& name) {
    std::string from = path::join(dir, name);
    for (int n = 0;; ++n) {
        std::string tmp = ".vt-own-" + std::to_string(n);
        struct stat st {};
        if (::fstatat(dirFd, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (errno != ENOENT) return sysErr("lstat", path::join(dir, tmp));
        TRY(file::lCopyFile(from, path::join(dir, tmp)));
        if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) return sysErr("rename", from);
        return ok();
    }
}

// What a copying checkout with passthrough whiteouts makes of a tree, done to an extracted tree
// in place: each regular file ".ostree-wh.NAME" becomes the overlay whiteout NAME (a character
// device 0:0 with the marker's owner and mode), and a file with more than one name becomes a
// file of its own, so that a write through the overlay reaches no other file.
Result<void> prepareIncrementTreeAt(int dirFd, const std::string& dir) {
    auto entries = TRY(file::readDirFd(dirFd, dir));
    for (const auto& e : entries) {
        std::string p = path::join(dir, e.name);
        if (e.isDir()) {
            UniqueFd sub = TRY_WRAP(openAtFd(dirFd, e.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW), "failed to open %s: %w", p);
            TRY(prepareIncrementTreeAt(sub.get(), p));
            continue;
        }
        struct stat st {};
        if (::fstatat(dirFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysErr("lstat", p);
        if (e.name.starts_with(kPassthroughWhiteoutPrefix) && e.name.size() > kPassthroughWhiteoutPrefix.size() &&
            S_ISREG(st.st_mode)) {
            std::string name = e.name.substr(kPassthroughWhiteoutPrefix.size());
            std::string whiteout = path::join(dir, name);
            if (::mknodat(dirFd, name.c_str(), (st.st_mode & 07777) | S_IFCHR, 0) != 0)
                return errorf("failed to create whiteout %s: %w", whiteout, sysError("mknod", whiteout, errno));
            if (::fchownat(dirFd, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
                return sysErr("chown", whiteout);
            if (::unlinkat(dirFd, e.name.c_str(), 0) != 0) return sysErr("remove", p);
            continue;
        }
        if (S_ISREG(st.st_mode) && st.st_nlink > 1) TRY(ownCopyAt(dirFd, dir, e.name));
    }
    return ok();
}

// The extracted increment tree at `tree` made what a checkout of it would be, then moved to
// `dst` (copied where the two lie on different file systems).
Result<void> placeIncrementTree(const std::string& tree, const std::string& dst) {
    {
        UniqueFd fd = TRY_WRAP(openFd(tree, O_RDONLY | O_DIRECTORY | O_NOFOLLOW), "failed to open %s: %w", tree);
        TRY_WRAP(prepareIncrementTreeAt(fd.get(), tree), "failed to prepare %s: %w", tree);
    }
    if (::rename(tree.c_str(), dst.c_str()) == 0) return ok();
    if (errno != EXDEV) return errorf("failed to move %s to %s: %w", tree, dst, sysError("rename", tree, errno));
    TRY_WRAP(file::hardLinkTree(tree, dst), "failed to copy %s to %s: %w", tree, dst);
    return ok();
}

// Whether the path exists, not following a link at its end.
Result<bool> lexists(const std::string& p) {
    auto st = file::lstatPath(p);
    if (st) return true;
    if (isErrno(st.error(), ENOENT)) return false;
    return Unexpected(st.error());
}

// Through the directory that holds it, never through a link on the way.
void removeWithWarning(const std::string& dir, std::string_view debugText, std::string_view warnText) {
    logger().debugf(debugText, dir);
    if (auto r = file::removeAllFixed(dir); !r) logger().warningf(warnText, r.error());
}

}  // namespace

Result<void> commitKernelUnderBootLock(const std::string& srcDir, const std::string& kernelDir, kernel::SourceLinks links) {
    // Another run may commit into the boot repository under the boot lock alone (a refresh, the
    // kernel re-sync after an initramfs update).
    TRY_WRAP(filelock::LockBoot(global::runSettings().lockWait), "failed to lock boot: %w");
    ScopeGuard unlock([] {
        if (auto r = filelock::UnlockBoot(); !r) logger().warningf("Failed to unlock boot: %v", r.error());
    });
    return kernel::CommitAndCheckoutKernel(srcDir, kernelDir, links);
}

Result<void> dehardlinkEtcDir(const std::string& dir) {
    auto st = file::statPath(dir);
    if (!st || !S_ISDIR(st->st_mode)) return ok();
    auto own = file::lstatPath(dir);
    if (own && S_ISDIR(own->st_mode)) {
        // In place, one entry at a time: a failure leaves hard links, which the caller's
        // clean-up removes with the checkout.
        TRY_WRAP(replaceWithCopies(dir), "failed to copy etc content: %w");
        return ok();
    }
    std::string bak = dir + ".bak";
    TRY_WRAP(file::removeAll(bak), "failed to backup etc content: %w");
    if (::rename(dir.c_str(), bak.c_str()) != 0) return errorf("failed to backup etc content: %w", sysError("rename", dir, errno));
    if (auto r = file::copyFolder(bak + "/", dir + "/"); !r) {
        if (auto rr = file::removeAll(dir); !rr) logger().warningf("failed to remove partial etc copy %s: %v", dir, rr.error());
        if (::rename(bak.c_str(), dir.c_str()) != 0)
            logger().warningf("failed to restore etc content %s: %v", dir, sysError("rename", bak, errno));
        return errorf("failed to copy etc content: %w", r.error());
    }
    if (auto r = file::removeAll(bak); !r) logger().warningf("failed to remove etc backup dir %s: %v", bak, r.error());
    return ok();
}

Result<SysCheckout> deploySysCommit(const std::string& commit) {
    if (!deployid::IsValidCommitID(commit)) return errorf("invalid system commit ID: %s", commit);
    file::TempDir tmp;
    {
        const std::string parent(kSysrootOstreeDir);
        UniqueFd fd = TRY_WRAP(file::openFixedDir(parent), "failed to create temp checkout dir: %w");
        tmp = TRY_WRAP(file::TempDir::createAt(fd.get(), parent, "tmp-checkout-*"), "failed to create temp checkout dir: %w");
    }
    tmp.reportTo(logger(), {.failed = "failed to remove temp checkout dir: %v", .path = file::ReportPath::No});
    std::string staged = path::join(tmp.path(), kCheckoutName);
    logger().debugf("Deploying system commit: %s to %s", commit, staged);
    // A deployment is never committed again by this process: its links need no notes. The
    // checkout goes by the path, which must still lead to the directory made above.
    TRY_WRAP(file::checkFixedDir(tmp.path()), "failed to checkout system commit: %w");
    std::string used = TRY_WRAP(checkoutSystemWithFallback(commit, staged, {"-H"}, ostree::lib::NoteLinks::No),
                                "failed to checkout system commit: %w");
    std::string id = TRY_WRAP(deployid::GetNextDeployID(std::string(kSystemDeployDir), used),
                              "failed to get next sys deploy ID: %w");
    std::string dir = path::join(kSystemDeployDir, id);
    TRY_WRAP(file::renameFixed(staged, dir), "failed to rename checkout dir: %w");
    ScopeGuard removeDir([&] {
        if (auto r = file::removeAllFixed(dir); !r) logger().warningf("failed to remove sys checkout dir: %v", r.error());
    });
    TRY_WRAP(dehardlinkEtcDir(path::join(dir, "etc")), "failed to dehardlink etc: %w");
    removeDir.dismiss();
    return SysCheckout{dir, id};
}

Result<std::string> moveExtraFilesBackup(const std::string& staging, const std::string& overlayRoot, const std::string& id) {
    if (staging.empty()) return std::string();
    std::string src = path::join(staging, "var-upper");
    TRY_WRAP(file::statPath(src), "failed to stat temporary var-upper directory %s: %w", src);
    std::string target = path::join(overlayRoot, id, "var-upper");
    std::string parent = path::dir(target);
    // Every step below the modification directories through descriptors of directories reached
    // without following a link.
    if (auto r = file::ensureFixedDir(parent, 0755); !r)
        return errorf("failed to create extra backup destination directory %s: %w", parent, r.error());
    auto exists = TRY_WRAP(lexists(target), "failed to stat extra backup destination directory %s: %w", target);
    if (exists) {
        logger().warningf("Extra backup target for deploy %s already exists; replacing it with the current backup", id);
        TRY_WRAP(file::removeAllFixed(target), "failed to remove existing extra backup directory %s: %w", target);
    }
    if (auto r = file::renameFixed(src, target); !r)
        return errorf("failed to move temporary var-upper directory to %s: %w", target, r.error());
    logger().debugf("Moved extra backup files from %s to %s", src, target);
    if (auto r = file::removeEmptyDirFixed(staging); !r)
        logger().warningf("failed to remove empty temporary extra backup directory %s: %v", staging, r.error());
    return target;
}

void cleanupExtraFilesBackup(const std::string& staging, const std::string& moved) {
    for (const std::string& d : {moved, staging}) {
        if (d.empty()) continue;
        if (auto r = file::removeAllFixed(d); !r) logger().warningf("failed to remove extra backup directory %s: %v", d, r.error());
    }
    // The deployment's modification directory that the move made, unless it holds more.
    if (!moved.empty()) {
        std::string parent = path::dir(moved);
        if (auto r = file::removeEmptyDirFixed(parent); !r && !isErrno(r.error(), ENOTEMPTY) && !isErrno(r.error(), EEXIST))
            logger().warningf("failed to remove extra backup directory %s: %v", parent, r.error());
    }
}

Result<CheckoutResult> checkoutForDeploy(const interfaces::OSVersionState& state) {
    CheckoutResult res;
    bool success = false;
    // Removed in its place among the clean-ups below (gone anyway once renamed).
    file::TempDir tmp;
    CleanupStack cleanup;
    // A: the extra-file backup, staged or moved.
    cleanup.push("remove the extra-file backup", [&] {
        if (!success) cleanupExtraFilesBackup(state.ExtraFilesBackupDir, res.extraBackupDir);
    });
    if (!deployid::IsValidCommitID(state.DataCommit)) return errorf("invalid data commit ID: %s", state.DataCommit);

    const std::string dataDir(kDataDir);
    UniqueFd dataFd = TRY_WRAP(file::ensureFixedDir(dataDir, 0755), "failed to create directory %s: %w", dataDir);
    tmp = TRY_WRAP(file::TempDir::createAt(dataFd.get(), dataDir, "tmp-deploy-*"), "failed to create temp deploy dir: %w");
    tmp.reportTo(logger(), {.failed = "failed to remove temp deploy dir: %v", .path = file::ReportPath::No});
    const std::string tmpDeploy = tmp.path();
    // B: the staged data deployment (gone once renamed).
    cleanup.push("remove " + tmpDeploy, [&tmp] { tmp.reset(); });

    SysCheckout sys = TRY_WRAP(deploySysCommit(state.SysCommit), "failed to deploy sys commit: %w");
    // C: the system deployment.
    cleanup.push("remove " + sys.dir, [&success, dir = sys.dir] {
        if (!success) removeWithWarning(dir, "Removing sys checkout dir: %s", "failed to remove sys checkout dir: %v");
    });

    std::string stagedCheckout = path::join(tmpDeploy, kCheckoutName);
    logger().debugf("Checking out data commit: %s to %s", state.DataCommit, stagedCheckout);
    TRY_WRAP(file::checkFixedDir(tmpDeploy), "failed to checkout extension: %w");
    std::string dataCommit =
        TRY_WRAP(checkoutDataWithFallback(state.DataCommit, stagedCheckout, {"-H", "--process-passthrough-whiteouts"},
                                          ostree::lib::NoteLinks::No),
                 "failed to checkout extension: %w");

    std::string newID = TRY_WRAP(deployid::GetNextDeployID(dataDir, dataCommit, {std::string(kOverlayDataDir)}),
                                 "failed to get next deploy ID: %w");
    std::string deployDir = path::join(dataDir, newID);
    TRY_WRAP(file::renameFixed(tmpDeploy, deployDir), "failed to rename deploy dir: %w");
    // D: the data deployment.
    cleanup.push("remove " + deployDir, [&success, deployDir] {
        if (!success) removeWithWarning(deployDir, "Removing data deploy dir: %s", "failed to remove data deploy dir: %v");
    });
    if (::fchmodat(dataFd.get(), newID.c_str(), 0755, 0) != 0)
        return errorf("failed to chmod deploy dir: %w", sysError("chmod", deployDir, errno));

    std::string checkout = path::join(deployDir, kCheckoutName);
    const std::string& increment = state.DataIncrementCommit;
    const std::string& incrementDir = state.DataIncrementDir;
    const bool hasIncrement = !increment.empty() || !incrementDir.empty();
    const std::string bootImmutable(kBootImmutableDir);
    std::string kernelDir = path::join(bootImmutable, newID);
    bool kernelExists = TRY_WRAP(lexists(kernelDir), "failed to check directory %s: %w", kernelDir);
    auto registerKernelDir = [&]() -> Result<void> {
        TRY_WRAP(file::ensureFixedDir(bootImmutable, 0755), "failed to create directory %s: %w", bootImmutable);
        // F: the kernel directory.
        cleanup.push("remove " + kernelDir, [&success, kernelDir] {
            if (!success) removeWithWarning(kernelDir, "Removing next boot dir: %s", "failed to remove next boot dir: %v");
        });
        return ok();
    };
    // Without an increment the kernels come from the checkout's /boot, which the copy of /etc
    // does not touch, so their commit runs beside it. Declared after the clean-ups, the task is
    // joined before any of them runs.
    std::optional<Result<void>> kernelCommitted;
    std::optional<std::jthread> kernelTask;
    if (!kernelExists && !hasIncrement) {
        TRY(registerKernelDir());
        std::string source = path::join(checkout, "boot");
        logger().debugf("Sync kernel from %s to %s", source, kernelDir);
        kernelTask.emplace([&kernelCommitted, source, kernelDir] {
            kernelCommitted = commitKernelUnderBootLock(source, kernelDir, kernel::SourceLinks::Refuse);
        });
    }
    for (const char* name : {"etc", "opt", "usr"}) {
        if (auto r = file::ensureFixedDir(path::join(checkout, name), 0755); !r)
            return errorf("failed to create checkout dir %s: %w", name, r.error());
    }
    TRY_WRAP(dehardlinkEtcDir(path::join(checkout, "etc")), "failed to dehardlink etc: %w");
    if (kernelTask) kernelTask->join();
    if (auto r = createLostSockets(checkout, path::join(checkout, kSocketLostRel), LayerMapping::No); !r)
        logger().warningf("failed to create lost sockets: %v", r.error());

    if (hasIncrement) {
        TRY_WRAP(mount::umountPersistentOstree(), "failed to umount persistent ostree: %w");
        deploycfg::ModifyDirMap m = deploycfg::getModifyDirMap(std::string(deploycfg::kRefDefault), newID);
        std::string modifyDir = path::dir(m.at("usr"));
        logger().debugf("Default modify dir: %s", modifyDir);
        TRY_WRAP(file::ensureFixedDir(modifyDir, 0755), "failed to create directory %s: %w", modifyDir);
        res.modifyDir = modifyDir;
        // E: the default modification directory.
        cleanup.push("remove " + modifyDir, [&success, modifyDir] {
            if (!success) removeWithWarning(modifyDir, "Removing default modify dir: %s", "failed to remove default modify dir: %v");
        });
        if (!incrementDir.empty()) {
            // The tree's kernels are committed below by path: a link there would bring in the
            // files of wherever it points. Refused before any of the tree is moved.
            std::string boot = path::join(incrementDir, "boot");
            if (auto st = file::lstatPath(boot); st && S_ISLNK(st->st_mode))
                return errorf("failed to place increment tree for directory boot: failed to open %s: %w", boot,
                              file::refusedLinkError(boot));
        }
        for (const std::string name : {"etc", "opt", "usr"}) {
            if (!incrementDir.empty()) {
                // An extracted tree that nothing else names: moved in, never linked to an object.
                std::string tree = path::join(incrementDir, name);
                logger().debugf("Moving data increment tree %s to directory: %s", tree, m.at(name));
                if (auto r = placeIncrementTree(tree, m.at(name)); !r)
                    return errorf("failed to place increment tree for directory %s: %w", name, r.error());
                continue;
            }
            logger().debugf("Checking out data increment commit %s subpath %s to directory: %s", increment, "/" + name, m.at(name));
            // By copy: these are the live upper directories, where a write through the overlay
            // would change a hard-linked file in place, and with it the repository's object.
            std::vector<std::string> opts = {"-C", "--process-passthrough-whiteouts"};
            if (auto r = ostree::lib::CheckOutWithOptions(std::string(kDataRepo), increment, "/" + name, m.at(name), opts); !r)
                return errorf("failed to checkout increment commit for directory %s: %w", name, r.error());
        }
        if (auto r = createLostSockets(modifyDir, path::join(modifyDir, "usr-upper", kSocketLostIncrementRel.substr(4)),
                                         LayerMapping::Yes); !r)
            logger().warningf("failed to create lost sockets increment: %v", r.error());
    }

    if (kernelCommitted) {
        TRY_WRAP(*kernelCommitted, "failed to commit and checkout kernel: %w");
        res.kernelDir = kernelDir;
    } else if (!kernelExists) {
        TRY(registerKernelDir());
        std::string source = path::join(checkout, "boot");
        if (!incrementDir.empty()) {
            source = path::join(incrementDir, "boot");
            logger().debugf("Sync kernel from data increment tree %s to %s", source, kernelDir);
        } else if (!increment.empty()) {
            const std::string tmpRoot(kIncrementBootDir);
            TRY_WRAP(file::ensureFixedDir(tmpRoot, 0755), "failed to create directory %s: %w", tmpRoot);
            source = path::join(tmpRoot, newID);
            TRY_WRAP(file::removeAllFixed(source), "failed to remove directory %s: %w", source);
            // G: the checked-out /boot of the increment (registered before the checkout, so that
            // a partial one goes too).
            cleanup.push("remove " + source, [source] {
                if (auto r = file::removeAllFixed(source); !r) logger().warningf("failed to remove directory %s: %v", source, r.error());
            });
            logger().debugf("Checking out data increment commit %s subpath /boot to directory: %s", increment, source);
            if (auto r = ostree::lib::CheckOutWithOptions(std::string(kDataRepo), increment, "/boot", source, {"-C"}); !r)
                return errorf("failed to checkout increment commit for directory /boot: %w", r.error());
        } else {
            logger().debugf("Sync kernel from %s to %s", source, kernelDir);
        }
        // Every source here is a tree's "boot" (the checkout's, the increment's): a link among
        // its kernel files would bring in the file it points to.
        TRY_WRAP(commitKernelUnderBootLock(source, kernelDir, kernel::SourceLinks::Refuse),
                 "failed to commit and checkout kernel: %w");
        res.kernelDir = kernelDir;
    }

    res.extraBackupDir = TRY_WRAP(moveExtraFilesBackup(state.ExtraFilesBackupDir, std::string(kOverlayDataDir), newID),
                                  "failed to move extra backup files: %w");
    res.dataCheckoutDir = checkout;
    res.dataCommit = dataCommit;
    res.sysDeployDir = sys.dir;
    res.sysDeployID = sys.id;
    success = true;
    return res;
}

}  // namespace vt::admin
