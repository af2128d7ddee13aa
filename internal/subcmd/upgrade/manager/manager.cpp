/*
 * Changes the configured remotes and runs downloads and upgrades, each under a lock. Adding or
 * deleting a remote takes the global lock, changes the remote's config file and then rebuilds the
 * ostree remotes from the config files. Download and Upgrade take the upgrade lock, make sure
 * their directories exist and pass the work on together with the status descriptor, which
 * NewManager accepts only if it fits an int.
 */
#include "internal/subcmd/upgrade/manager/manager.h"

#include <climits>

#include "internal/filelock/filelock.h"
#include "internal/global/global.h"
#include "internal/subcmd/upgrade/base/logger.h"
#include "internal/subcmd/upgrade/base/paths.h"
#include "internal/subcmd/upgrade/cache/cache.h"
#include "internal/subcmd/upgrade/plan/plan.h"
#include "internal/subcmd/upgrade/remote/remote.h"
#include "pkg/base/format.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/file/file.h"

namespace vt::upgrade {

Result<std::unique_ptr<ostreeManager>> newOSTreeManager(uint64_t fd) {
    // Checked before the cast: 2147483648 does not fit an int and would turn into another number.
    // Zero is accepted.
    if (fd > static_cast<uint64_t>(INT_MAX)) return errorf("failed to create status file from fd %d", fd);
    return std::make_unique<ostreeManager>(static_cast<int>(fd));
}

Result<Manager> NewManager(uint64_t fd) {
    std::unique_ptr<ostreeManager> m = TRY(newOSTreeManager(fd));
    return Manager(std::move(m));
}

Result<void> ostreeManager::AddRemote(const std::string& name, const std::string& url,
                                      const std::vector<std::string>& options, const std::string& gpgKeyFile) {
    if (name.empty()) return errorf("name is required");
    if (url.empty()) return errorf("url is required");
    // The name is checked before the lock is taken, so a bad one fails at once instead of waiting.
    TRY(checkRemoteName(name));
    TRY(filelock::LockGlobal(global::runSettings().lockWait));
    TRY_WRAP(AddRemoteConfigFile(name, url, options, gpgKeyFile), "failed to add remote config file: %w");
    // Must follow the write, since the update works from the config files. If it fails, the new
    // file stays in place.
    TRY_WRAP(UpdateOstreeRemotes(), "failed to update remotes: %w");
    return {};
}

Result<void> ostreeManager::DeleteRemote(const std::string& name) {
    if (name.empty()) return errorf("remote name is required");
    TRY(checkRemoteName(name));
    TRY(filelock::LockGlobal(global::runSettings().lockWait));
    // The file goes first, so that the update no longer finds the remote and can drop what was
    // cached for it.
    TRY_WRAP(DeleteRemoteConfigFile(name), "failed to delete remote config file: %w");
    TRY_WRAP(UpdateOstreeRemotes(), "failed to update remotes: %w");
    return {};
}

Result<std::vector<interfaces::RemoteRepoInfo>> ostreeManager::GetRemotes() {
    auto remotes = TRY_WRAP(LoadRemoteConfigs(), "failed to load remote configs: %w");
    std::vector<interfaces::RemoteRepoInfo> out;
    // The table is ordered by name in byte order already.
    for (const auto& [name, settings] : remotes) {
        auto url = settings.find(std::string(kUrlKey));
        // A remote without a url setting is still listed, with an empty URL.
        out.push_back(interfaces::RemoteRepoInfo{name, url == settings.end() ? std::string() : url->second});
    }
    return out;
}

Result<UniqueFd> lockUpgrade() {
    const std::string dir(kUpgradeLockDir);
    // The lock file is created in this directory, so the directory has to exist first.
    TRY_WRAP(file::ensureFixedDir(dir, 0755), "failed to create directory %s: %w", dir);
    const global::LockWait& wait = global::runSettings().lockWait;
    // The returned descriptor is the lock itself: a caller must keep it in a variable until its
    // work is done, because closing it lets the next run in.
    return filelock::LockFile(std::string(kUpgradeLockFile), wait.global, wait.timeout, wait.callback);
}

Result<void> ostreeManager::Download(unsigned speedLimit) {
    UniqueFd lock = TRY(lockUpgrade());
    const std::string cacheDir(kDebCacheDir);
    TRY_WRAP(file::ensureFixedDir(cacheDir, 0755), "failed to create directory %s: %w", cacheDir);
    auto r = DownloadByQuery(Checkout::Yes, statusFd, speedLimit);
    if (r) return {};
    // Only FailedToGetUpgrade leads to the second way, through the analyzer and without checkouts;
    // any other error is final.
    if (!is<FailedToGetUpgrade>(r.error())) return errorf("failed to download packages by query: %w", r.error());
    logger().warningf("failed to query upgrade package: %v", r.error());
    PackageAnalyzer analyzer = TRY_WRAP(NewPackageAnalyzer(), "failed to create package analyzer: %w");
    return analyzer.Download(Checkout::No, statusFd, speedLimit);
}

Result<void> ostreeManager::Upgrade(unsigned speedLimit) {
    UniqueFd lock = TRY(lockUpgrade());
    logger().infof("start upgrade");
    // Under the lock nothing else uses the install directories: whatever is mounted there or
    // built beside them was left by a run that was killed.
    clearInstallLeftovers();
    const std::string sysPackages = path::join(std::string(kSysrootOstree), std::string(kPackagesSubdir));
    const std::string dataPackages = path::join(std::string(kPersistentOstree), std::string(kPackagesSubdir));
    for (const auto& d : {std::string(kDebCacheDir), sysPackages, dataPackages,
                          path::join(std::string(kSysrootOstree), std::string(kArchivesSubdir)),
                          path::join(std::string(kPersistentOstree), std::string(kArchivesSubdir))})
        TRY_WRAP(file::ensureFixedDir(d, 0755), "failed to create directory %s: %w", d);
    // Set before the analyzer exists, so the checkouts go on every return from here on, after
    // success as after failure. It is declared after the lock and so runs while the lock is still
    // held. The archive directories are kept.
    ScopeGuard removeCheckouts("remove the package checkouts", [&] {
        for (const auto& d : {sysPackages, dataPackages})
            if (auto r = file::removeAllFixed(d); !r) logger().warningf("failed to remove directory: %v", r.error());
    });
    PackageAnalyzer analyzer = TRY_WRAP(NewPackageAnalyzer(), "failed to create package analyzer: %w");
    TRY_WRAP(analyzer.Download(Checkout::Yes, statusFd, speedLimit), "failed to download packages: %w");
    // Reached only when every download succeeded, and uses the same analyzer that made the
    // checkouts.
    return analyzer.Upgrade(statusFd, speedLimit);
}

}  // namespace vt::upgrade
