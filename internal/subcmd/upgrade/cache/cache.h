// The rebuild of the two repositories' remotes from the remote files, and the cache of the
// remotes' summaries in /var/lib/vantrel/lists: a summary is fetched only when it is missing,
// no longer fresh and changed, as a conditional HEAD (or a one-byte ranged GET) tells.
//
//   TRY(UpdateOstreeRemotes());      // remotes rebuilt, summaries refreshed (failures logged)
//   std::string name = TRY(getSummaryFileName("https://h:8443/repo/main/"));  // h:8443_repo_main_summary
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/subcmd/upgrade/remote/remote.h"
#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"

namespace vt::upgrade {

Result<void> UpdateOstreeRemotes();

// host[:port], the path less one trailing "/" with "/" as "_", "_summary".
Result<std::string> getSummaryFileName(const std::string& url);

// The validators and freshness of a cached summary, one line of JSON in its ".meta" file.
struct SummaryMeta {
    std::string ETag;          // "etag"
    std::string LastModified;  // "last_modified"
    int64_t FreshUntil = 0;    // "fresh_until", Unix seconds; 0: no freshness
    bool operator==(const SummaryMeta&) const = default;
};

// One remote URL to refresh.
struct RemoteInfo {
    std::string Repo;
    std::string Name;
    std::string Url;      // the URL as the repository lists it
    std::string AuthUrl;  // the remote file's URL, whose user information may serve as credentials
    std::string Summary;  // the summary file name
};

// Header names in lower case, values in arrival order.
using ResponseHeaders = std::multimap<std::string, std::string>;

struct FetchCheck {
    bool needFetch = true;
    SummaryMeta meta;  // the answer's validators and freshness (or the stored ones)
    Error err;         // empty when the check succeeded
};
// `authUrl` decides the credentials (requestCredentials); empty: `url` does.
FetchCheck summaryNeedsFetch(const std::string& url, const std::string& authUrl, const std::string& summaryPath,
                             const std::vector<AuthConfig>& credentials);

struct HeadResult {
    SummaryMeta meta;
    bool notModified = false;
};
Result<HeadResult> fetchSummaryHead(const std::string& summaryUrl, const std::string& authUrl,
                                    const SummaryMeta& stored, const std::vector<AuthConfig>& credentials);

struct CacheControl {
    int64_t maxAge = 0;
    bool hasMaxAge = false;
    bool noCache = false;
};
CacheControl parseCacheControl(const ResponseHeaders& headers);
int64_t cacheFreshUntil(const ResponseHeaders& headers, const Time& now);
// The three HTTP date forms; nothing when none reads.
std::optional<int64_t> parseHttpDate(std::string_view text);

struct LoadedMeta {
    SummaryMeta meta;
    bool found = false;
};
Result<LoadedMeta> loadSummaryMeta(const std::string& path);
// Nothing is written (a warning is logged) when all three are empty.
Result<void> writeSummaryMeta(const std::string& path, const SummaryMeta& meta);

Result<void> cleanupSummaryCache(const std::string& dir, const std::set<std::string>& keep);

}  // namespace vt::upgrade
