/*
 * Checks package commits out of an ostree repository into per-package directories, and answers
 * which refs remotes offer, which packages the booted system holds and whether a ref is usable. A
 * checkout is built under a temporary name and renamed into place last, so a directory under the
 * final name counts as finished. Remote summaries go through a file cache that is filled on a miss
 * and then parsed into maps keyed by ref name. Failures come back as wrapped errors, except that
 * an unreadable remote is only logged.
 */
#include "internal/subcmd/upgrade/store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/subcmd/upgrade/base/logger.h"
#include "internal/subcmd/upgrade/base/naming.h"
#include "internal/subcmd/upgrade/base/paths.h"
#include "internal/subcmd/upgrade/cache/cache.h"
#include "internal/subcmd/upgrade/remote/remote.h"
#include "pkg/base/format.h"
#include "pkg/base/path.h"
#include "pkg/dpkg/dpkg.h"
#include "pkg/file/file.h"
#include "pkg/ostree/ostree.h"
#include "pkg/ostree/summary/summary.h"
#include "pkg/deployid/deployid.h"

namespace vt::upgrade {

std::string checkoutDirOf(const std::string& repo) { return path::dir(repo) + "/" + std::string(kPackagesSubdir); }

std::string repoOfPackage(const std::map<std::string, std::string>& sysPackages, const std::string& name,
                          const std::string& arch) {
    // The key must match exactly and the version plays no part: with only "libc6:amd64" listed,
    // libc6 for i386 goes to the data repository.
    return std::string(sysPackages.contains(name + ":" + arch) ? kSysRepo : kDataRepo);
}

Result<void> CheckoutPkg(const std::string& repo, const std::string& ref, const std::string& name,
                         const std::string& version, const std::string& arch, const std::string& checkoutDir) {
    std::string debName = GetDebFileName(name, version, arch);
    // The name is joined to the directory and handed to the descriptor-relative calls below, so it
    // has to stay a single path component.
    if (!isPlainFileName(debName)) return errorf("invalid package file name %q", debName);
    std::string target = path::join(checkoutDir, debName);
    // Looks at the entry itself without following a link, and its contents are not compared with
    // the ref.
    if (file::lstatPath(target)) {
        logger().debugf("package %s already exists, skip checkout", ref);
        return {};
    }
    std::string tmp = target + ".tmp";
    const std::string tmpName = debName + ".tmp";
    // The checkout directory is reached without following a link; what the checkout leaves
    // there is removed and renamed through its descriptor.
    UniqueFd dir = TRY_WRAP(file::openFixedDir(checkoutDir), "checkout package %s failed: %w", ref);
    struct stat st;
    if (::fstatat(dir.get(), tmpName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // A file, or an empty directory left by an interrupted checkout; anything fuller stays
        // for the end of the upgrade, which removes the whole checkout directory.
        int rc = ::unlinkat(dir.get(), tmpName.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
        // An entry that vanished between the two calls is as good as removed.
        if (rc != 0 && errno != ENOENT) {
            return errorf("failed to remove tmp file %s: %v", tmp, sysError("remove", tmp, errno));
        }
    }
    // The checkout goes by the path: it must still lead to the directory opened above.
    TRY_WRAP(file::checkFixedDir(checkoutDir), "checkout package %s failed: %w", ref);
    // With -H ostree fails rather than copying when it cannot hard-link, so the repository and the
    // checkout directory must share a filesystem.
    TRY_WRAP(ostree::CheckOutWithOptions(repo, ref, "", tmp, {"-H"}), "checkout package %s failed: %w", ref);
    // A rename cannot replace a non-empty directory, so whatever now bears the final name goes
    // first.
    TRY_WRAP(file::removeAllAt(dir.get(), debName, target), "failed to remove directory %s: %w", target);
    if (::renameat(dir.get(), tmpName.c_str(), dir.get(), debName.c_str()) != 0) {
        return errorf("rename package %s failed: %w", ref, sysError("rename", tmp + " " + target, errno));
    }
    return {};
}

Result<RemoteRefs> GetRemoteSummary(const std::string& repo, const std::string& remote) {
    std::string url = TRY_WRAP(GetRemoteURL(repo, remote), "failed to get remote url: %w");
    std::string name = TRY_WRAP(getSummaryFileName(url), "failed to get summary file name: %w");
    std::string summaryFile = path::join(std::string(kSummaryCacheDir), name);
    auto st = file::lstatPath(summaryFile);
    // Only a missing file triggers a fetch; a cached one is used whatever its age. The file name
    // depends on the URL alone, so remotes with the same URL share one file.
    if (!st && isErrno(st.error(), ENOENT)) {
        auto headers = TRY_WRAP(RemoteHttpHeaders(repo, remote), "failed to fetch summary: %w");
        TRY_WRAP(ostree::summary::FetchSummary(repo, remote, summaryFile, headers), "failed to fetch summary: %w");
    }
    auto refs = TRY_WRAP(ostree::summary::ListRefsBySummaryFile(summaryFile), "failed to get remote refs: %w");
    RemoteRefs out;
    out.remote = remote;
    for (const auto& r : refs) out.refs[r.Name] = OstreeRefInfo{r.Name, r.Checksum, 0};
    return out;
}

Result<RepoRemoteSummary> GetRepoRemoteSummary(const std::string& repo) {
    auto remotes = TRY_WRAP(ostree::GetRemotes(repo), "failed to get remotes: %w");
    RepoRemoteSummary out;
    if (remotes.empty()) return out;
    for (const auto& remote : remotes) {
        auto s = GetRemoteSummary(repo, remote);
        // One failing remote does not hide the others. If all fail, RepoDir is still set and
        // Summaries is empty.
        if (!s) {
            logger().warningf("failed to get remote summary: %v", s.error());
            continue;
        }
        out.Summaries[remote] = RemoteSummary{remote, std::move(s->refs)};
    }
    out.RepoDir = repo;
    return out;
}

Result<std::map<std::string, std::string>> getSysrootPackages() {
    std::string id = TRY_WRAP(deployid::ReadOstreeParentFile("/"), "failed to read ostree parent file: %w");
    // The id read from the parent file names the deployment directory, so the packages come from
    // that tree and not from the running root's database.
    std::string adminDir = path::join(std::string(kSysDeployDir), id, std::string(kSysDeployDpkgSubdir));
    return TRY_WRAP(dpkg::getInstalledPackagesInfo(adminDir), "failed to get system packages: %w");
}

bool IsValidOstreeRef(const std::string& repo, const std::string& ref) {
    auto partial = ostree::IsPartialCommit(repo, ref);
    // A failed lookup, as for an unknown ref, also gives false, so callers cannot tell an error
    // from an incomplete commit.
    if (!partial || *partial) return false;
    return ostree::LsRaw(repo, ref, "/").has_value();
}

}  // namespace vt::upgrade
