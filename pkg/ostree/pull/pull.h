// Pulls refs from a remote of a local OSTree repository in two steps: first the commits alone,
// to learn from their size metadata what the content will cost to download, then everything,
// with progress reported to a callback.
//
//   vt::ostree::pull::Puller p = vt::ostree::pull::NewPuller();
//   TRY(p.PullCommitOnly("/persistent/ostree/repo", "origin", {"bookworm/foo/1.0/amd64"}, 0));
//   uint64_t bytes = p.Size();
//   TRY(p.PullAll([](const ProgressUpdateInfo& info) { ... }, 0));
//
// Progress travels through one process-wide slot, so pulls run one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace vt::ostree::pull {

// One progress report of a running PullAll.
struct ProgressUpdateInfo {
    std::string Status;  // the library's status text; empty when it has none
    uint64_t ElapsedSeconds = 0;
    uint32_t Fetched = 0;
    uint32_t Requested = 0;
    uint64_t BytesTransferred = 0;
    uint64_t NeedDownloadSize = 0;  // the total worked out by PullCommitOnly
};

using ProgressCallback = std::function<void(const ProgressUpdateInfo&)>;

// Extra HTTP request headers (name, value) for every request of a pull, its summary fetch
// included. A remote's credentials travel here (an Authorization header), never in its URL.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One repository and remote. Steps print a running account on standard output and their
// failures also on standard error.
class Puller {
public:
    Puller();
    ~Puller();
    Puller(Puller&&) noexcept;
    Puller& operator=(Puller&&) noexcept;
    Puller(const Puller&) = delete;
    Puller& operator=(const Puller&) = delete;

    // Step 1: fetches the remote's summary and the refs' commit objects, then totals the
    // archived sizes of the content objects that the repository lacks, each counted once.
    // maxRecvSpeed is in bytes per second, 0 for no limit.
    // The headers are kept for PullAll.
    Result<void> PullCommitOnly(const std::string& repoPath, const std::string& remoteName,
                                const std::vector<std::string>& refs, uint32_t maxRecvSpeed,
                                const HttpHeaders& headers = {});

    // The download size in bytes from step 1; 0 before it and after Destroy.
    uint64_t Size() const;

    // Step 2: pulls everything of the refs, reusing the summary of step 1. The callback runs
    // on the calling thread, from inside the pull.
    Result<void> PullAll(ProgressCallback callback, uint32_t maxRecvSpeed);

    bool Failed() const { return failed_; }
    const std::vector<std::string>& RemoteRefs() const { return remoteRefs_; }

    // Releases the repository and the kept summary; later calls are harmless.
    void Destroy();

    struct State;

private:
    std::unique_ptr<State> ptr_;
    std::vector<std::string> remoteRefs_;
    bool commitPulled_ = false;
    bool failed_ = false;
};

Puller NewPuller();

}  // namespace vt::ostree::pull
