/*
 * Looks for a stored merge result before doing the merge, and stores a new one after. A call
 * splits the booted deployment ID, reads the cache file and compares its key fields with the
 * arguments; on a match the stored commit pair is returned and no merge runs. On a miss the
 * layer's directories are merged, and the result is saved together with the arguments that led to
 * it. The comparison and the saving must cover the same fields: an input added to one and not the
 * other would give stale hits or endless misses.
 */
#include "internal/subcmd/admin/backup/merge_cache_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/deploycfg/deploycfg.h"
#include "internal/subcmd/admin/deploy/merge_mods.h"
#include "internal/subcmd/admin/engine/helpers.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/fd.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/deployid/deployid.h"
#include "pkg/file/file.h"

namespace vt::admin {

namespace {

// Sixteen hex digits, zero-padded, so 17 bytes with the terminator: a value of 255 gives
// "00000000000000ff". The fallback from process ID and time can repeat within a second; the
// caller's exclusive create deals with a name already taken.
std::string randomSuffix() {
    uint64_t v = 0;
    if (::getrandom(&v, sizeof v, 0) != sizeof v) v = static_cast<uint64_t>(::getpid()) ^ static_cast<uint64_t>(::time(nullptr));
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

// A write may take fewer bytes than asked, so the loop goes on from the count done so far; an
// interrupted call is repeated with nothing counted. Empty text writes nothing and succeeds.
Result<void> writeAll(int fd, const std::string& text, const std::string& name) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysErr("write", name);
        }
        done += static_cast<size_t>(n);
    }
    return ok();
}

// The new text in a fresh file beside the old one, flushed, renamed over it, the directory
// flushed. The temporary file is gone on every way out but success. Unlike file::replaceFile,
// a link at the directory or on the way to it is refused (file::openFixedDir): the cache never
// lands where a link points.
Result<void> replaceFile(const std::string& p, const std::string& text, mode_t mode) {
    std::string dir = path::dir(p), base = path::base(p);
    UniqueFd dirFd;
    if (path::isAbs(dir)) {
        dirFd = TRY(file::openFixedDir(dir));
    } else {
        // For a relative directory O_NOFOLLOW refuses a link at the last component only.
        dirFd = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dirFd) return sysErr("open", dir);
    }
    std::string tmpName, tmpPath;
    UniqueFd fd;
    // Only a name that already exists leads to another try, with a new suffix; any other error
    // ends the function at once.
    for (int tries = 0; tries < 100 && !fd; ++tries) {
        tmpName = "." + base + "-" + randomSuffix();
        tmpPath = path::join(dir, tmpName);
        fd = UniqueFd(::openat(dirFd.get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) return sysErr("open", tmpPath);
    }
    // Reached only when all 100 names were taken, hence the fixed EEXIST.
    if (!fd) return sysErr("open", tmpPath, EEXIST);
    ScopeGuard removeTmp("remove " + tmpPath, [&]() -> Result<void> {
        if (::unlinkat(dirFd.get(), tmpName.c_str(), 0) != 0 && errno != ENOENT) return sysErr("remove", tmpPath);
        return ok();
    });
    TRY(writeAll(fd.get(), text, tmpPath));
    // The file was created with 0600, and the umask may narrow a creation mode; fchmod sets the
    // exact mode before the file gets its final name.
    if (::fchmod(fd.get(), mode) != 0) return sysErr("chmod", tmpPath);
    // The content must reach the disk before the rename, or a crash could leave the final name on
    // an empty or partial file.
    if (::fsync(fd.get()) != 0) return sysErr("fsync", tmpPath);
    fd.reset();
    if (::renameat(dirFd.get(), tmpName.c_str(), dirFd.get(), base.c_str()) != 0) return sysErr("rename", tmpPath);
    // After the rename the temporary name is gone, so there is nothing to remove. If the directory
    // flush below fails, the caller gets an error although the new file is already in place.
    removeTmp.dismiss();
    if (::fsync(dirFd.get()) != 0) return sysErr("fsync", dir);
    return ok();
}

}  // namespace

