// The upgrade manager: the operations behind the `upgrade` commands, reached through the
// Manager facade. Upgrades, download-only runs and cache cleaning hold the upgrade lock.
//
//   Manager m = TRY(NewManager(3));            // progress lines go to descriptor 3
//   TRY(m.AddRemote("main", "https://h/repo", {"gpg-verify=false"}, ""));
//   TRY(m.Upgrade(0));                         // plan, fetch, install; nothing stays mounted
//   TRY(m.UpgradeClean(false, true));          // prints the cache sizes report
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/interfaces/interfaces.h"
#include "internal/subcmd/upgrade/base/status.h"
#include "pkg/base/error.h"
#include "pkg/base/fd.h"
#include "pkg/paths/paths.h"

namespace vt::upgrade {

class ostreeManager : public interfaces::AbstractUpgradeManager {
public:
    explicit ostreeManager(int fd) : statusFd(StatusFile::fromInherited(fd)) {}

    Result<void> AddRemote(const std::string& name, const std::string& url, const std::vector<std::string>& options,
                           const std::string& gpgKeyFile) override;
    Result<void> Clean(interfaces::CleanAll all, interfaces::PrintSizes printSizes) override;
    Result<void> DeleteRemote(const std::string& name) override;
    Result<void> Download(unsigned speedLimit) override;
    Result<std::vector<interfaces::RemoteRepoInfo>> GetRemotes() override;
    Result<void> Upgrade(unsigned speedLimit) override;

    // The status descriptor when the process inherited it (a closed number, or one of the
    // program's own descriptors, gives none); commands other than `upgrade` pass 0 and never
    // write to it.
    StatusFile statusFd;
};

// The lock that keeps upgrades, download-only runs and cache cleaning apart. Not the global
// operation lock: package scripts run during an installation call vantrel themselves.
inline constexpr std::string_view kUpgradeLockDir = paths::kDebtreeDir;
inline constexpr std::string_view kUpgradeLockFile = "/persistent/ostree/debtree/upgrade.lock";

// Takes the upgrade lock, waiting as the root's wait flags say; a busy lock without waiting is
// the lock error with the busy reason. Released when the handle goes.
Result<UniqueFd> lockUpgrade();

// "failed to create status file from fd %d" when the number does not fit a signed integer.
Result<std::unique_ptr<ostreeManager>> newOSTreeManager(uint64_t fd);

class Manager {
public:
    explicit Manager(std::unique_ptr<interfaces::AbstractUpgradeManager> aom) : aom(std::move(aom)) {}

    Result<void> AddRemote(const std::string& name, const std::string& url, const std::vector<std::string>& options,
                           const std::string& gpgKeyFile) {
        return aom->AddRemote(name, url, options, gpgKeyFile);
    }
    Result<void> DeleteRemote(const std::string& name) { return aom->DeleteRemote(name); }
    Result<void> Download(unsigned speedLimit) { return aom->Download(speedLimit); }
    Result<std::vector<interfaces::RemoteRepoInfo>> GetRemotes() { return aom->GetRemotes(); }
    Result<void> Upgrade(unsigned speedLimit) { return aom->Upgrade(speedLimit); }
    Result<void> UpgradeClean(bool all, bool printSizes) {
        return aom->Clean(all ? interfaces::CleanAll::Yes : interfaces::CleanAll::No,
                          printSizes ? interfaces::PrintSizes::Yes : interfaces::PrintSizes::No);
    }

private:
    std::unique_ptr<interfaces::AbstractUpgradeManager> aom;
};

Result<Manager> NewManager(uint64_t fd);

// ---- cache cleaning (Clean) ----

struct FileSizeInfo {
    std::string Name;  // "name"
    int64_t Size = 0;  // "size"
};

// "name:arch" -> version of the running system's packages.
using InstalledPackages = std::map<std::string, std::string>;

Result<void> removeDebCache(const InstalledPackages& installed, bool all);
Result<void> removeRefCache(const InstalledPackages& installed, bool all);
// One line of JSON on standard output: {"files":{location:[{"name","size"}...]},"total":n}.
Result<void> printCacheSizes();
struct RefSize {
    int64_t total = 0;
    std::vector<FileSizeInfo> files;
};
Result<RefSize> GetRefSizeByDetail(const std::string& ref, const std::string& repo);

}  // namespace vt::upgrade
