#include "internal/subcmd/admin/backup/init_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/overlay/overlay.h"
#include "internal/subcmd/admin/deploy/sockets.h"
#include "internal/subcmd/admin/engine/helpers.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/fd.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/deployid/deployid.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"
#include "pkg/kernel/kernel.h"
#include "pkg/mount/mount.h"
#include "pkg/ostree/lib.h"
#include "pkg/ostree/ostree.h"

namespace vt::admin {

namespace {

// The live directories copied into the overlay, in this order.
constexpr const char* kLiveDirs[] = {"usr", "etc", "opt"};
// Kernel sets the live /usr carries that the running /boot may lack.
constexpr std::string_view kLiveKernelStoreRel = "usr/share/vantrel/boot";
constexpr std::string_view kGrubOstreeRel = "etc/grub.d/15_ostree";
constexpr int kUmountTries = 3;

Error sysErrAt(const char* op, const std::string& p, int code) { return sysError(op, p, code); }

// Leaves a real directory at `dir`: whatever else stands there (a symbolic link above all, which
// a copy into the directory would follow) is removed first.
Result<void> replaceNonDirectory(const std::string& dir) {
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return ok();
        return errorf("failed to lstat %s: %w", dir, sysErrAt("lstat", dir, errno));
    }
    if (S_ISDIR(st.st_mode)) return ok();
    TRY_WRAP(file::removeAll(dir), "failed to remove %s: %w", dir);
    return ok();
}

Result<void> runRsync(const std::string& src, const std::string& dst) {
    executil::Cmd cmd{.path = std::string(kRsyncProgram),
                      .args = {"-azAX", "--delete", path::operand(src) + "/", path::operand(dst) + "/"}};
    return executil::run(cmd);
}

// The copy of the live system into the overlay mounted on `mnt`.
Result<void> copyLiveSystem(const std::string& liveRoot, const std::string& mnt) {
    std::string etc = path::join(mnt, "etc");
    TRY(replaceNonDirectory(etc));
    TRY_WRAP(file::mkdirAll(etc, 0755), "failed to create directory: %w");

    for (const char* name : kLiveDirs) {
        std::string shown = std::string("/") + name;
        std::string dst = path::join(mnt, name);
        // A link in the overlay's tree (a system tree may carry /opt as one) would lead the copy
        // out of the overlay: it gives way to a directory.
        TRY(replaceNonDirectory(dst));
        TRY_WRAP(file::mkdirAll(dst, 0755), "failed to create %s: %w", shown);
        TRY_WRAP(runRsync(path::join(liveRoot, name), dst), "failed to run rsync: %w");
    }

    TRY_WRAP(file::removeBeneath(mnt, "usr/etc", file::Recursive::Yes), "failed to remove usr/etc: %w");
    TRY_WRAP(file::removeBeneath(mnt, "usr/opt", file::Recursive::Yes), "failed to remove usr/opt: %w");

    std::vector<file::Attributes> lost;
    TRY_WRAP(cleanSocketFiles(path::join(mnt, "opt"), mnt, lost, RemoveSockets::Yes),
             "failed to clean socket files: %w");
    if (!lost.empty()) {
        if (auto r = saveLostSockets(mnt, kSocketLostRel, lost); !r)
            logger().warningf("failed to save lost socket file: %v", r.error());
    }

    if (auto r = file::removeBeneath(mnt, std::string(kGrubOstreeRel), file::Recursive::No); !r)
        return errorf("failed to remove grub.d/15_ostree: %w", r.error());

    std::string liveBoot = path::join(liveRoot, "boot");
    TRY_WRAP(kernel::SyncKernel(path::join(liveRoot, kLiveKernelStoreRel), liveBoot, kernel::Overwrite::No,
                                kernel::Prune::No),
             "failed to copy kernel to /boot: %w");
    TRY_WRAP(backupBootFrom(liveBoot, mnt), "failed to backup boot: %w");
    return ok();
}

}  // namespace

Result<void> backupBootFrom(const std::string& bootDir, const std::string& root) {
    std::string boot = path::join(root, "boot");
    TRY(replaceNonDirectory(boot));
    TRY_WRAP(file::mkdirAll(boot, 0700), "failed to create directory %s: %w", boot);
    TRY_WRAP(kernel::SyncKernel(bootDir, boot, kernel::Overwrite::Yes, kernel::Prune::No), "failed to sync kernel: %w");
    return ok();
}

Result<void> backupBoot(const std::string& root) { return backupBootFrom("/boot", root); }

