#include "internal/subcmd/upgrade/manager/manager.h"

#include <climits>

#include "internal/filelock/filelock.h"
#include "internal/global/global.h"
#include "internal/subcmd/upgrade/cache/cache.h"
#include "internal/subcmd/upgrade/remote/remote.h"
#include "pkg/base/format.h"

namespace vt::upgrade {

Result<std::unique_ptr<ostreeManager>> newOSTreeManager(uint64_t fd) {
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
    TRY(checkRemoteName(name));
    TRY(filelock::LockGlobal(global::runSettings().lockWait));
    TRY_WRAP(AddRemoteConfigFile(name, url, options, gpgKeyFile), "failed to add remote config file: %w");
    TRY_WRAP(UpdateOstreeRemotes(), "failed to update remotes: %w");
    return {};
}

Result<void> ostreeManager::DeleteRemote(const std::string& name) {
    if (name.empty()) return errorf("remote name is required");
    TRY(checkRemoteName(name));
    TRY(filelock::LockGlobal(global::runSettings().lockWait));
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
        out.push_back(interfaces::RemoteRepoInfo{name, url == settings.end() ? std::string() : url->second});
    }
    return out;
}

Result<void> ostreeManager::Download(unsigned) { return errorf("downloading packages is not supported yet"); }

Result<void> ostreeManager::Upgrade(unsigned) { return errorf("upgrading packages is not supported yet"); }

}  // namespace vt::upgrade
