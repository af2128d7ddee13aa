// The record of the last first merge of this boot ("/run/vantrel/merge-cache.json", and the
// ref "tmp/merge-cache" of both repositories on its commits), and the tests that tell whether
// its commits and refs are still what it says.
//
//   auto cache = loadMergeCache(std::string(kMergeCacheFile));
//   if (cache && mergeCacheCommitsExist(*cache) && mergeCacheRefsMatch(*cache)) ...
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/interfaces/interfaces.h"
#include "pkg/base/error.h"

namespace vt::admin {

struct mergeCache {
    std::string DataCommitID;
    std::string Lower;
    std::optional<std::vector<std::string>> SkipDirs;  // null and [] are different values
    std::optional<std::vector<std::string>> PruneCheckoutDirs;
    std::string OptLowerDir;
    interfaces::OSVersionState Result;  // only SysCommit and DataCommit are kept

    bool operator==(const mergeCache&) const = default;
};

// A missing file keeps its ENOENT in the chain ("failed to read cache file: %w").
vt::Result<mergeCache> loadMergeCache(const std::string& path);
// The compact JSON form, keys in field order, DataIncrementCommit written empty.
std::string encodeMergeCache(const mergeCache& cache);
// Both cached commits exist (each missing one is a warning).
bool mergeCacheCommitsExist(const mergeCache& cache);
// The ref "tmp/merge-cache" of each repository is on the cached commit.
bool mergeCacheRefsMatch(const mergeCache& cache);

}  // namespace vt::admin
