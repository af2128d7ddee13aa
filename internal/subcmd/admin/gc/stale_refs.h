// Refs that outlive their use and would keep commits alive: booted refs of a deployment that
// is no longer booted, and the merge-cache refs when the cache file no longer matches them;
// and the refs-only prune of the repositories whose refs changed. Nothing here fails: every
// failure is a warning.
//
//   cleanStaleRefsAndPrune();
//   std::vector<std::string> changed = cleanStaleMergeCacheRefs();
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace vt::admin {

// Each gives the repositories in which it deleted a ref, in processing order.
std::vector<std::string> cleanStaleBootedRefs();
bool cleanStaleBootedRefsInRepo(const std::string& repo, const std::string& bootedCommit);
std::vector<std::string> cleanStaleMergeCacheRefs();
std::vector<std::string> deleteMergeCacheRefs();
void removeMergeCacheFile();
std::vector<std::string> cleanStaleRefs();
// One concurrent prune per repository; returns when all have ended. Inside a PruneScope they
// wait for its end.
void pruneRefsOnly(const std::vector<std::string>& repos);
void cleanStaleRefsAndPrune();

// While one lives, the refs-only prunes asked of pruneRefsOnly and deferPrune do not run at
// once: each repository asked for is pruned once when the outermost scope ends, all of them at
// once as pruneRefsOnly does, each failure with the warning of the last ask. A command that
// collects garbage more than once (a snapshot's rollback collects before and after its deploy)
// so walks the reachable objects of each repository once, and ends with what its last prune
// would have left. Scopes nest; the asks may come from any thread.
class PruneScope {
public:
    PruneScope();
    ~PruneScope();
    PruneScope(const PruneScope&) = delete;
    PruneScope& operator=(const PruneScope&) = delete;
};
// The warning of a failed prune, given the repository and the error.
using PruneWarning = std::function<void(const std::string& repo, const Error& err)>;
// Inside a PruneScope: notes the repository for the prune at its end and answers true.
// Outside: false, and nothing is done.
bool deferPrune(const std::string& repo, PruneWarning warn);

}  // namespace vt::admin
