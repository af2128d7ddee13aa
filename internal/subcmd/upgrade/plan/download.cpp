// Carrying out a download policy: cached refs checked out, package refs pulled in two steps per
// repository and remote, failed pulls handed over to apt, .deb files downloaded, and the
// "dlstatus" lines that report it.
#include <algorithm>
#include <climits>
#include <set>

#include "internal/subcmd/upgrade/base/logger.h"
#include "internal/subcmd/upgrade/base/naming.h"
#include "internal/subcmd/upgrade/base/paths.h"
#include "internal/subcmd/upgrade/plan/plan.h"
#include "internal/subcmd/upgrade/remote/remote.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"
#include "pkg/dpkg/dpkg.h"
#include "pkg/file/file.h"
#include "pkg/utils/utils.h"

namespace vt::upgrade {

namespace {

// Puller maps are keyed by repository, NUL, remote.
std::string pairKey(const std::string& repo, const std::string& remote) { return repo + '\0' + remote; }
// Undoes pairKey by cutting at the first NUL, which a file system path cannot contain. The key
// must come from pairKey: without a NUL, both halves would be the whole key.
std::pair<std::string, std::string> splitPairKey(const std::string& key) {
    size_t nul = key.find('\0');
    return {key.substr(0, nul), key.substr(nul + 1)};
}

FmtValue fmtProgress(const ostree::pull::ProgressUpdateInfo& i) {
    return FmtRecordBuilder("pull.ProgressUpdateInfo")
        .add("Status", i.Status)
        .add("ElapsedSeconds", i.ElapsedSeconds)
        .add("Fetched", i.Fetched)
        .add("Requested", i.Requested)
        .add("BytesTransferred", i.BytesTransferred)
        .add("NeedDownloadSize", i.NeedDownloadSize);
}

// A failed write is logged and otherwise ignored, so a reader that has gone away does not stop the
// download. The warning is a format string with one %v for the error.
void writeStatus(const StatusFile& status, double percentage, const char* warning) {
    if (auto r = WriteDownloadStatus(status, 1, 0, "", percentage); !r) logger().warningf(warning, r.error());
}

}  // namespace

// Converts KiB to bytes and caps the result at UINT32_MAX; 0 stays 0. 1024 gives 1048576, and
// 4194304 would give 4294967296, one too many, so it is capped. The separate test of speedKiB
// catches inputs so large that the product wraps around in 64 bits and looks small.
uint32_t bytesPerSecond(uint64_t speedKiB) {
    if (speedKiB == 0) return 0;
    uint64_t b = speedKiB * 1024;
    return b > UINT32_MAX || speedKiB > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(b);
}

// 50 of 200 gives 25. An unknown total of 0 gives 0 instead of a division by zero, and more bytes
// than planned still give 100.
double calcDownloadPercentage(uint64_t transferred, uint64_t total) {
    if (total == 0) return 0;
    double p = static_cast<double>(transferred) * 100 / static_cast<double>(total);
    return p > 100 ? 100 : p;
}

// base is what earlier pulls transferred and total is the planned sum; both are copied, so they
// stay fixed during this pull. With base 100, 50 bytes transferred, total 300 and weight 0.01, the
// line reports 50 percent scaled to 0.5.
ostree::pull::ProgressCallback newProgressUpdateCallback(uint64_t base, uint64_t total, const StatusFile& status,
                                                         double weight) {
    // The status file outlives the pull that calls back.
    return [base, total, status = &status, weight](const ostree::pull::ProgressUpdateInfo& info) {
        logger().debugf("Pulling progress: %#v", fmtProgress(info));
        writeStatus(*status, calcDownloadPercentage(base + info.BytesTransferred, total) * weight,
                    "Failed to write download status: %v");
    };
}

// Turns apt's percentage for one file into overall progress. The counters are held by reference
// and read for each line, so they must outlive the callback. A line that cannot be parsed is
// logged and skipped.
LineFn newDebProgressCallback(DownloadCounters& counters, int64_t size, const StatusFile& status, double weight) {
    return [&counters, size, status = &status, weight](std::string_view line) {
        auto pct = parseAptProgressInfo(line);
        if (!pct) {
            logger().warningf("failed to parse apt progress info: %v", pct.error());
            return;
        }
        logger().debugf("deb download progress: %.4f", *pct);
        // At 50 percent of a 200 byte file this is 100; with 300 bytes already transferred and a
        // total of 800, the overall progress is 50 percent. A negative size counts as 0.
        auto partial = static_cast<uint64_t>(*pct / 100 * static_cast<double>(size < 0 ? 0 : size));
        logger().debugf("deb transferred size: %s", utils::HumanReadableSize(partial));
        uint64_t total = counters.total.load(), transferred = counters.transferred.load();
        double p = 0;
        if (total != 0) p = std::min(100.0, static_cast<double>(partial + transferred) * 100 / static_cast<double>(total));
        writeStatus(*status, p * weight, "Failed to write download status: %v");
    };
}

// Clears a leftover file of the same name before apt downloads the package, as that file did not
// pass as cached. A failed removal is only a warning.
void removeStaleDeb(const std::string& name, const std::string& version, const std::string& arch) {
    std::string base = GetDebFileName(name, version, arch);
    if (!isPlainFileName(base)) return;
    std::string stale = std::string(kDebCacheDir) + "/" + base;
    if (!file::lstatPath(stale)) return;
    logger().infof("removing unverified cached package %s", stale);
    if (auto r = file::removeFixedFile(stale); !r) logger().warningf("failed to remove file %s: %v", stale, r.error());
}

// Moves the refs that are not valid in the local repository into DebDownloadInfoMap and returns
// them. Refs that did arrive are skipped. OstreeDownloadInfoMap keeps its entries, so the caller
// must use the returned list to leave the moved refs out of the checkout.
Result<std::vector<std::string>> handleOstreePullFailure(DownloadPolicy& policy, const std::string& repo,
                                                         const std::vector<std::string>& refs) {
    auto foreign = TRY_WRAP(dpkg::getForeignArchs(), "failed to get foreign archs: %w");
    std::vector<std::string> handed;
    for (const auto& ref : refs) {
        if (IsValidOstreeRef(repo, ref)) continue;
        handed.push_back(ref);
        PkgBrParts p = parsePkgBrName(ref);
        // The key follows apt's naming: "libfoo" for i386 as a foreign architecture becomes
        // "libfoo:i386", while a native package, or a name that already has a colon, stays as it
        // is.
        std::string key = p.name;
        if (p.name.find(':') == std::string::npos && std::find(foreign.begin(), foreign.end(), p.arch) != foreign.end())
            key += ":" + p.arch;
        DownloadInfo info;
        if (auto it = policy.DownloadInfoMap.find(key); it != policy.DownloadInfoMap.end()) {
            info = it->second;
        } else {
            // A failed query does not drop the package: it is handed over without download data,
            // and apt still gets its name and version.
            logger().warningf("Package %s not found in downloadInfoMap, fetching from apt", key);
            auto got = getPackageDownloadInfo(key, p.version, p.arch);
            if (got)
                info = *got;
            else
                logger().warningf("Failed to get download info for package %s: %v", key, got.error());
        }
        policy.DebDownloadInfoMap[key] = DebDownloadInfo{{key, p.version, p.arch}, info.Uri, info.Size, info.Hash};
    }
    return handed;
}

// The policy is built anew for each call and kept local, because carrying it out changes it when
// pulls fail.
Result<void> PackageAnalyzer::Download(Checkout checkout, const StatusFile& status, uint64_t speedKiB) const {
    logger().infof("downloading packages");
    if (AptRecords.empty()) {
        logger().infof("no packages to download");
        return {};
    }
    DownloadPolicy policy = GetDownloadPolicy();
    logger().infof("%s", policy.DetailsInfo());
    return policy.Download(checkout, status, speedKiB);
}

// Works in a fixed order: check out cached refs, pull commits to learn sizes, add up the total,
// pull the contents, then download .deb files. The .deb step must come last because both pull
// steps can add packages to it.
Result<void> DownloadPolicy::Download(Checkout checkout, const StatusFile& status, uint64_t speedKiB) {
    // With checkout the whole download covers just the first 1 percent of the reported range;
    // without it, the full 100.
    const double weight = checkout == Checkout::Yes ? 0.01 : 1.0;
    const uint32_t pullSpeed = bytesPerSecond(speedKiB);
    if (pullSpeed != 0) logger().debugf("pull speed limit: %d bytes per second", pullSpeed);

    if (checkout == Checkout::Yes) {
        for (const auto& [name, c] : PackageCacheInfoMap) {
            // A cached .deb needs no checkout and stays in the cache directory.
            if (!c.DebFile.empty() || c.OstreeRepo.empty() || c.OstreeRef.empty()) continue;
            PkgBrParts p = parsePkgBrName(c.OstreeRef);
            TRY_WRAP(CheckoutPkg(c.OstreeRepo, c.OstreeRef, p.name, p.version, p.arch, checkoutDirOf(c.OstreeRepo)),
                     "failed to checkout package: %w");
        }
    }

    // Repositories with their remotes in the order first met.
    std::vector<std::pair<std::string, std::vector<std::string>>> repos;
    for (const auto& [key, o] : OstreeDownloadInfoMap) {
        auto r = std::find_if(repos.begin(), repos.end(), [&](const auto& e) { return e.first == o.Repo; });
        if (r == repos.end()) r = repos.insert(repos.end(), {o.Repo, {}});
        if (std::find(r->second.begin(), r->second.end(), o.Remote) == r->second.end()) r->second.push_back(o.Remote);
    }

    DownloadCounters counters;
    // Iterated later in key order, not in the order of repos. Map nodes do not move, so the
    // reference taken below stays valid while more pullers are added.
    std::map<std::string, ostree::pull::Puller> pullers;  // destroyed on every way out
    std::map<std::string, std::vector<std::string>> pairRefs;
    std::set<std::string> failed;
    std::vector<std::string> fallback;

    for (const auto& [repo, remotes] : repos) {
        for (const auto& remote : remotes) {
            std::vector<std::string> refs;
            for (const auto& [key, o] : OstreeDownloadInfoMap)
                if (o.Repo == repo && o.Remote == remote) refs.push_back(o.Ref);
            if (refs.empty()) continue;
            std::string key = pairKey(repo, remote);
            auto& puller = pullers.emplace(key, ostree::pull::NewPuller()).first->second;
            pairRefs[key] = refs;
            logger().debugf("Pulling commit only: repo: %s, remote: %s, remoteRefs: %v", repo, remote, refs);
            // The lambda catches the early return of TRY: a failure to get the HTTP headers lands
            // in r like a failed pull and leads to the fallback, instead of ending the download.
            Result<void> r = [&]() -> Result<void> {
                auto headers = TRY(RemoteHttpHeaders(repo, remote));
                return puller.PullCommitOnly(repo, remote, refs, pullSpeed, headers);
            }();
            if (!r) {
                logger().warningf("Failed to pull commit only: %v, repo: %s, remote: %s, remoteRefs: %v", r.error(), repo,
                                  remote, refs);
                auto handed = TRY(handleOstreePullFailure(*this, repo, refs));
                fallback.insert(fallback.end(), handed.begin(), handed.end());
                // A failed pair adds no pull size and is skipped by the full pull below. Its
                // handed-over packages are counted in the .deb loop that follows.
                failed.insert(key);
                continue;
            }
            counters.total += puller.Size();
        }
    }

    for (const auto& [key, d] : DebDownloadInfoMap) {
        logger().debugf("deb package %s/%s/%s size: %s", d.BaseInfo.Name, d.BaseInfo.Version, d.BaseInfo.Arch,
                        utils::HumanReadableSize(static_cast<uint64_t>(std::max<int64_t>(d.Size, 0))));
        // Negative sizes count as 0; cast directly, they would become huge unsigned numbers.
        counters.total += static_cast<uint64_t>(std::max<int64_t>(d.Size, 0));
    }
    logger().debugf("Total download size: %s", utils::HumanReadableSize(counters.total));

    bool recompute = false;
    for (auto& [key, puller] : pullers) {
        if (failed.contains(key)) continue;
        auto [repo, remote] = splitPairKey(key);
        logger().debugf("Pulling all: repo: %s, remote: %s", repo, remote);
        // The counters are passed by value here, so the callback starts from what the pullers
        // before this one finished.
        auto r = puller.PullAll(newProgressUpdateCallback(counters.transferred, counters.total, status, weight), pullSpeed);
        std::set<std::string> handedSet;
        if (!r) {
            logger().warningf("Failed to pull all: %v, repo: %s", r.error(), repo);
            // Unlike the pull error, a failure of the handover itself ends the download.
            auto handed = TRY(handleOstreePullFailure(*this, repo, pairRefs[key]));
            fallback.insert(fallback.end(), handed.begin(), handed.end());
            handedSet.insert(handed.begin(), handed.end());
            failed.insert(key);
            // The total still contains this puller's size and lacks the .deb files that replace
            // it, so it has to be added up again.
            recompute = true;
        } else {
            counters.transferred += puller.Size();
        }
        if (checkout == Checkout::Yes) {
            // This also runs after a failed pull, for the refs that arrived in full; those handed
            // to apt have nothing to check out.
            for (const auto& [name, o] : OstreeDownloadInfoMap) {
                if (o.Repo != repo || o.Remote != remote || handedSet.contains(o.Ref)) continue;
                PkgBrParts p = parsePkgBrName(o.Ref);
                TRY_WRAP(CheckoutPkg(repo, o.Ref, p.name, p.version, p.arch, checkoutDirOf(repo)),
                         "failed to checkout package: %w");
            }
        }
    }

    if (!fallback.empty())
        logger().infof("Fall back to downloading package from deb repo: %s", strings::join(fallback, ","));
    // Example: pulls of 300 and 200 plus a .deb of 100 make 600. If the first pull fails and its
    // packages come to 250 as .deb files, the new total is 200 + 100 + 250 = 550. The transferred
    // count needs no correction, as a failed pull never added to it.
    if (recompute) {
        logger().warningf("need update total download size");
        uint64_t total = 0;
        for (const auto& [key, puller] : pullers)
            if (!failed.contains(key)) total += puller.Size();
        for (const auto& [key, d] : DebDownloadInfoMap) total += static_cast<uint64_t>(std::max<int64_t>(d.Size, 0));
        counters.total = total;
        logger().debugf("Total download size: %s", utils::HumanReadableSize(total));
        logger().debugf("Transferred size: %s", utils::HumanReadableSize(counters.transferred));
    }

    size_t n = 0;
    for (const auto& [key, d] : DebDownloadInfoMap) {
        ++n;
        logger().infof("[%d/%d] downloading package: %s/%s/%s", n, DebDownloadInfoMap.size(), d.BaseInfo.Name,
                       d.BaseInfo.Version, d.BaseInfo.Arch);
        removeStaleDeb(d.BaseInfo.Name, d.BaseInfo.Version, d.BaseInfo.Arch);
        // The name may carry an architecture, as in "libfoo:i386=1.2". The speed limit goes to apt
        // in KiB, not in the bytes per second used for pulls. The first package that fails ends
        // the download.
        TRY_WRAP(DebDownloadByApt(vt::sprintf("%s=%s", d.BaseInfo.Name, d.BaseInfo.Version), std::string(kDebCacheDir),
                                  speedKiB, newDebProgressCallback(counters, d.Size, status, weight)),
                 "failed to download package: %w");
        // Added after apt is done; until then the callback adds the partial size itself, so the
        // file is not counted twice.
        counters.transferred += static_cast<uint64_t>(std::max<int64_t>(d.Size, 0));
    }

    // Reports the end value even when the sizes were 0 or did not add up to the total.
    writeStatus(status, 100 * weight, "Failed to write final download status: %v");
    return {};
}

}  // namespace vt::upgrade