Result<interfaces::OSVersionState> initDataLayer(const std::string& baseDir, const std::string& dataCommit,
                                                 const std::string& sysCommit, const std::string& ref) {
    return initDataLayerFrom("/", baseDir, dataCommit, sysCommit, ref);
}

Result<interfaces::OSVersionState> initDataLayerFrom(const std::string& liveRoot, const std::string& baseDir,
                                                     const std::string& dataCommit, const std::string& sysCommit,
                                                     const std::string& ref) {
    logger().infof("Init data layer...");
    TRY_WRAP(file::ensureFixedDir(baseDir, 0755), "failed to create directory %s: %w", baseDir);
    // Made and removed through the descriptor of its directory, reached without following a link.
    auto made = TRY_WRAP(file::TempDir::createFixed(baseDir, "tmp-*"), "failed to create temporary directory: %w");
    made.reportTo(logger(), file::kWorkDirReport);
    const std::string tmp = made.path();
    const std::string checkout = path::join(tmp, kCheckoutName);
    const std::string upper = path::join(tmp, "upper");
    const std::string work = path::join(tmp, "work");
    const std::string mnt = path::join(tmp, "mnt");

    logger().debugf("Checkout %s to %s", dataCommit, checkout);
    // The library writes by the path: it must still lead to the directory made above.
    TRY_WRAP(file::checkFixedDir(tmp), "failed to checkout extension: %w");
    TRY_WRAP(ostree::lib::CheckOutWithOptions(std::string(kDataRepo), dataCommit, "", checkout,
                                         {"-H", "--process-passthrough-whiteouts"}),
             "failed to checkout extension: %w");

    for (const std::string& d : {upper, work, mnt})
        TRY_WRAP(file::ensureFixedDir(d, 0755), "failed to create directory: %w");

    std::string sysDeployID =
        TRY_WRAP(deployid::ReadOstreeParentFile(checkout), "failed to read ostree parent file: %w");
    // The name becomes a path below the system deployments.
    if (auto parts = deployid::SplitDeployID(sysDeployID); !parts)
        return errorf("failed to read ostree parent file: %w", parts.error());
    std::string sysDeployDir = path::join(kSystemDeployDir, sysDeployID);

    {
        // The checkout lies under the system deployment as overlay(A, B) lies in the fold below;
        // every change of the copy lands in the fresh upper directory.
        logger().debugf("Mounting overlay");
        TRY_WRAP(mount::MountOverlay({checkout, sysDeployDir}, upper, work, mnt), "failed to mount overlay: %w");
        bool mounted = true;
        ScopeGuard unmount([&] {
            if (!mounted) return;
            logger().debugf("Unmounting overlay");
            if (auto r = mount::UmountRecursive(mnt, kUmountTries); !r)
                logger().warning(std::source_location::current(), "Error unmounting overlay:", r.error());
        });
        TRY(copyLiveSystem(liveRoot, mnt));
        // The fold reads the upper directory: nothing may change it any more.
        logger().debugf("Unmounting overlay");
        mounted = false;
        TRY_WRAP(mount::UmountRecursive(mnt, kUmountTries), "failed to unmount overlay: %w");
    }

    // overlay(system deployment, checkout) now shows what the overlay showed. Hard links keep
    // the file data where the copy wrote it; the checkout's own entries are only removed or
    // replaced, never written.
    logger().debugf("Merge overlay upper %s into %s", upper, checkout);
    auto merger = TRY_WRAP(overlay::Merger::NewMerger(sysDeployDir, checkout, upper, overlay::MergeMode::HardLink),
                           "failed to create overlay merger for %s: %w", checkout);
    TRY_WRAP(merger.Merge(), "failed to merge overlay upper into checkout: %w");

    logger().debugf("Replace char files...");
    TRY_WRAP(replaceCharFiles(checkout), "failed to replace char files: %w");

    logger().debugf("Commit fuse-mnt to ostree...");
    interfaces::OSVersionState state;
    state.DataCommit = TRY_WRAP(ostree::Commit(std::string(kDataRepo), ref, checkout,
                                               {"--subject=Submit changes to data layer", "--link-checkout-speedup",
                                                "--parent=none", "--add-metadata-string=orvane.format=1", "--consume"}),
                                "failed to commit directory %s to branch %s: %w", checkout, ref);
    logger().debugf("New commit %s for data repo", state.DataCommit);
    state.SysCommit = sysCommit;
    if (!ref.empty())
        TRY_WRAP(ostree::lib::CreateRefForce(std::string(kSystemRepo), sysCommit, ref),
                 "failed to create ref in sys repo: %w");
    logger().infof("Data layer init done");
    return state;
}

}  // namespace vt::admin
