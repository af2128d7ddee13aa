// Planning and fetching an upgrade: where each package comes from (a current package ref, a
// verified .deb in the cache, a ref to pull from a remote of its repository, or a .deb from
// apt), the two-step pulls and apt downloads that fill the caches, and the "dlstatus" progress
// lines on the status descriptor. Two planners: apt's simulated dist-upgrade (PackageAnalyzer)
// and the update service's query program (DownloadByQuery).
//
//   PackageAnalyzer a = TRY(NewPackageAnalyzer());
//   TRY(a.Download(Checkout::No, status, speedKiB));       // caches filled, progress written
//   auto [cached, pending] = a.GetCachedStatus();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/subcmd/upgrade/apt/apt.h"
#include "internal/subcmd/upgrade/base/status.h"
#include "internal/subcmd/upgrade/store/store.h"
#include "pkg/base/error.h"
#include "pkg/debtree/debtreefs.h"
#include "pkg/ostree/pull/pull.h"

namespace vt::upgrade {

enum class Checkout { Yes, No };

inline constexpr std::string_view kQueryProgram = "/usr/bin/karsto-upgrade-query";
inline constexpr std::string_view kRoutelleDestination = "org.orvane.ypq.Karsto1.Routelle";
inline constexpr std::string_view kRoutellePath = "/org/orvane/ypq/Karsto1/Routelle";
inline constexpr std::string_view kRoutelleInterface = "org.orvane.ypq.Karsto1.Routelle";

// ---- mirror and origin decisions ----

// True when the origin names none of the ostree-preferred-domains (false when either is empty).
bool isFromThirdPartyRepo(const std::string& origin);
using RoutelleQuery = std::function<Result<std::string>(const std::string& uri, const std::string& official,
                                                        const std::string& mirror)>;
using RedirectResolver = std::function<Result<std::string>(const std::string& uri)>;
// The redirect resolver the mirror test uses; resolveHTTPRedirects unless a test replaces it.
RedirectResolver& redirectResolver();
// HEAD with redirects followed (at most ten, 60 seconds a request); the last URL of the chain.
Result<std::string> resolveHTTPRedirects(const std::string& uri);
// The update service's Query on the system bus (25-second deadline).
Result<std::string> queryRoutelleURL(const std::string& uri, const std::string& official, const std::string& mirror);
// True when the service would fetch the package from a mirror outside the official source.
bool checkThirdPartyMirrorWithQuery(const std::optional<RoutellesConfig>& config, const std::string& uri,
                                    const RoutelleQuery& query);

// ---- the apt planner ----

struct PackageBaseInfo {
    std::string Name;
    std::string Version;
    std::string Arch;
};

struct DebDownloadInfo {
    PackageBaseInfo BaseInfo;
    std::string URL;
    int64_t Size = 0;
    std::string Hash;
};

struct OstreeDownloadInfo {
    PackageBaseInfo BaseInfo;
    std::string Repo;
    std::string Remote;
    std::string Ref;
};

struct PackageCacheInfo {
    std::string OstreeRepo;
    std::string OstreeRef;
    std::string DebFile;
};

// The counters of one download, shared with apt's status reader.
struct DownloadCounters {
    std::atomic<uint64_t> total{0};
    std::atomic<uint64_t> transferred{0};
};

struct DownloadPolicy {
    std::map<std::string, DebDownloadInfo> DebDownloadInfoMap;
    std::map<std::string, OstreeDownloadInfo> OstreeDownloadInfoMap;
    std::map<std::string, PackageCacheInfo> PackageCacheInfoMap;
    std::map<std::string, DownloadInfo> DownloadInfoMap;

    std::string DetailsInfo() const;
    Result<void> Download(Checkout checkout, const StatusFile& status, uint64_t speedKiB);
};

struct CachedStatus {
    std::vector<std::string> cached;
    std::vector<std::string> pending;
};

struct CachedInfo {
    std::string repo;
    std::string ref;
    std::string deb;
};

class PackageAnalyzer {
public:
    std::vector<AptRecord> AptRecords;
    std::map<std::string, std::string> SystemPackageList;
    std::map<std::string, RepoRemoteSummary> RepoRemoteSummaryMap;
    std::map<std::string, std::string> CodeNameMap;
    std::map<std::string, DownloadInfo> DownloadInfoMap;

