// The install driver: both repositories' package trees mounted as virtual .deb files, joined with
// the downloaded .deb files in one overlay directory, and apt run over a local repository made
// from that directory. Every mount is an owned object, taken down in reverse order on every way
// out.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "internal/subcmd/upgrade/apt/apt.h"
#include "internal/subcmd/upgrade/base/logger.h"
#include "internal/subcmd/upgrade/base/paths.h"
#include "internal/subcmd/upgrade/plan/plan.h"
#include "pkg/base/format.h"
#include "pkg/base/path.h"
#include "pkg/file/file.h"
#include "pkg/mount/mount.h"

namespace vt::upgrade {

namespace {

constexpr int kOverlayUnmountTries = 5;

// The overlay package directory, unmounted with everything below it when the owner goes.
class OverlayMount {
public:
    explicit OverlayMount(std::string target) : target_(std::move(target)) {}
    OverlayMount(const OverlayMount&) = delete;
    OverlayMount& operator=(const OverlayMount&) = delete;
    ~OverlayMount() {
        logger().debugf("Defer unmounting overlay filesystem");
        if (auto r = mount::UmountRecursive(target_, kOverlayUnmountTries); !r)
            logger().warningf("Failed to unmount overlay: %v", r.error());
    }

private:
    std::string target_;
};

bool atOrBelow(const std::string& mountDir, const std::string& dir) {
    return mountDir == dir || mountDir.starts_with(dir + "/");
}

}  // namespace

DebtreeFSMount::~DebtreeFSMount() {
    if (!mount_) return;
    if (auto r = Unmount(); !r) logger().warningf("failed to unmount debtreefs: %v", r.error());
}

Result<void> DebtreeFSMount::Unmount() {
    if (!mount_) return {};
    auto r = mount_->Unmount();
    // A refused unmount leaves the handle to detach the mount point lazily.
    mount_.reset();
    return r;
}

Result<DebtreeFSMount> MountDebtreeFS(const std::string& root) {
    auto fs = debtree::NewDebTreeFS(path::join(root, std::string(kPackagesSubdir)));
    auto m = TRY(debtree::MountDebTreeFS(std::move(fs), path::join(root, std::string(kArchivesSubdir))));
    return DebtreeFSMount(std::move(m));
}

void clearInstallLeftovers() {
    const std::vector<std::string> mountPoints = {std::string(kOverlayMountDir),
                                                  path::join(std::string(kPersistentOstree), std::string(kArchivesSubdir)),
                                                  path::join(std::string(kSysrootOstree), std::string(kArchivesSubdir))};
    auto mounts = mount::GetCurrentMounts();
    if (!mounts) {
        logger().warningf("failed to read the mount table: %v", mounts.error());
    } else {
        std::vector<std::string> stale;
        for (const auto& m : *mounts)
            for (const auto& dir : mountPoints)
                if (atOrBelow(m.Dir, dir)) stale.push_back(m.Dir);
        // Deepest first; a package filesystem whose server died answers nothing, not even a
        // stat, so the mount is taken away without looking at it, lazily when it is busy.
        std::sort(stale.begin(), stale.end(), std::greater<>());
        for (const auto& dir : stale) {
            logger().infof("unmounting %s left by an earlier run", dir);
            if (mount::Umount(dir)) continue;
            if (auto r = mount::UmountLazy(dir); !r) logger().warningf("failed to unmount %s: %v", dir, r.error());
        }
    }
    const std::string repoDir = localAptRepoConfig(path::join(path::dir(std::string(kOverlayMountDir)), "local-repo")).repoDir;
    if (auto st = file::lstatPath(repoDir); st) {
        logger().infof("removing local apt repository %s left by an earlier run", repoDir);
        if (auto r = file::removeAllFixed(repoDir); !r) logger().warningf("failed to remove %s: %v", repoDir, r.error());
    }
    // The package checkouts, which the end of every upgrade removes: a checkout that a kill cut
    // short leaves its temporary directory full, and every later checkout of that package would
    // fail on it.
    for (const auto& root : {std::string(kSysrootOstree), std::string(kPersistentOstree)}) {
        const std::string dir = path::join(root, std::string(kPackagesSubdir));
        if (!file::lstatPath(dir)) continue;
        logger().infof("removing package checkouts %s left by an earlier run", dir);
        if (auto r = file::removeAllFixed(dir); !r) logger().warningf("failed to remove %s: %v", dir, r.error());
    }
}

Result<void> PackageAnalyzer::Upgrade(const StatusFile& status, uint64_t) const {
    if (AptRecords.empty()) return {};
    // Declared in the order of registration: destroyed overlay first, then the data repository's
    // package filesystem, then the system repository's.
    DebtreeFSMount sysFS = TRY_WRAP(MountDebtreeFS(std::string(kSysrootOstree)), "failed to mount debtreefs: %w");
    DebtreeFSMount dataFS = TRY_WRAP(MountDebtreeFS(std::string(kPersistentOstree)), "failed to mount debtreefs: %w");
    for (const auto& d : {std::string(kOverlayWorkDir), std::string(kOverlayMountDir)})
        TRY_WRAP(file::ensureFixedDir(d, 0755), "failed to create directory: %w");
    TRY_WRAP(mount::MountOverlayWithOptions({dataFS.mountPoint(), sysFS.mountPoint()}, std::string(kDebCacheDir),
                                            std::string(kOverlayWorkDir), std::string(kOverlayMountDir), {}),
             "failed to mount overlay: %w");
    OverlayMount overlay{std::string(kOverlayMountDir)};
    TRY_WRAP(UpgradeByLocalAptRepo(AptRecords, std::string(kOverlayMountDir), status), "failed to install packages: %w");
    logger().infof("install packages done");
    return {};
}

}  // namespace vt::upgrade
