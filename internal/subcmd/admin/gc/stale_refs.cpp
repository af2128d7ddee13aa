/*
 * Deletes booted and merge cache refs that no longer hold, then prunes the repositories where
 * something was deleted, so that commits reachable only through those refs can go. The cleaning
 * functions return the repositories they changed, and pruneRefsOnly turns these into prune jobs.
 * While a PruneScope is open, jobs wait in one process-wide list guarded by a mutex and run
 * together when the outermost scope ends; otherwise they run at once. Failures are logged rather
 * than returned, and cleaning goes on with the next repository.
 */
#include "internal/subcmd/admin/gc/stale_refs.h"

#include <re2/re2.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/subcmd/admin/engine/engine.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "pkg/booted/booted.h"
#include "pkg/deployid/deployid.h"
#include "pkg/file/file.h"
#include "pkg/ostree/lib.h"
#include "pkg/ostree/ostree.h"

namespace vt::admin {

namespace {

// Covers the booted ref under every number: `deployment/0/booted` and `deployment/12/booted`
// match, `deployment/0/1` does not.
const RE2& bootedRefPattern() {
    static const RE2 re(R"(^deployment/\d+/booted$)");
    return re;
}

void appendUnique(std::vector<std::string>& list, const std::string& repo) {
    if (std::find(list.begin(), list.end(), repo) == list.end()) list.push_back(repo);
}

std::string bracketList(const std::vector<std::string>& names) {
    std::string out = "[";
    for (size_t i = 0; i < names.size(); ++i) out += (i ? " " : "") + names[i];
    return out + "]";
}

struct pruneResult {
    std::string repo;
    std::optional<Error> err;
};

struct pruneJob {
    std::string repo;
    PruneWarning warn;
};

void warnPrune(const std::string& repo, const Error& err) {
    logger().warningf("failed to prune refs only in repo %s: %s", repo, err);
}

// One concurrent prune per job; each failure is its job's warning, in the order they end.
void runPrunes(const std::vector<pruneJob>& jobs) {
    if (jobs.empty()) return;
    // The threads use the mutex, the condition variable and the queue by reference, so they must
    // all be joined before this function returns.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<pruneResult> queue;
    std::vector<std::thread> tasks;
    tasks.reserve(jobs.size());
    for (const auto& job : jobs) {
        tasks.emplace_back([&, repo = job.repo] {
            logger().debugf("Remove unreachable commits in repo: %s", repo);
            auto r = ostree::lib::PruneRefsOnly(repo);
            std::lock_guard lock(mu);
            queue.push_back({repo, r ? std::nullopt : std::optional<Error>(r.error())});
            cv.notify_one();
        });
    }
    // Each thread queues one result whether its prune worked or not, so taking as many results as
    // there are tasks drains the queue without waiting forever. The warnings run on the calling
    // thread with the lock released.
    for (size_t taken = 0; taken < tasks.size(); ++taken) {
        pruneResult res;
        {
            std::unique_lock lock(mu);
            cv.wait(lock, [&] { return !queue.empty(); });
            res = std::move(queue.front());
            queue.pop_front();
        }
        if (!res.err) continue;
        // The repository name leads back to the job, which relies on a repository appearing once
        // in `jobs`; with duplicates, one failure would call several warnings.
        for (const auto& job : jobs)
            if (job.repo == res.repo) job.warn(res.repo, *res.err);
    }
    for (auto& t : tasks) t.join();
}

// The open scopes and the prunes asked for inside them.
struct deferredPrunes {
    // Guards both `depth` and `jobs`.
    std::mutex mu;
    int depth = 0;
    std::vector<pruneJob> jobs;
};

deferredPrunes& deferred() {
    static deferredPrunes d;
    return d;
}

}  // namespace

PruneScope::PruneScope() {
    std::lock_guard lock(deferred().mu);
    ++deferred().depth;
}

// Only the outermost scope prunes: with two open, the inner one takes the depth from 2 to 1 and
// returns, leaving the jobs for the other.
PruneScope::~PruneScope() {
    std::vector<pruneJob> jobs;
    {
        std::lock_guard lock(deferred().mu);
        if (--deferred().depth > 0) return;
        // Taking the list out under the lock and pruning after its release keeps deferPrune and
        // new scopes in other threads from waiting for the prunes.
        jobs.swap(deferred().jobs);
    }
    runPrunes(jobs);
}

// Returns false when no scope is open, and the caller must then prune itself. A repository asked
// for twice keeps one job, with the later warning in place of the earlier one.
bool deferPrune(const std::string& repo, PruneWarning warn) {
    std::lock_guard lock(deferred().mu);
    if (deferred().depth == 0) return false;
    auto& jobs = deferred().jobs;
    auto it = std::find_if(jobs.begin(), jobs.end(), [&](const pruneJob& j) { return j.repo == repo; });
    if (it == jobs.end()) jobs.push_back({repo, std::move(warn)});
    else it->warn = std::move(warn);
    return true;
}

// True means that refs were deleted and the repository is worth pruning; a failure gives false,
// just like finding nothing stale. A booted ref that points at `bootedCommit` is kept whatever its
// number.
bool cleanStaleBootedRefsInRepo(const std::string& repo, const std::string& bootedCommit) {
    auto refs = ostree::GetRefsWithRevision(repo, "deployment");
    if (!refs) {
        logger().warningf("failed to list booted refs in repo %s: %v", repo, refs.error());
        return false;
    }
    std::vector<std::string> stale;
    for (const auto& [name, target] : *refs)
        if (RE2::FullMatch(name, bootedRefPattern()) && target != bootedCommit) stale.push_back(name);
    if (stale.empty()) return false;
    std::sort(stale.begin(), stale.end());
    if (auto r = ostree::lib::DeleteRefs(repo, stale); !r) {
        logger().warningf("failed to delete stale booted refs in repo %s: %v", repo, r.error());
        return false;
    }
    logger().debugf("deleted stale booted refs in repo %s: %v", repo, bracketList(stale));
    return true;
}

std::vector<std::string> cleanStaleBootedRefs() {
    std::vector<std::string> changed;
    struct RepoBooted {
        std::string repo;
        // A plain function pointer is enough because the lambdas below capture nothing.
        Result<std::string> (*bootedID)();
    };
    const RepoBooted repos[] = {
        {std::string(kDataRepo), [] { return booted::GetBootedDataDeployID(); }},
        {std::string(kSystemRepo), [] { return getBootedSystemDeployID(); }},
    };
    for (const auto& rb : repos) {
        auto id = rb.bootedID();
        if (!id) {
            logger().warningf("failed to get booted deploy ID for repo %s while cleaning booted refs: %v", rb.repo,
                              id.error());
            continue;
        }
        // Refs point at commits, so only the commit part of the deploy ID can be compared with
        // their targets.
        auto parts = deployid::SplitDeployID(*id);
        if (!parts) {
            logger().warningf("failed to split booted deploy ID %s for repo %s while cleaning booted refs: %v", *id,
                              rb.repo, parts.error());
            continue;
        }
        if (cleanStaleBootedRefsInRepo(rb.repo, parts->commitID)) changed.push_back(rb.repo);
    }
    return changed;
}

std::vector<std::string> deleteMergeCacheRefs() {
    std::vector<std::string> changed;
    for (const std::string repo : {std::string(kSystemRepo), std::string(kDataRepo)}) {
        auto lines = ostree::lib::ListRefs(repo, std::string(kMergeCacheRef));
        if (!lines) {
            logger().warningf("failed to list merge cache ref in repo %s: %v", repo, lines.error());
            continue;
        }
        // Only the exact name counts, so a listing that holds just other names leads to no delete
        // and no prune.
        if (std::find(lines->begin(), lines->end(), std::string(kMergeCacheRef)) == lines->end()) continue;
        if (auto r = ostree::lib::DeleteRefs(repo, {std::string(kMergeCacheRef)}); !r) {
            logger().warningf("failed to delete merge cache ref in repo %s: %v", repo, r.error());
            continue;
        }
        logger().debugf("deleted merge cache ref in repo %s", repo);
        appendUnique(changed, repo);
    }
    return changed;
}

void removeMergeCacheFile() {
    if (auto r = file::removeFixedFile(std::string(kMergeCacheFile)); !r && !isErrno(r.error(), ENOENT))
        logger().warningf("failed to remove merge cache file: %v", r.error());
}

// The refs and the cache file are only useful together. A missing file condemns the refs, while a
// file that fails to load, names missing commits or disagrees with the refs is removed along with
// them.
std::vector<std::string> cleanStaleMergeCacheRefs() {
    auto cache = loadMergeCache(std::string(kMergeCacheFile));
    if (!cache) {
        if (isErrno(cache.error(), ENOENT)) return deleteMergeCacheRefs();
        logger().warningf("failed to load merge cache while cleaning refs: %v", cache.error());
        removeMergeCacheFile();
        return deleteMergeCacheRefs();
    }
    // The refs are compared only once the commits are known to exist.
    if (mergeCacheCommitsExist(*cache) && mergeCacheRefsMatch(*cache)) {
        logger().debugf("merge cache refs and cache file are valid, skip cleaning");
        return {};
    }
    auto changed = deleteMergeCacheRefs();
    removeMergeCacheFile();
    return changed;
}

std::vector<std::string> cleanStaleRefs() {
    std::vector<std::string> changed = cleanStaleBootedRefs();
    // Merging without duplicates means that a repository changed by both steps is pruned once.
    for (const auto& repo : cleanStaleMergeCacheRefs()) appendUnique(changed, repo);
    return changed;
}

// The choice is made for each repository, since a scope on another thread may open or close during
// the loop; those not deferred are pruned before this returns.
void pruneRefsOnly(const std::vector<std::string>& repos) {
    std::vector<pruneJob> now;
    for (const auto& repo : repos)
        if (!deferPrune(repo, warnPrune)) now.push_back({repo, warnPrune});
    runPrunes(now);
}

void cleanStaleRefsAndPrune() { pruneRefsOnly(cleanStaleRefs()); }

}  // namespace vt::admin