    CachedInfo GetCachedInfo(const std::string& name, const std::string& version, const std::string& arch) const;
    bool IsCached(const std::string& name, const std::string& version, const std::string& arch) const;
    CachedStatus GetCachedStatus() const;
    DownloadPolicy GetDownloadPolicy() const;
    Result<void> Download(Checkout checkout, const StatusFile& status, uint64_t speedKiB) const;
    // Installs the plan: the checked-out package trees of both repositories shown as virtual
    // .deb files, joined with the downloaded ones in the overlay package directory, installed by
    // apt from the local repository; every mount is gone again on return. The speed is unused.
    Result<void> Upgrade(const StatusFile& status, uint64_t speedKiB) const;
};

Result<PackageAnalyzer> NewPackageAnalyzer();

// ---- installation ----

inline constexpr std::string_view kOverlayWorkDir = "/persistent/ostree/debtree/ovl-work";
inline constexpr std::string_view kOverlayMountDir = "/persistent/ostree/debtree/ovl-mnt";
inline constexpr std::string_view kArchivesSubdir = "debtree/archives";

// The package filesystem of one repository root: the trees in root/debtree/packages shown as
// virtual .deb files at root/debtree/archives. Unmounted when the owner goes (a failure is a
// warning); the mount point is then detached lazily should the unmount be refused.
class DebtreeFSMount {
public:
    explicit DebtreeFSMount(std::unique_ptr<debtree::DebTreeMount> m) : mount_(std::move(m)) {}
    DebtreeFSMount(DebtreeFSMount&&) noexcept = default;
    DebtreeFSMount& operator=(DebtreeFSMount&&) noexcept = default;
    ~DebtreeFSMount();
    const std::string& mountPoint() const { return mount_->mountPoint(); }
    Result<void> Unmount();

private:
    std::unique_ptr<debtree::DebTreeMount> mount_;
};

Result<DebtreeFSMount> MountDebtreeFS(const std::string& root);

// Takes down what an earlier run that was killed may have left: mounts on the archive
// directories and the overlay package directory, and the local apt repository. Failures are
// warnings.
void clearInstallLeftovers();

Result<std::map<std::string, std::string>> GetPackageCodeName(const std::vector<std::string>& names);
// The request name:arch=version for the key's package.
Result<DownloadInfo> getPackageDownloadInfo(const std::string& key, const std::string& version, const std::string& arch);
// The ref is complete and some remote of the repository lists it at the local commit.
bool isLatestCommit(const std::string& repo, const std::string& ref, const RepoRemoteSummary& summary);
// The file's size and its digest ("SHA1", "MD5Sum", "SHA256" or "SHA512", colon, lower-case hex).
bool verifyDebFile(const std::string& path, int64_t size, const std::string& hash);

// ---- download ----

// A KiB-per-second limit in bytes per second for the pulls (0 stays 0: no limit).
uint32_t bytesPerSecond(uint64_t speedKiB);
// transferred × 100 / total, capped at 100; 0 when total is 0.
double calcDownloadPercentage(uint64_t transferred, uint64_t total);
// Removes a file of the package's name in the cache directory before apt downloads it: a file
// that is there failed its verification, and apt would keep it instead of fetching it again.
void removeStaleDeb(const std::string& name, const std::string& version, const std::string& arch);
// The incomplete refs of a failed pull, handed over to .deb download in the policy.
Result<std::vector<std::string>> handleOstreePullFailure(DownloadPolicy& policy, const std::string& repo,
                                                         const std::vector<std::string>& refs);
ostree::pull::ProgressCallback newProgressUpdateCallback(uint64_t base, uint64_t total, const StatusFile& status,
                                                         double weight);
// apt's status line of one .deb download turned into the whole download's percentage.
LineFn newDebProgressCallback(DownloadCounters& counters, int64_t size, const StatusFile& status, double weight);

// ---- the query planner ----

struct UpgradePackageInfo {
    std::string Name;
    std::string InstalledVersion;
    std::string CandidateVersion;
    std::string Architecture;
    std::string Codename;
    std::string Component;
    std::string Site;
    std::string Filename;
    int64_t Size = 0;
    int64_t InstalledSize = 0;
    std::string Hash;
    std::string URI;
};

// The payload that marks a failed query among other errors.
struct FailedToGetUpgrade {};
inline constexpr std::string_view kFailedToGetUpgradeText = "failed to get upgrade packages by query";

Result<std::vector<UpgradePackageInfo>> parseUpgradePackageInfo(std::string_view json);
Result<std::vector<UpgradePackageInfo>> getUpgradePackageInfo(const std::string& sourceList,
                                                              const std::string& sourceParts, bool allowDowngrades);
Result<void> downloadUpgradePackages(Checkout checkout, const std::vector<UpgradePackageInfo>& packages,
                                     const StatusFile& status, uint64_t speedKiB);
Result<void> DownloadByQuery(Checkout checkout, const StatusFile& status, uint64_t speedKiB);
Result<CachedStatus> GetCachedStatusByQuery();

}  // namespace vt::upgrade
