// The apt planner: the facts gathered once, and the per-package decision between a cached ref,
// a cached .deb, a ref to pull and a .deb to download.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "internal/subcmd/upgrade/base/logger.h"
#include "internal/subcmd/upgrade/base/naming.h"
#include "internal/subcmd/upgrade/base/paths.h"
#include "internal/subcmd/upgrade/plan/plan.h"
#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/file/file.h"
#include "pkg/ostree/ostree.h"

namespace vt::upgrade {

// Maps a package name to the code name of the first remote entry of its first listed version. A
// package without versions, remote entries or a code name is left out rather than treated as an
// error. Later lookups take the gap to mean that no package ref can be built, so that package is
// served by a .deb.
Result<std::map<std::string, std::string>> GetPackageCodeName(const std::vector<std::string>& names) {
    std::map<std::string, std::string> out;
    if (names.empty()) return out;
    auto policy = TRY_WRAP(AptPolicy(names), "failed to get apt policy: %v");
    for (const auto& [name, table] : policy) {
        if (table.Versions.empty() || table.Versions[0].RemoteInfos.empty()) continue;
        const std::string& codename = table.Versions[0].RemoteInfos[0].CodeName;
        if (!codename.empty()) out[name] = codename;
    }
    return out;
}

// Asks apt for one exact version. Key "libfoo:i386" with version 1.2 and arch i386 becomes the
// request "libfoo:i386=1.2"; a key without a colon, such as "foo" with amd64, becomes
// "foo:amd64=1.2". The answer is looked up under the key as passed in, so the key must be spelled
// as GetDownloadInfos spells its results.
Result<DownloadInfo> getPackageDownloadInfo(const std::string& key, const std::string& version, const std::string& arch) {
    std::string request = key.substr(0, key.find(':')) + ":" + arch + "=" + version;
    auto infos = TRY_WRAP(GetDownloadInfos({request}), "failed to get download info for %s: %w", key);
    auto it = infos.find(key);
    if (it == infos.end()) return errorf("download info not found for %s", key);
    return it->second;
}

// True as soon as one remote lists the ref with the local commit. A remote with a different commit
// is logged and the search goes on, while an unreadable local commit ends it with false. A ref
// that no remote lists counts as not latest.
bool isLatestCommit(const std::string& repo, const std::string& ref, const RepoRemoteSummary& summary) {
    if (!IsValidOstreeRef(repo, ref)) return false;
    for (const auto& [remote, s] : summary.Summaries) {
        auto it = s.Refs.find(ref);
        if (it == s.Refs.end()) continue;
        auto local = ostree::GetCommit(repo, ref);
        if (!local) return false;
        if (*local == it->second.Commit) return true;
        logger().warningf("package ref %s local commit=%s, but remote commit=%s", ref, *local, it->second.Commit);
    }
    return false;
}

// Checks a cached .deb against the size and the "TYPE:hex" hash, cheapest test first, so a wrong
// size costs no hashing. A missing file, a read error or an unknown hash type gives false, which
// callers treat as not cached.
bool verifyDebFile(const std::string& filePath, int64_t size, const std::string& hash) {
    auto st = file::lstatPath(filePath);
    if (!st || st->st_size != size) return false;
    size_t colon = hash.find(':');
    if (colon == std::string::npos) {
        logger().warningf("Invalid hash info: %s", hash);
        return false;
    }
    // "SHA256:ab12" splits into type "SHA256" and digest "ab12". Both are compared
    // case-sensitively, and the digest computed below is in lower case.
    std::string type = hash.substr(0, colon), want = hash.substr(colon + 1);
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // itself from waiting on a FIFO. The path may have changed since the lstat, so type and size
    // are tested again on the open descriptor.
    auto fd = openFd(filePath, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (!fd) return false;
    struct stat fst {};
    // Only the regular file whose size was checked is hashed; a FIFO put there would block.
    if (::fstat(fd->get(), &fst) != 0 || !S_ISREG(fst.st_mode) || fst.st_size != size) return false;
    const EVP_MD* md = type == "SHA1" ? EVP_sha1()
                       : type == "MD5Sum" ? EVP_md5()
                       : type == "SHA256" ? EVP_sha256()
                       : type == "SHA512" ? EVP_sha512()
                                          : nullptr;
    if (!md) {
        logger().warningf("Invalid hash type: %s", type);
        return false;
    }
    // The owner frees the digest context on each of the early returns below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd->get(), buf, sizeof buf);
        // A read interrupted by a signal is repeated; another error rejects the file, since a
        // digest of part of it would prove nothing.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1) return false;
    static const char* kHex = "0123456789abcdef";
    std::string got;
    for (unsigned i = 0; i < len; ++i) {
        // High half of the byte first: 0xa5 gives "a5".
        got += kHex[out[i] >> 4];
        got += kHex[out[i] & 15];
    }
    return got == want;
}

// Gathers the facts in order, and the first failure ends the whole analysis. The code name and
// download queries come last because they need the package names from the apt records.
Result<PackageAnalyzer> NewPackageAnalyzer() {
    PackageAnalyzer a;
    a.SystemPackageList = TRY_WRAP(getSysrootPackages(), "failed to get system packages: %w");
    for (const auto& repo : {std::string(kSysRepo), std::string(kDataRepo)})
        a.RepoRemoteSummaryMap[repo] = TRY_WRAP(GetRepoRemoteSummary(repo), "failed to get repo remote summary: %w");
    a.AptRecords = TRY_WRAP(GetUpgradablePkgs(), "failed to get upgradable packages: %w");
    // With nothing to upgrade, the packages and summaries already read are dropped and a blank
    // analyzer is returned. Its empty AptRecords is what makes Download and Upgrade return at
    // once.
    if (a.AptRecords.empty()) return PackageAnalyzer();
    std::vector<std::string> names;
    for (const auto& r : a.AptRecords)
        if (r.RecordType == "Inst") names.push_back(r.PackageName);
    auto codenames = TRY_WRAP(GetPackageCodeName(names), "failed to get apt policy: %v");
    a.CodeNameMap = std::move(codenames);
    auto infos = TRY_WRAP(GetDownloadInfos(names), "failed to get download infos: %v");
    a.DownloadInfoMap = std::move(infos);
    return a;
}

// Looks for a current package ref first and a verified .deb second. The result has either repo and
// ref set, or deb alone, or all three empty when neither is usable.
CachedInfo PackageAnalyzer::GetCachedInfo(const std::string& name, const std::string& version,
                                          const std::string& arch) const {
    std::string repo = repoOfPackage(SystemPackageList, name, arch);
    if (auto cn = CodeNameMap.find(name); cn != CodeNameMap.end() && !cn->second.empty()) {
        std::string ref = makePkgBrName(cn->second, name, version, arch);
        if (IsValidOstreeRef(repo, ref)) {
            if (auto local = ostree::GetCommitFromRef(repo, ref)) {
                // One remote with the same commit is enough, even when another remote differs. If
                // no summary is held for the repository, or no remote lists the ref, the local
                // copy is not used and the .deb check follows.
                bool current = false;
                if (auto s = RepoRemoteSummaryMap.find(repo); s != RepoRemoteSummaryMap.end()) {
                    for (const auto& [remote, summary] : s->second.Summaries) {
                        auto it = summary.Refs.find(ref);
                        if (it == summary.Refs.end()) continue;
                        if (it->second.Commit == *local)
                            current = true;
                        else
                            logger().warningf("package ref %s local commit=%s, but remote commit=%s", ref, *local,
                                              it->second.Commit);
                    }
                }
                if (current) return CachedInfo{repo, ref, ""};
            }
        }
    }
    // The file name comes from the download data and is joined to the cache directory, so a name
    // that is not a plain file name is not looked up there.
    if (auto d = DownloadInfoMap.find(name); d != DownloadInfoMap.end() && isPlainFileName(d->second.Name)) {
        std::string p = path::join(std::string(kDebCacheDir), d->second.Name);
        if (verifyDebFile(p, d->second.Size, d->second.Hash)) return CachedInfo{"", "", path::base(p)};
    }
    return CachedInfo{};
}

// No result is remembered: a call that gets as far as a .deb of the right size hashes the whole
// file again.
bool PackageAnalyzer::IsCached(const std::string& name, const std::string& version, const std::string& arch) const {
    CachedInfo c = GetCachedInfo(name, version, arch);
    return (!c.repo.empty() && !c.ref.empty()) || !c.deb.empty();
}

CachedStatus PackageAnalyzer::GetCachedStatus() const {
    CachedStatus s;
    for (const auto& r : AptRecords) {
        if (r.RecordType != "Inst") continue;
        (IsCached(r.PackageName, r.CandidateVersion, r.Architecture) ? s.cached : s.pending).push_back(r.PackageName);
    }
    return s;
}

// Puts each "Inst" record into one of three maps: cached, pull from ostree, or download as .deb.
// The maps are keyed by package name, so a second record with the same name replaces the first
// within a map.
DownloadPolicy PackageAnalyzer::GetDownloadPolicy() const {
    DownloadPolicy p;
    // Stays empty when the configuration cannot be read. That is logged and planning goes on, with
    // the empty value handed to the mirror check.
    std::optional<RoutellesConfig> routelles;
    if (!AptRecords.empty()) {
        auto c = getRoutellesConfig();
        if (c)
            routelles = *c;
        else
            logger().warningf("failed to get routelles config: %v", c.error());
    }
    for (const auto& r : AptRecords) {
        if (r.RecordType != "Inst") continue;
        const std::string &name = r.PackageName, &version = r.CandidateVersion, &arch = r.Architecture;
        CachedInfo cached = GetCachedInfo(name, version, arch);
        if ((!cached.repo.empty() && !cached.ref.empty()) || !cached.deb.empty()) {
            p.PackageCacheInfoMap[name] = PackageCacheInfo{cached.repo, cached.ref, cached.deb};
            continue;
        }
        std::string repo = repoOfPackage(SystemPackageList, name, arch);
        // Points into DownloadInfoMap, which this const method does not change, so the pointer
        // stays valid for the whole pass. Null means apt gave no download data.
        const DownloadInfo* info = nullptr;
        if (auto d = DownloadInfoMap.find(name); d != DownloadInfoMap.end()) info = &d->second;
        bool thirdParty = isFromThirdPartyRepo(r.Origins);
        bool viaMirror = false;
        // A third-party package goes to apt whatever the mirror check would say, so the query is
        // not made for it.
        if (!thirdParty) {
            logger().debugf("package name: %s", name);
            viaMirror = checkThirdPartyMirrorWithQuery(routelles, info ? info->Uri : "", queryRoutelleURL);
        }
        bool found = false;
        if (!thirdParty && !viaMirror) {
            auto s = RepoRemoteSummaryMap.find(repo);
            auto cn = CodeNameMap.find(name);
            if (s != RepoRemoteSummaryMap.end() && cn != CodeNameMap.end()) {
                std::string branch = makePkgBrName(cn->second, name, version, arch);
                // The first remote that lists the branch is taken. Commits are not compared here,
                // because a current local ref was already accepted as cached above.
                for (const auto& [remote, summary] : s->second.Summaries) {
                    if (!summary.Refs.contains(branch)) continue;
                    p.OstreeDownloadInfoMap[name] = OstreeDownloadInfo{{name, version, arch}, repo, remote, branch};
                    found = true;
                    break;
                }
            }
        }
        logger().debugf("package %s: foundInThirdPartyRepo=%v, downloadVia3rdPartyMirror=%v, foundInOstree=%v", name,
                        thirdParty, viaMirror, found);
        // Without download data the entry gets an empty URI and hash and size 0. It is still
        // downloaded, since the apt request uses name and version, but it adds nothing to the
        // progress total.
        if (thirdParty || viaMirror || !found) {
            p.DebDownloadInfoMap[name] = DebDownloadInfo{{name, version, arch}, info ? info->Uri : "",
                                                         info ? info->Size : 0, info ? info->Hash : ""};
        }
    }
    // The full map goes along so that handleOstreePullFailure can find the size and URI of a
    // package that was planned as a ref and has to be fetched as a .deb after all.
    p.DownloadInfoMap = DownloadInfoMap;
    return p;
}

// Builds the text for the log. A section whose map is empty is left out, so a policy with no
// entries gives an empty string. The .deb section reads "Download deb packages (Total: 1):"
// followed by "- foo/1.2/amd64".
std::string DownloadPolicy::DetailsInfo() const {
    // repository -> remote -> refs, in the order met.
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::vector<std::string>>>>> repos;
    size_t ostreeCount = 0;
    for (const auto& [key, o] : OstreeDownloadInfoMap) {
        auto r = std::find_if(repos.begin(), repos.end(), [&](const auto& e) { return e.first == o.Repo; });
        // Inserting may move the vector's storage, so the iterator is taken from the insert's
        // result and the old one is not used again.
        if (r == repos.end()) r = repos.insert(repos.end(), {o.Repo, {}});
        auto m = std::find_if(r->second.begin(), r->second.end(), [&](const auto& e) { return e.first == o.Remote; });
        if (m == r->second.end()) m = r->second.insert(r->second.end(), {o.Remote, {}});
        PkgBrParts parts = parsePkgBrName(o.Ref);
        m->second.push_back(vt::sprintf("%s/%s/%s/%s", parts.codename, parts.name, parts.version, parts.arch));
        ++ostreeCount;
    }
    std::vector<std::string> blocks;
    for (const auto& [repo, remotes] : repos) {
        std::vector<std::string> lines;
        for (const auto& [remote, refs] : remotes) lines.push_back(vt::sprintf("- %s: \n-- %s", remote, strings::join(refs, ", ")));
        blocks.push_back(vt::sprintf("- %s: \n%s", repo, strings::join(lines, "\n")));
    }
    std::string out;
    if (!DebDownloadInfoMap.empty()) {
        std::vector<std::string> lines;
        for (const auto& [key, d] : DebDownloadInfoMap)
            lines.push_back(vt::sprintf("- %s/%s/%s", d.BaseInfo.Name, d.BaseInfo.Version, d.BaseInfo.Arch));
        out += vt::sprintf("Download deb packages (Total: %d): \n%s", lines.size(), strings::join(lines, "\n"));
    }
    if (!blocks.empty())
        out += vt::sprintf("\nDownload ostree packages (Total: %d): \n%s", ostreeCount, strings::join(blocks, "\n"));
    // Unset fields print as nothing: a cached .deb shows its file name followed by two empty
    // places, a cached ref starts with an empty one.
    if (!PackageCacheInfoMap.empty()) {
        std::vector<std::string> lines;
        for (const auto& [name, c] : PackageCacheInfoMap)
            lines.push_back(vt::sprintf("- %s: %s, %s, %s", name, c.DebFile, c.OstreeRef, c.OstreeRepo));
        out += vt::sprintf("\nCached packages (Total: %d): \n%s\n", lines.size(), strings::join(lines, "\n"));
    }
    return out;
}

}  // namespace vt::upgrade
