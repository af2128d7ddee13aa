// The query planner: the update service's query program names the packages of an upgrade with
// their codename, origin, URI, size and digest; they are sorted into cached and pending ones and
// the pending ones fetched.
#include <algorithm>
#include <set>

#include "internal/subcmd/upgrade/base/logger.h"
#include "internal/subcmd/upgrade/base/naming.h"
#include "internal/subcmd/upgrade/base/paths.h"
#include "internal/subcmd/upgrade/plan/plan.h"
#include "internal/subcmd/upgrade/remote/remote.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"
#include "pkg/utils/utils.h"

namespace vt::upgrade {

namespace {

// Maps the JSON keys to the fields of p, which the caller passes freshly built: a key that the
// program leaves out then stays an empty string or zero instead of keeping a value from another
// package.
Result<void> decode(const Json& j, const std::string& where, UpgradePackageInfo& p) {
    return json::decodeObject(j, where,
                              {json::field("name", p.Name), json::field("installed_version", p.InstalledVersion),
                               json::field("candidate_version", p.CandidateVersion),
                               json::field("architecture", p.Architecture), json::field("codename", p.Codename),
                               json::field("component", p.Component), json::field("site", p.Site),
                               json::field("filename", p.Filename), json::field("size", p.Size),
                               json::field("installed_size", p.InstalledSize), json::field("hash", p.Hash),
                               json::field("uri", p.URI)});
}

// Where one package of the answer stands.
enum class Standing { CurrentRef, CachedDeb, Pending };

// The repository, branch and .deb name are filled in whatever the standing is; the standing tells
// which of them really exists. Pending is the default and remains when neither check succeeds.
struct Classified {
    Standing standing = Standing::Pending;
    std::string repo;
    std::string branch;
    std::string debName;
};

// Reads each repository's summaries the first time a package of it is met.
class Classifier {
public:
    // Keeps a reference to the map, not a copy, so the map must outlive the classifier. Both users
    // declare the map first in the same function.
    explicit Classifier(const std::map<std::string, std::string>& sys) : sys_(sys) {}

    std::string repoOf(const UpgradePackageInfo& p) const { return repoOfPackage(sys_, p.Name, p.Architecture); }

