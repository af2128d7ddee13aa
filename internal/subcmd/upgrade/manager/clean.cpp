/*
 * Removes cached packages that the system no longer needs, or prints what the caches hold as JSON.
 * Clean holds the upgrade lock throughout, reads the installed packages and then either reports
 * and returns, or removes .deb files first and package refs of both repositories second. Both
 * removals ask notNewerThanInstalled unless everything is to go. While removing, a single bad
 * entry is logged and skipped, but a cache or repository that cannot be listed ends the run with
 * an error.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <charconv>

#include "internal/subcmd/upgrade/base/logger.h"
#include "internal/subcmd/upgrade/base/naming.h"
#include "internal/subcmd/upgrade/base/paths.h"
#include "internal/subcmd/upgrade/manager/manager.h"
#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/debtree/debtree.h"
#include "pkg/dpkg/dpkg.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"
#include "pkg/ostree/ostree.h"

namespace vt::upgrade {

namespace {

// A version that dpkg would take for an option is no Debian version.
bool usableVersion(const std::string& v) { return !v.empty() && !v.starts_with("-"); }

// False means "keep", so a package that is not installed or a version that cannot be compared is
// never removed on a guess. With foo:amd64 installed at 1.0, versions 0.9 and 1.0 give true and
// 1.1 gives false. The installed version is handed back for the log line.
bool notNewerThanInstalled(const InstalledPackages& installed, const std::string& name, const std::string& arch,
                           const std::string& version, std::string& installedVersion) {
    auto it = installed.find(name + ":" + arch);
    if (it == installed.end()) return false;
    installedVersion = it->second;
    if (!usableVersion(version) || !usableVersion(installedVersion)) return false;
    return debtree::CompareVersions(version, "le", installedVersion);
}

// Selects by name alone: a directory, link or FIFO called "x.deb" is returned too, so a caller
// that opens an entry must check its type first.
Result<std::vector<file::DirEntry>> debEntries(const std::string& dir) {
    auto entries = TRY(file::readDir(dir));
    std::vector<file::DirEntry> out;
    for (auto& e : entries)
        if (e.name.ends_with(".deb")) out.push_back(std::move(e));
    return out;
}

Json toJson(const std::vector<FileSizeInfo>& list) {
    Json a = Json::array();
    for (const auto& f : list) a.push_back(Json{{"name", f.Name}, {"size", f.Size}});
    return a;
}

}  // namespace

Result<void> ostreeManager::Clean(interfaces::CleanAll cleanAll, interfaces::PrintSizes print) {
    const bool all = cleanAll == interfaces::CleanAll::Yes;
    const bool printSizes = print == interfaces::PrintSizes::Yes;
    // Download and Upgrade take the same lock, so neither can fill the caches while they are being
    // cleaned. It is released when this variable goes out of scope.
    UniqueFd lock = TRY(lockUpgrade());
    logger().infof("start clean the cache");
    auto installed =
        TRY_WRAP(dpkg::getInstalledPackagesInfo(std::string(kDpkgAdminDir)), "failed to get system packages: %w");
    // Tested before any removal, so a request to print deletes nothing even together with
    // CleanAll::Yes.
    if (printSizes) {
        TRY_WRAP(printCacheSizes(), "failed to print cache sizes: %w");
        return {};
    }
    TRY_WRAP(removeDebCache(installed, all), "failed to remove deb cache: %w");
    TRY_WRAP(removeRefCache(installed, all), "failed to remove ref cache: %w");
    return {};
}

Result<void> removeDebCache(const InstalledPackages& installed, bool all) {
    std::string dir(kDebCacheDir);
    TRY(file::checkFixedDir(dir));  // nothing is removed through a link planted at the cache
    // A missing cache counts as cleaned; returning success lets Clean go on to the refs.
    if (!file::statPath(dir)) {
        logger().warningf("debCacheDir %s does not exist, skip clean", dir);
        return {};
    }
    // This way looks at no version and no suffix: the whole content goes, including archives that
    // cannot be read.
    if (all) {
        // Through the descriptor of the cache, opened without following a link.
        UniqueFd fd = TRY(file::openFixedDir(dir));
        return file::removeFolderContentAt(fd.get(), dir);
    }
    auto entries = TRY_WRAP(debEntries(dir), "failed to list deb files: %w");
    for (const auto& e : entries) {
        std::string p = path::join(dir, e.name);
        // Read only as a regular file, opened without blocking and without following a link: a
        // FIFO or a device named "*.deb" would keep dpkg-deb waiting for ever. Such an entry is
        // no package of the cache and is left alone. There is no cap: dpkg-deb reads only the
        // head of the archive.
        auto fd = openFd(p, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
        struct stat st {};
        // The type is taken from the open descriptor and not from the path, so the file that was
        // checked is the one read below. Putting an error in fd closes the descriptor and sends
        // this case through the same branch as a failed open.
        if (fd && (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode))) {
            fd = std::unexpected(newError("%s is not a regular file", p));
        }
        if (!fd) {
            logger().debugf("failed to get package base info for %s: %v", p, fd.error());
            continue;
        }
        auto info = debtree::GetDebFileBaseInfo(fd->get());
        if (!info) {
            logger().debugf("failed to get package base info for %s: %v", p, info.error());
            continue;
        }
        std::string installedVersion;
        // Name, version and architecture come from the package's control data, so a renamed file
        // is still judged by what it contains.
        if (!notNewerThanInstalled(installed, info->name, info->arch, info->version, installedVersion)) continue;
        logger().infof("removing deb file: %s version in ostree: %s, version in os: %s\n", p, info->version,
                       installedVersion);
        if (auto r = file::removeFixedFile(p); !r) logger().warningf("failed to remove file %s: %v", p, r.error());
    }
    return {};
}

Result<void> removeRefCache(const InstalledPackages& installed, bool all) {
    for (std::string_view repoView : {kSysRepo, kDataRepo}) {
        std::string repo(repoView);
        auto refs = TRY_WRAP(ostree::GetRefsWithPrefix(repo, "", ostree::FullNames::No), "failed to get refs with prefix: %w");
        for (const auto& ref : refs) {
            PkgBrParts p = parsePkgBrName(ref);
            // "bookworm/foo/1.0/amd64" has all three parts, while "deployment/abc" does not. This
            // test comes before the look at `all`, which is why refs of other kinds survive a full
            // clean.
            if (p.name.empty() || p.version.empty() || p.arch.empty()) {
                logger().debugf("failed to get package info from branch %s", ref);
                continue;
            }
            // With `all` the installed versions are not consulted, so refs newer than the system
            // go as well.
            if (!all) {
                std::string installedVersion;
                if (!notNewerThanInstalled(installed, p.name, p.arch, p.version, installedVersion)) continue;
                logger().infof("Removing ref cache %s from %s (ostree: %s, os: %s)\n", ref, repo, p.version,
                               installedVersion);
            }
            // Drops the ref only; its objects stay on disk until the prune after the loop.
            if (auto r = ostree::DeleteRef(repo, ref); !r) logger().warningf("failed to delete ref %s: %v", ref, r.error());
        }
        // Runs once per repository after its last deletion, because an object can go only when no
        // remaining ref reaches it. It also runs when no ref was deleted.
        if (auto r = ostree::PruneRefsOnly(repo); !r) logger().warningf("failed to prune refs only: %v", r.error());
    }
    return {};
}

// Adds up the files of a ref from "ostree ls -R -C", whose fields are mode, uid, gid, size,
// checksum and path. Lines that do not fit are skipped, so only a failing command gives an error.
Result<RefSize> GetRefSizeByDetail(const std::string& ref, const std::string& repo) {
    executil::Cmd cmd{.path = std::string(kOstreeProgram), .args = {"ls", ref, "--repo", repo, "-R", "-C"}};
    std::string out = TRY_WRAP(executil::getOutput(cmd), "failed to list the files of ref %s with ostree ls: %w", ref);
    RefSize size;
    for (auto line : strings::split(out, '\n')) {
        auto f = strings::fields(line);
        // Also drops the empty piece that split leaves after the last newline.
        if (f.size() < 5) continue;
        std::string_view checksum = f[4];
        if (checksum.size() < 2) continue;
        std::string object = "objects/" + std::string(checksum.substr(0, 2)) + "/" + std::string(checksum.substr(2)) + ".file";
        // Checksum "abcdef" is looked up as "objects/ab/cdef.file". Directories are stored as
        // other kinds of object, so their lines find no such file and add nothing.
        if (!file::lstatPath(path::join(repo, object))) {
            logger().warningf("file %s does not exist", object);
            continue;
        }
        int64_t n = 0;
        auto [end, ec] = std::from_chars(f[3].data(), f[3].data() + f[3].size(), n);
        // The whole field must be a number that fits: "12x" stops before the end and an overflow
        // sets ec, and either one skips the line.
        if (ec != std::errc() || end != f[3].data() + f[3].size()) continue;
        size.files.push_back(FileSizeInfo{object, n});
        // Counted for each ref by itself: a 30-byte file shared by two refs adds 60 to the
        // report's total.
        size.total += n;
    }
    return size;
}

Result<void> printCacheSizes() {
    logger().infof("print cache sizes");
    uint64_t total = 0;
    // The map orders the locations by path. Each list is created by files[...] before anything is
    // read, so a location without entries still appears as [].
    std::map<std::string, std::vector<FileSizeInfo>> files;

    std::string debDir(kDebCacheDir);
    auto& debList = files[debDir];
    if (!file::statPath(debDir)) {
        logger().warningf("debCacheDir %s does not exist", debDir);
    } else {
        auto entries = debEntries(debDir);
        // An unreadable .deb cache only warns and is reported as empty, whereas a repository whose
        // refs cannot be listed fails the report.
        if (!entries) {
            logger().warningf("failed to list deb files: %v", entries.error());
        } else {
            for (const auto& e : *entries) {
                std::string p = path::join(debDir, e.name);
                auto st = file::statPath(p);
                if (!st) {
                    logger().debugf("Failed to get file info for %s: %v", p, st.error());
                    continue;
                }
                debList.push_back(FileSizeInfo{e.name, static_cast<int64_t>(st->st_size)});
                total += static_cast<uint64_t>(st->st_size);
            }
        }
    }

    for (std::string_view repoView : {kSysRepo, kDataRepo}) {
        std::string repo(repoView);
        auto& list = files[repo];
        auto refs = TRY_WRAP(ostree::GetRefsWithPrefix(repo, "", ostree::FullNames::No), "failed to get refs with prefix: %w");
        for (const auto& ref : refs) {
            // Only refs of exactly four parts count: "bookworm/foo/1.0/amd64" does, "snapshot/1/2"
            // does not.
            if (strings::split(ref, '/').size() != 4) continue;
            auto size = GetRefSizeByDetail(ref, repo);
            if (!size) {
                logger().debugf("failed to get ref size for %s: %v", ref, size.error());
                continue;
            }
            for (auto& f : size->files) list.push_back(std::move(f));
            total += static_cast<uint64_t>(size->total);
        }
    }

    Json filesJson = Json::object();
    for (const auto& [location, list] : files) filesJson[location] = toJson(list);
    Json report = {{"files", filesJson}, {"total", total}};
    // Nothing is written before this point, so an error on the way leaves standard output without
    // half a report.
    writeAllFd(1, jsonEncode(report) + "\n");
    return {};
}

}  // namespace vt::upgrade