// The plain comparisons come first, and the checks of the commits and refs run only for a cache
// whose key fields all match.
std::optional<interfaces::OSVersionState> validateMergeCache(const std::optional<mergeCache>& cache,
                                                             const std::string& bootedDataCommit,
                                                             const std::string& lower, const DirList& skip,
                                                             const DirList& prune, const std::string& optLowerDir) {
    if (!cache || cache->DataCommitID != bootedDataCommit) return std::nullopt;
    if (cache->Lower != lower) return std::nullopt;
    // Optional lists compare by presence, then by elements in order: no list differs from an empty
    // one, and {a, b} differs from {b, a}.
    if (cache->SkipDirs != skip) return std::nullopt;
    if (cache->PruneCheckoutDirs != prune) return std::nullopt;
    if (cache->OptLowerDir != optLowerDir) return std::nullopt;
    if (!mergeCacheCommitsExist(*cache)) return std::nullopt;
    if (!mergeCacheRefsMatch(*cache)) return std::nullopt;
    // Only the two commits are carried over; the other fields of the state keep their defaults on
    // a hit.
    interfaces::OSVersionState st;
    st.SysCommit = cache->Result.SysCommit;
    st.DataCommit = cache->Result.DataCommit;
    return st;
}

std::optional<interfaces::OSVersionState> loadAndValidateMergeCache(const std::string& p,
                                                                    const std::string& bootedDataCommit,
                                                                    const std::string& lower, const DirList& skip,
                                                                    const DirList& prune,
                                                                    const std::string& optLowerDir) {
    auto cache = loadMergeCache(p);
    if (!cache) {
        if (!isErrno(cache.error(), ENOENT)) logger().warningf("failed to load merge cache: %v", cache.error());
        return std::nullopt;
    }
    return validateMergeCache(*cache, bootedDataCommit, lower, skip, prune, optLowerDir);
}

Result<void> saveMergeCache(const std::string& p, const mergeCache& cache) {
    std::string text = encodeMergeCache(cache);
    TRY_WRAP(file::ensureFixedDir(path::dir(p), 0755), "failed to create cache directory: %w");
    TRY_WRAP(replaceFile(p, text, 0644), "failed to write cache file: %w");
    return ok();
}

Result<interfaces::OSVersionState> mergeLayerToBootedBase(const std::string& lower,
                                                          const std::string& bootedDataDeployID,
                                                          const DirList& skip, const std::string& optLowerDir,
                                                          const DirList& prune) {
    auto data = TRY_WRAP(deployid::SplitDeployID(bootedDataDeployID),
                         "failed to split booted data deploy ID %s: %w", bootedDataDeployID);
    const std::string cacheFile(kMergeCacheFile);
    if (auto hit = loadAndValidateMergeCache(cacheFile, data.commitID, lower, skip, prune, optLowerDir)) {
        logger().debugf("Merge cache hit, using cached result");
        return *hit;
    }
    logger().debugf("Merge cache miss, merging layer %s with booted data deploy %s", lower, bootedDataDeployID);

    deploycfg::ModifyDirMap map = deploycfg::getModifyDirMap(lower, bootedDataDeployID);
    // The paths are compared in cleaned form, so another spelling of the layer's own opt directory
    // leaves the map as it is. The cache key keeps the raw string, so such a spelling still misses
    // an entry saved under a different one.
    if (!optLowerDir.empty() && path::clean(optLowerDir) != path::clean(map["opt"])) map["opt"] = optLowerDir;

    // The booted system deployment is looked up only after a miss; a hit takes the system commit
    // from the cache.
    auto sysID = TRY_WRAP(getBootedSystemDeployID(), "failed to get booted system commit: %w");
    auto sys = TRY_WRAP(deployid::SplitDeployID(sysID), "failed to split booted system deploy ID %s: %w", sysID);

    // Here a missing list and an empty one become the same, so both merge alike, yet each misses a
    // cache saved by the other.
    auto st = TRY_WRAP(mergeModifyDirs(data.commitID, sys.commitID, path::join(kSystemDeployDir, sysID),
                                       std::string(kMergeCacheRef), map, overlay::MergeMode::HardLink,
                                       skip.value_or(std::vector<std::string>{}),
                                       prune.value_or(std::vector<std::string>{})),
                       "failed to merge cfg.Lower upper dirs: %w");

    // The arguments are stored as they came in, not in the form the merge used, because the next
    // call compares its own raw arguments with them.
    mergeCache cache;
    cache.DataCommitID = data.commitID;
    cache.Lower = lower;
    cache.SkipDirs = skip;
    cache.PruneCheckoutDirs = prune;
    cache.OptLowerDir = optLowerDir;
    cache.Result.SysCommit = st.SysCommit;
    cache.Result.DataCommit = st.DataCommit;
    // A failed save fails the whole call even though the merge is done, and the next call finds no
    // new entry to reuse.
    TRY_WRAP(saveMergeCache(cacheFile, cache), "failed to save merge cache: %w");
    return st;
}

}  // namespace vt::admin