    // A current ref is looked for before a cached .deb, so a package that has both counts as
    // CurrentRef and its file is not hashed.
    Result<Classified> classify(const UpgradePackageInfo& p) {
        Classified c;
        c.branch = makePkgBrName(p.Codename, p.Name, p.CandidateVersion, p.Architecture);
        c.debName = GetDebFileName(p.Name, p.CandidateVersion, p.Architecture);
        c.repo = repoOf(p);
        // The summary is kept per repository, so many packages of one repository cost a single
        // read. A failed read is not stored; it ends the classification with an error.
        auto it = summaries_.find(c.repo);
        if (it == summaries_.end()) {
            auto s = TRY_WRAP(GetRepoRemoteSummary(c.repo), "failed to get remote summary:%w");
            it = summaries_.emplace(c.repo, std::move(s)).first;
        }
        // Without a codename the branch, as in "bookworm/world/2.0/amd64", would lack its first
        // part and is not looked up. The .deb name is built from the query program's answer, so it
        // must be a plain file name before it is joined to the cache directory; otherwise a name
        // with "../" would lead out of it.
        if (!p.Codename.empty() && isLatestCommit(c.repo, c.branch, it->second))
            c.standing = Standing::CurrentRef;
        else if (isPlainFileName(c.debName) && verifyDebFile(path::join(std::string(kDebCacheDir), c.debName), p.Size, p.Hash))
            c.standing = Standing::CachedDeb;
        return c;
    }

private:
    const std::map<std::string, std::string>& sys_;
    std::map<std::string, RepoRemoteSummary> summaries_;
};

SourceSettings sourceSettings() { return parseSourceSettings(aptOptionValue()); }

// Progress is a courtesy to the reader of the descriptor: a failed write is logged and the
// download goes on. The warning must be a format that takes the error as its one argument.
void writeStatus(const StatusFile& status, double percentage, const char* warning) {
    if (auto r = WriteDownloadStatus(status, 1, 0, "", percentage); !r) logger().warningf(warning, r.error());
}

}  // namespace

Result<std::vector<UpgradePackageInfo>> parseUpgradePackageInfo(std::string_view text) {
    auto j = TRY_WRAP(jsonParse(text), "failed to unmarshal json: %v");
    std::vector<UpgradePackageInfo> out;
    // The program may write null for an empty list, which is a valid answer with no packages.
    if (j.is_null()) return out;
    if (!j.is_array())
        return errorf("failed to unmarshal json: %v",
                      newError("json: cannot unmarshal %s into value of type []UpgradePackageInfo", json::typeName(j)));
    for (const auto& e : j) {
        UpgradePackageInfo p;
        // A null element is kept as an entry with empty fields, so the result has as many entries
        // as the array.
        if (!e.is_null()) {
            if (!e.is_object())
                return errorf("failed to unmarshal json: %v",
                              newError("json: cannot unmarshal %s into value of type UpgradePackageInfo", json::typeName(e)));
            if (auto r = decode(e, "", p); !r) return errorf("failed to unmarshal json: %v", r.error());
        }
        out.push_back(std::move(p));
    }
    return out;
}

// Runs the query program and parses what it prints. A source setting that is empty adds no option
// at all, rather than an option with an empty argument.
Result<std::vector<UpgradePackageInfo>> getUpgradePackageInfo(const std::string& sourceList,
                                                              const std::string& sourceParts, bool allowDowngrades) {
    executil::Cmd cmd{.path = std::string(kQueryProgram), .args = {"--json"}};
    if (allowDowngrades) cmd.args.push_back("--allow-downgrades");
    if (!sourceList.empty()) {
        cmd.args.push_back("--sourcelist");
        cmd.args.push_back(path::operand(sourceList));
    }
    if (!sourceParts.empty()) {
        cmd.args.push_back("--sourceparts");
        cmd.args.push_back(path::operand(sourceParts));
    }
    auto out = TRY_WRAP(executil::getOutput(cmd), "karsto-upgrade-query error: %v");
    return parseUpgradePackageInfo(out);
}

// Changes nothing on disk itself and uses the same classifier and the same query arguments as
// DownloadByQuery, so "cached" here means what the download would skip.
Result<CachedStatus> GetCachedStatusByQuery() {
    auto sys = TRY_WRAP(getSysrootPackages(), "failed to get system packages: %w");
    SourceSettings src = sourceSettings();
    auto packages = TRY_WRAP(getUpgradePackageInfo(src.sourceList, src.sourceParts, true),
                             "failed to get upgrade packages: %v");
    Classifier classifier(sys);
    CachedStatus s;
    for (const auto& p : packages) {
        Classified c = TRY(classifier.classify(p));
        (c.standing == Standing::Pending ? s.pending : s.cached).push_back(p.Name);
    }
    return s;
}

// Asks the query program for the packages, checks out those whose ref is current if wanted, notes
// the cached ones for the log and hands the rest to downloadUpgradePackages.
Result<void> DownloadByQuery(Checkout checkout, const StatusFile& status, uint64_t speedKiB) {
    auto sys = TRY_WRAP(getSysrootPackages(), "failed to get system packages: %w");
    SourceSettings src = sourceSettings();
    auto packages = getUpgradePackageInfo(src.sourceList, src.sourceParts, true);
    if (!packages) {
        // The payload lets a caller recognise a failed query by type instead of by text. The text
        // keeps the original error on the first line and adds the fixed sentence on the second.
        return Unexpected(Error::withPayload(packages.error().text() + "\n" + std::string(kFailedToGetUpgradeText),
                                             FailedToGetUpgrade{}, &packages.error()));
    }
    Classifier classifier(sys);
    std::vector<std::string> noted;
    std::vector<UpgradePackageInfo> pending;
    for (const auto& p : *packages) {
        // The checkout directory is made for pending packages as well, because
        // downloadUpgradePackages checks pulled refs out into it without creating it.
        std::string repo = classifier.repoOf(p);
        if (checkout == Checkout::Yes)
            TRY_WRAP(file::ensureFixedDir(checkoutDirOf(repo), 0755), "failed to create checkout dir: %w");
        Classified c = TRY(classifier.classify(p));
        if (c.standing == Standing::CurrentRef) {
            if (checkout == Checkout::Yes)
                TRY_WRAP(CheckoutPkg(c.repo, c.branch, p.Name, p.CandidateVersion, p.Architecture, checkoutDirOf(c.repo)),
                         "failed to checkout package %q: %w", p.Name);
            noted.push_back(vt::sprintf("- %s: %s, %s, %s", p.Name, "", c.branch, c.repo));
        } else if (c.standing == Standing::CachedDeb) {
            noted.push_back(vt::sprintf("- %s: %s, %s, %s", p.Name, c.debName, "", ""));
        } else {
            pending.push_back(p);
        }
    }
    if (!noted.empty())
        logger().infof("Cached packages (Total: %d): \n%s\n", noted.size(), strings::join(noted, "\n"));
    // Called even when nothing is pending: it then fetches nothing but still writes the final 100
    // percent line.
    TRY_WRAP(downloadUpgradePackages(checkout, pending, status, speedKiB), "failed to download packages: %w");
    return {};
}

// Sorts the packages into OSTree pulls and apt downloads, pulls the commits first to learn the
// sizes, then the content, and lets apt fetch the .deb files last. A pull that fails moves its
// packages to apt; a failure in apt or in a checkout ends the whole call.
Result<void> downloadUpgradePackages(Checkout checkout, const std::vector<UpgradePackageInfo>& packages,
                                     const StatusFile& status, uint64_t speedKiB) {
    constexpr double kWeight = 1.0;
    // The zero goes out before the slow lookups below, so the reader sees that work has begun.
    if (!packages.empty()) writeStatus(status, 0, "Failed to write download status: %v");
    auto sys = TRY_WRAP(getSysrootPackages(), "failed to get system packages: %w");
    std::map<std::string, RepoRemoteSummary> summaries;
    for (const auto& repo : {std::string(kDataRepo), std::string(kSysRepo)})
        summaries[repo] = TRY_WRAP(GetRepoRemoteSummary(repo), "failed to get repo remote summary: %w");
    // Stays empty when the settings cannot be read. The mirror test then answers false for every
    // package, so the download continues without mirrors.
    std::optional<RoutellesConfig> routelles;
    if (auto c = getRoutellesConfig())
        routelles = *c;
    else
        logger().warningf("failed to get routelles config: %v", c.error());

    struct PullEntry {
        PackageBaseInfo base;
        std::string repo, remote, branch;
    };
    // Pointers into the caller's list, which stays unchanged for the whole call. Later the
    // packages of failed pulls are added to this list too.
    std::vector<const UpgradePackageInfo*> debs;
    std::vector<PullEntry> pulls;
    for (const auto& p : packages) {
        bool thirdParty = isFromThirdPartyRepo(p.Site);
        bool viaMirror = false;
        // A third-party package goes to apt in any case, so the HTTP request and the bus call of
        // the mirror test are spared.
        if (!thirdParty) {
            logger().debugf("package name: %s, URI: %s", p.Name, p.URI);
            viaMirror = checkThirdPartyMirrorWithQuery(routelles, p.URI, queryRoutelleURL);
        }
        logger().debugf("package %s: foundInThirdPartyRepo=%v, downloadVia3rdPartyMirror=%v", p.Name, thirdParty,
                        viaMirror);
        if (thirdParty || viaMirror) {
            debs.push_back(&p);
            continue;
        }
        std::string repo = repoOfPackage(sys, p.Name, p.Architecture);
        std::string branch = makePkgBrName(p.Codename, p.Name, p.CandidateVersion, p.Architecture);
        std::string found;
        if (auto s = summaries.find(repo); s != summaries.end()) {
            // The first remote that lists the branch is taken and the search stops there. If none
            // does, the package is fetched by apt.
            for (const auto& [remote, summary] : s->second.Summaries) {
                if (summary.Refs.contains(branch)) {
                    found = remote;
                    break;
                }
            }
        }
        if (found.empty())
            debs.push_back(&p);
        else
            pulls.push_back(PullEntry{{p.Name, p.CandidateVersion, p.Architecture}, repo, found, branch});
    }

    std::map<std::string, ostree::pull::Puller> pullers;  // destroyed on every way out
    std::map<std::string, std::vector<std::string>> pairRefs;
    for (const auto& e : pulls) {
        // One puller serves all refs of a repository and remote pair. The NUL separates the two
        // halves because it cannot occur in a path, and it is added as a char: a string literal
        // "\0" would count as empty and add nothing.
        std::string key = e.repo + '\0' + e.remote;
        if (!pullers.contains(key)) pullers.emplace(key, ostree::pull::NewPuller());
        pairRefs[key].push_back(e.branch);
    }
    if (!debs.empty()) {
        std::string text = vt::sprintf("Download deb packages (Total: %d): \n", debs.size());
        for (const auto* p : debs) text += vt::sprintf("- %s/%s/%s\n", p->Name, p->CandidateVersion, p->Architecture);
        logger().infof("%s", text);
    }
    if (!pullers.empty()) {
        std::string text = vt::sprintf("Download ostree packages (Total: %d): \n", pulls.size());
        for (const auto& [key, refs] : pairRefs) {
            size_t nul = key.find('\0');
            text += vt::sprintf("- %s\n- %s\n", key.substr(0, nul), key.substr(nul + 1)) + strings::join(refs, ",");
        }
        logger().infof("%s", text);
    }

    DownloadCounters counters;
    // Holds the keys of pairs whose commit pull failed, so that the content loop passes over them.
    std::set<std::string> failed;
    std::vector<std::string> fallback;
    const uint32_t pullSpeed = bytesPerSecond(speedKiB);
    if (pullSpeed != 0) logger().debugf("pull speed limit: %d bytes per second", pullSpeed);
    // First pass: only the commits are pulled. That gives each puller its size, so the total is
    // complete before the first percentage is worked out.
    for (auto& [key, puller] : pullers) {
        size_t nul = key.find('\0');
        std::string repo = key.substr(0, nul), remote = key.substr(nul + 1);
        const auto& refs = pairRefs[key];
        logger().infof("Pulling commit only: repo: %s, remote: %s, remoteRefs: %v", repo, remote, refs);
        // TRY returns from the enclosing function, here the lambda. An error in the remote's
        // headers is therefore handled like a failed pull and leads to apt instead of ending the
        // whole download.
        Result<void> r = [&]() -> Result<void> {
            auto headers = TRY(RemoteHttpHeaders(repo, remote));
            return puller.PullCommitOnly(repo, remote, refs, pullSpeed, headers);
        }();
        if (!r) {
            logger().warningf("Failed to pull commit only: %v, repo: %s, remote: %s, remoteRefs: %v", r.error(), repo,
                              remote, refs);
            // The refs of the pair were requested together, so all of them go to apt, even if one
            // alone caused the failure.
            fallback.insert(fallback.end(), refs.begin(), refs.end());
            failed.insert(key);
            continue;
        }
        counters.total += puller.Size();
    }
    for (const auto* p : debs) {
        logger().debugf("deb package %s/%s/%s size: %s", p->Name, p->CandidateVersion, p->Architecture,
                        utils::HumanReadableSize(static_cast<uint64_t>(std::max<int64_t>(p->Size, 0))));
        // A negative size counts as 0. Cast directly to an unsigned type, -1 would become a huge
        // number and hold the percentage near zero.
        counters.total += static_cast<uint64_t>(std::max<int64_t>(p->Size, 0));
    }
    logger().debugf("Total download size: %s", utils::HumanReadableSize(counters.total));

    for (auto& [key, puller] : pullers) {
        if (failed.contains(key)) continue;
        size_t nul = key.find('\0');
        std::string repo = key.substr(0, nul), remote = key.substr(nul + 1);
        logger().debugf("Pulling all: repo: %s, remote: %s", repo, remote);
        // The base is what earlier pullers have finished. With a total of 1000 and a first puller
        // of 300, the second one starts at 30 percent and shows 40 after 100 bytes of its own.
        auto r = puller.PullAll(newProgressUpdateCallback(counters.transferred, counters.total, status, kWeight), pullSpeed);
        if (!r) {
            logger().warningf("Failed to pull all: %v, repo: %s", r.error(), repo);
            fallback.insert(fallback.end(), pairRefs[key].begin(), pairRefs[key].end());
            failed.insert(key);
            continue;
        }
        // Added only after the pull has succeeded, so a failed pull does not raise the base of the
        // next one.
        counters.transferred += puller.Size();
        if (checkout == Checkout::Yes) {
            for (const auto& ref : pairRefs[key]) {
                // Only the ref strings are kept for each pair, so name, version and architecture
                // are read back out of the ref.
                PkgBrParts p = parsePkgBrName(ref);
                TRY_WRAP(CheckoutPkg(repo, ref, p.name, p.version, p.arch, checkoutDirOf(repo)),
                         "failed to checkout package: %w");
            }
        }
    }

    // Runs after both passes, so it covers failures of the commit pull and of the content pull
    // alike. The refs carry no pointer to their package; the package is found again by building
    // its branch name and comparing.
    if (!fallback.empty()) {
        logger().infof("Fall back to downloading package from deb repo: %s", strings::join(fallback, ","));
        for (const auto& ref : fallback) {
            for (const auto& p : packages) {
                if (makePkgBrName(p.Codename, p.Name, p.CandidateVersion, p.Architecture) == ref) {
                    debs.push_back(&p);
                    break;
                }
            }
        }
    }
    // By now the list is final. The directory must exist before apt writes to it, and it is not
    // touched when there is nothing to download.
    if (!debs.empty())
        TRY_WRAP(file::ensureFixedDir(std::string(kDebCacheDir), 0755), "failed to create directory: %w");
    size_t n = 0;
    for (const auto* p : debs) {
        ++n;
        logger().infof("[%d/%d] downloading package: %s/%s/%s", n, debs.size(), p->Name, p->CandidateVersion,
                       p->Architecture);
        removeStaleDeb(p->Name, p->CandidateVersion, p->Architecture);
        // The request has the form name:arch=version, for example "hello:amd64=2.0", which ties
        // apt to the version the query program named. There is no further fallback: an error here
        // is returned to the caller.
        TRY_WRAP(DebDownloadByApt(vt::sprintf("%s:%s=%s", p->Name, p->Architecture, p->CandidateVersion),
                                  std::string(kDebCacheDir), speedKiB,
                                  newDebProgressCallback(counters, p->Size, status, kWeight)),
                 "failed to download package: %w");
        // The progress callback adds this file's share to the transferred count itself, so the
        // size may be added only once the file is done. With 200 of 1000 bytes done and a file of
        // 400 at half, the callback shows 40 percent; adding the size beforehand would show 80.
        counters.transferred += static_cast<uint64_t>(std::max<int64_t>(p->Size, 0));
    }
    // Written whatever the counters say, so the reader gets a closing 100 even when there was
    // nothing to fetch or the announced sizes were not exact.
    writeStatus(status, 100 * kWeight, "Failed to write final download status: %v");
    return {};
}

}  // namespace vt::upgrade
