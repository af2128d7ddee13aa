// The first merge of a two-merge backup or refresh, remembered for the rest of the boot: the
// lower modification layer merged onto the booted base commits, reused as long as the booted
// deployment, the inputs and the cached commits and refs are unchanged.
//
//   OSVersionState base = TRY(mergeLayerToBootedBase(cfg.Lower, bootedID, skip, optLowerDir, prune));
//   auto hit = loadAndValidateMergeCache(std::string(kMergeCacheFile), commit, lower, skip, prune, optLowerDir);
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/interfaces/interfaces.h"
#include "internal/subcmd/admin/engine/merge_cache.h"
#include "pkg/base/error.h"

namespace vt::admin {

// A list of directories, or no list at all: the cache tells the two apart.
using DirList = std::optional<std::vector<std::string>>;

// The cached SysCommit and DataCommit when the cache was made from this booted data commit
// with these inputs and its commits and refs are still in place; nothing otherwise.
std::optional<interfaces::OSVersionState> validateMergeCache(const std::optional<mergeCache>& cache,
                                                             const std::string& bootedDataCommit,
                                                             const std::string& lower, const DirList& skip,
                                                             const DirList& prune, const std::string& optLowerDir);
// The same for the cache file at `path`; a file that is missing, unreadable or not a cache
// is a miss (a warning unless it is missing), never an error.
std::optional<interfaces::OSVersionState> loadAndValidateMergeCache(const std::string& path,
                                                                    const std::string& bootedDataCommit,
                                                                    const std::string& lower, const DirList& skip,
                                                                    const DirList& prune,
                                                                    const std::string& optLowerDir);

// Replaces the file at `path` (mode 0644) with the cache: the text goes into a new file beside
// it, is flushed and renamed over it, and the directory is flushed, so that a reader sees the
// old cache or the new one, never a part. The directory is created (0755) when missing; a link
// in the place of the directory or of the file is never followed.
Result<void> saveMergeCache(const std::string& path, const mergeCache& cache);

// The lower layer `lower` of the booted deployment `bootedDataDeployID` merged by hard links
// onto the booted base commits on the branch "tmp/merge-cache", or the cached result of such a
// merge. A non-empty `optLowerDir` takes the place of the layer's own opt directory.
Result<interfaces::OSVersionState> mergeLayerToBootedBase(const std::string& lower,
                                                          const std::string& bootedDataDeployID,
                                                          const DirList& skip, const std::string& optLowerDir,
                                                          const DirList& prune);

}  // namespace vt::admin
