// Refs that outlive their use and would keep commits alive: booted refs of a deployment that
// is no longer booted, and the merge-cache refs when the cache file no longer matches them;
// and the refs-only prune of the repositories whose refs changed. Nothing here fails: every
// failure is a warning.
//
//   cleanStaleRefsAndPrune();
//   std::vector<std::string> changed = cleanStaleMergeCacheRefs();
#pragma once

#include <string>
#include <vector>

namespace vt::admin {

// Each gives the repositories in which it deleted a ref, in processing order.
std::vector<std::string> cleanStaleBootedRefs();
bool cleanStaleBootedRefsInRepo(const std::string& repo, const std::string& bootedCommit);
std::vector<std::string> cleanStaleMergeCacheRefs();
std::vector<std::string> deleteMergeCacheRefs();
void removeMergeCacheFile();
std::vector<std::string> cleanStaleRefs();
// One concurrent prune per repository; returns when all have ended.
void pruneRefsOnly(const std::vector<std::string>& repos);
void cleanStaleRefsAndPrune();

}  // namespace vt::admin
