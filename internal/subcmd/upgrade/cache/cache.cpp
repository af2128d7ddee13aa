#include "internal/subcmd/upgrade/cache/cache.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/subcmd/upgrade/base/logger.h"
#include "internal/subcmd/upgrade/base/paths.h"
#include "internal/subcmd/upgrade/base/url.h"
#include "pkg/base/duration.h"
#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/file/file.h"
#include "pkg/ostree/ostree.h"
#include "pkg/ostree/summary/summary.h"

namespace vt::upgrade {

namespace {

constexpr long kRequestTimeoutSeconds = 15;
// A metadata file is one short line.
constexpr size_t kMaxMetaSize = 1 << 16;

void initCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A signed decimal 64-bit number, the whole text.
std::optional<int64_t> parseDecimal(std::string_view s) {
    if (s.starts_with("+")) s.remove_prefix(1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

std::string headerValue(const ResponseHeaders& h, const std::string& name) {
    auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
}

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Answer {
    long status = 0;
    std::string statusText;  // "404 Not Found"
    ResponseHeaders headers;
};

// The headers of the last response only: a redirect's headers are dropped when the next
// status line arrives.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* a = static_cast<Answer*>(user);
    std::string_view line(data, size * n);
    line = strings::trimRightSpace(line);
    if (line.starts_with("HTTP/")) {
        a->headers.clear();
        size_t sp = line.find(' ');
        a->statusText = sp == std::string_view::npos ? std::string() : std::string(strings::trimSpace(line.substr(sp + 1)));
        return size * n;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        a->headers.emplace(lower(strings::trimSpace(line.substr(0, colon))),
                           std::string(strings::trimSpace(line.substr(colon + 1))));
    }
    return size * n;
}

size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

enum class Method { Head, RangedGet };

Result<Answer> request(CURL* c, const std::string& url, Method method, const SummaryMeta& stored,
                       const std::optional<Credentials>& creds) {
    curl_easy_reset(c);
    Answer a;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discardBody);
    if (method == Method::Head) {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(c, CURLOPT_RANGE, "0-0");
    }
    std::unique_ptr<curl_slist, SlistFree> list;
    auto add = [&](const std::string& h) { list.reset(curl_slist_append(list.release(), h.c_str())); };
    if (!stored.ETag.empty()) add("If-None-Match: " + stored.ETag);
    if (!stored.LastModified.empty()) add("If-Modified-Since: " + stored.LastModified);
    if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    if (creds) {
        // Sent with the first request, as basic authentication is; never to another host after
        // a redirect.
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(c, CURLOPT_USERNAME, creds->user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, creds->password.c_str());
    }
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        std::string why = errbuf[0] ? std::string(strings::trimRightSpace(errbuf)) : curl_easy_strerror(rc);
        return errorf("%s %q: %s", method == Method::Head ? "Head" : "Get", maskUrl(url), why);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
    if (a.statusText.empty()) a.statusText = std::to_string(a.status);
    return a;
}

bool fileExists(const std::string& p, Error& err) {
    auto st = file::statPath(p);
    if (st) return true;
    if (!isErrno(st.error(), ENOENT)) err = st.error();
    return false;
}

// One refresh: checks, fetches when needed, records the validators.
void refreshOne(const RemoteInfo& info, const std::vector<AuthConfig>& credentials, std::vector<Error>& reports,
                std::mutex& reportLock) {
    auto report = [&](Error e) {
        std::lock_guard lk(reportLock);
        reports.push_back(std::move(e));
    };
    std::string summaryPath = path::join(std::string(kSummaryCacheDir), info.Summary);
    std::string shownUrl = maskUrl(info.Url);
    FetchCheck check = summaryNeedsFetch(info.Url, info.AuthUrl, summaryPath, credentials);
    if (!check.err.empty()) {
        logger().warningf("failed to check summary cache for remote %s (url: %s): %v", info.Name, shownUrl, check.err);
        check.needFetch = true;
    }
    if (check.needFetch) {
        auto headers = requestHeaders(credentials, info.AuthUrl.empty() ? info.Url : info.AuthUrl);
        if (!headers) {
            report(newError("failed to fetch summary for remote %s (url: %s): %w", info.Name, shownUrl, headers.error()));
            return;
        }
        auto r = ostree::summary::FetchSummary(info.Repo, info.Name, summaryPath, *headers);
        if (!r) {
            report(newError("failed to fetch summary for remote %s (url: %s): %w", info.Name, shownUrl, r.error()));
            return;
        }
        if (!check.err.empty()) return;
    }
    if (auto w = writeSummaryMeta(summaryPath + ".meta", check.meta); !w) {
        logger().warningf("failed to update summary metadata for remote %s (url: %s): %v", info.Name, shownUrl, w.error());
    }
}

}  // namespace

Result<std::string> getSummaryFileName(const std::string& url) {
    Url u = TRY_WRAP(parseUrl(url), "failed to parse url: %w");
    if (u.scheme.empty() || u.host.empty()) return errorf("invalid remote url: %s", maskUrl(url));
    std::string p = u.path;
    if (p.ends_with("/")) p.pop_back();
    for (char& c : p)
        if (c == '/') c = '_';
    return u.host + p + "_summary";
}

std::optional<int64_t> parseHttpDate(std::string_view text) {
    static constexpr std::string_view kForms[] = {
        "Mon, 02 Jan 2006 15:04:05 GMT",
        "Monday, 02-Jan-06 15:04:05 MST",
        "Mon Jan _2 15:04:05 2006",
    };
    for (auto form : kForms) {
        auto t = parseTime(form, text, Zone::UTC);
        if (t) return t->unix();
    }
    return std::nullopt;
}

CacheControl parseCacheControl(const ResponseHeaders& headers) {
    CacheControl cc;
    bool accepted = false;
    auto range = headers.equal_range("cache-control");
    for (auto it = range.first; it != range.second; ++it) {
        for (auto raw : strings::split(it->second, ',')) {
            std::string d = lower(strings::trimSpace(raw));
            if (d.empty()) continue;
            if (d == "no-cache" || d == "no-store") {
                cc.noCache = true;
            } else if (d.starts_with("max-age=")) {
                auto v = parseDecimal(std::string_view(d).substr(8));
                if (v) {
                    cc.maxAge = *v;
                    cc.hasMaxAge = true;
                    accepted = true;
                }
            } else if (d.starts_with("s-maxage=") && !accepted) {
                auto v = parseDecimal(std::string_view(d).substr(9));
                if (v) {
                    cc.maxAge = *v;
                    cc.hasMaxAge = true;
                    accepted = true;
                }
            }
        }
    }
    return cc;
}

int64_t cacheFreshUntil(const ResponseHeaders& headers, const Time& now) {
    CacheControl cc = parseCacheControl(headers);
    if (cc.noCache) return 0;
    if (cc.hasMaxAge) {
        if (cc.maxAge <= 0) return 0;
        int64_t base = now.unix();
        std::string date = headerValue(headers, "date");
        if (!date.empty()) {
            if (auto d = parseHttpDate(date)) base = *d;
        }
        // A server may name any number: past the end of the clock the summary stays fresh
        // for as long as the clock counts.
        if (base > 0 && cc.maxAge > std::numeric_limits<int64_t>::max() - base) return std::numeric_limits<int64_t>::max();
        return base + cc.maxAge;
    }
    std::string expires = headerValue(headers, "expires");
    if (!expires.empty()) {
        if (auto e = parseHttpDate(expires)) return *e;
    }
    return 0;
}

Result<HeadResult> fetchSummaryHead(const std::string& summaryUrl, const std::string& authUrl,
                                    const SummaryMeta& stored, const std::vector<AuthConfig>& credentials) {
    initCurl();
    std::unique_ptr<CURL, CurlFree> c(curl_easy_init());
    if (!c) return errorf("failed to create request: %w", newError("curl_easy_init failed"));
    auto creds = TRY_WRAP(requestCredentials(credentials, authUrl.empty() ? summaryUrl : authUrl),
                          "failed to apply request auth: %w");
    Answer a = TRY_WRAP(request(c.get(), summaryUrl, Method::Head, stored, creds),
                        "failed to request summary headers: %w");
    if (a.status == 405 || a.status == 501) {
        a = TRY_WRAP(request(c.get(), summaryUrl, Method::RangedGet, stored, creds),
                     "failed to request summary headers: %w");
    }
    int64_t fresh = cacheFreshUntil(a.headers, Time::now());
    HeadResult out;
    if (a.status == 304) {
        out.notModified = true;
        out.meta.ETag = headerValue(a.headers, "etag");
        if (out.meta.ETag.empty()) out.meta.ETag = stored.ETag;
        out.meta.LastModified = headerValue(a.headers, "last-modified");
        if (out.meta.LastModified.empty()) out.meta.LastModified = stored.LastModified;
        out.meta.FreshUntil = fresh != 0 ? fresh : stored.FreshUntil;
        return out;
    }
    if (a.status >= 200 && a.status <= 299) {
        out.meta.ETag = headerValue(a.headers, "etag");
        out.meta.LastModified = headerValue(a.headers, "last-modified");
        out.meta.FreshUntil = fresh;
        return out;
    }
    return errorf("unexpected status: %s", a.statusText);
}

FetchCheck summaryNeedsFetch(const std::string& url, const std::string& authUrl, const std::string& summaryPath,
                             const std::vector<AuthConfig>& credentials) {
    FetchCheck out;
    Error statErr;
    bool exists = fileExists(summaryPath, statErr);
    if (!statErr.empty()) {
        out.err = newError("failed to stat summary file: %w", statErr);
        return out;
    }
    auto u = parseUrl(url);
    if (!u) {
        out.err = newError("failed to parse remote url: %w", u.error());
        return out;
    }
    if (u->scheme != "http" && u->scheme != "https") return out;
    auto summaryUrl = summaryUrlOf(url);
    if (!summaryUrl) {
        out.err = newError("failed to parse remote url: %w", summaryUrl.error());
        return out;
    }
    auto loaded = loadSummaryMeta(summaryPath + ".meta");
    if (!loaded) {
        out.err = loaded.error();
        return out;
    }
    const SummaryMeta& stored = loaded->meta;
    if (exists && loaded->found && stored.FreshUntil > 0 && Time::now().unix() < stored.FreshUntil) {
        out.needFetch = false;
        out.meta = stored;
        return out;
    }
    auto head = fetchSummaryHead(*summaryUrl, authUrl, stored, credentials);
    if (!head) {
        out.err = head.error();
        return out;
    }
    out.meta = head->meta;
    if (!exists) {
        out.needFetch = true;
    } else if (head->notModified) {
        out.needFetch = false;
    } else if (loaded->found && !head->meta.ETag.empty() && !stored.ETag.empty()) {
        out.needFetch = head->meta.ETag != stored.ETag;
    } else if (loaded->found) {
        out.needFetch = !(!head->meta.LastModified.empty() && !stored.LastModified.empty() &&
                          head->meta.LastModified == stored.LastModified);
    } else {
        out.needFetch = true;
    }
    return out;
}

Result<LoadedMeta> loadSummaryMeta(const std::string& p) {
    LoadedMeta out;
    // Opened without blocking and checked on the descriptor: a FIFO at its place is refused.
    auto read = readRegularFile(p, kMaxMetaSize, FollowLinks::No);
    if (!read) {
        if (isErrno(read.error(), ENOENT)) return out;
        return errorf("failed to read summary metadata: %w", read.error());
    }
    std::string text = std::move(*read);
    auto j = TRY_WRAP(jsonParse(text), "failed to parse summary metadata: %w");
    if (!j.is_object()) return errorf("failed to parse summary metadata: %w", newError("json: cannot unmarshal %s into Go value of type upgrade.summaryMeta", j.type_name()));
    for (const auto& [key, value] : j.items()) {
        std::string k = lower(key);
        if (value.is_null()) continue;
        if (k == "etag" || k == "last_modified") {
            if (!value.is_string()) return errorf("failed to parse summary metadata: %w", newError("json: cannot unmarshal %s into Go struct field summaryMeta.%s of type string", value.type_name(), k));
            (k == "etag" ? out.meta.ETag : out.meta.LastModified) = value.get<std::string>();
        } else if (k == "fresh_until") {
            if (!value.is_number_integer()) return errorf("failed to parse summary metadata: %w", newError("json: cannot unmarshal %s into Go struct field summaryMeta.fresh_until of type int64", value.type_name()));
            out.meta.FreshUntil = value.get<int64_t>();
        }
    }
    out.found = true;
    return out;
}

Result<void> writeSummaryMeta(const std::string& p, const SummaryMeta& meta) {
    if (meta.ETag.empty() && meta.LastModified.empty() && meta.FreshUntil == 0) {
        logger().warningf("empty summary metadata, skip writing");
        return {};
    }
    Json j = Json::object();
    if (!meta.ETag.empty()) j["etag"] = meta.ETag;
    if (!meta.LastModified.empty()) j["last_modified"] = meta.LastModified;
    if (meta.FreshUntil != 0) j["fresh_until"] = meta.FreshUntil;
    std::string text = jsonEncode(j) + "\n";
    TRY_WRAP(file::replaceFixedFile(p, text, 0644, file::UseUmask::Yes), "failed to write summary metadata: %w");
    return {};
}

Result<void> cleanupSummaryCache(const std::string& dir, const std::set<std::string>& keep) {
    // Only the entries of the directory opened here go, never those a link at it leads to.
    UniqueFd fd = TRY_WRAP(file::openFixedDir(dir), "failed to read summary cache dir: %w");
    auto entries = TRY_WRAP(file::readDirFd(fd.get(), dir), "failed to read summary cache dir: %w");
    for (const auto& e : entries) {
        if (e.isDir() || keep.contains(e.name)) continue;
        if (!e.name.ends_with("_summary") && !e.name.ends_with("_summary.sig") && !e.name.ends_with("_summary.meta")) continue;
        std::string p = path::join(dir, e.name);
        if (::unlinkat(fd.get(), e.name.c_str(), 0) != 0 && errno != ENOENT)
            return errorf("failed to remove stale summary file %s: %w", p, sysError("remove", p, errno));
    }
    return {};
}

Result<void> UpdateOstreeRemotes() {
    auto remotes = TRY_WRAP(LoadRemoteConfigs(), "failed to load remote configs: %w");
    auto credentials = TRY_WRAP(loadAuthConfigsFromDir(std::string(kAuthDir)),
                                "failed to load remote auth configs: %w");

    // Before the repositories change: a link planted at the cache refuses the whole run.
    TRY_WRAP(file::ensureFixedDir(std::string(kSummaryCacheDir), 0755), "failed to create summary directory: %w");

    std::map<std::string, RemoteInfo> byUrl;
    for (std::string_view repoView : {kSysRepo, kDataRepo}) {
        std::string repo(repoView);
        TRY_WRAP(ClearOstreeRemotes(repo), "failed to clear remotes: %w");
        for (const auto& [name, settings] : remotes) {
            TRY_WRAP(ostreeAddRemote(repo, name, settings), "failed to add remote: %w");
        }
        // The repositories' URLs carry no credentials (see ostreeAddRemote): there is nothing
        // to write into them; requests authenticate with headers instead.
        auto urls = ostree::GetRemotesWithURL(repo);
        if (!urls) {
            logger().warningf("failed to get remotes: %v", urls.error());
            continue;
        }
        for (const auto& [name, url] : *urls) {
            auto summaryName = getSummaryFileName(url);
            if (!summaryName) {
                logger().warningf("failed to get summary file name: %v", summaryName.error());
                continue;
            }
            std::string authUrl = url;
            auto it = remotes.find(name);
            if (it != remotes.end() && it->second.contains(std::string(kUrlKey))) authUrl = it->second.at(std::string(kUrlKey));
            byUrl[url] = RemoteInfo{repo, name, url, authUrl, *summaryName};
        }
    }

    auto start = std::chrono::steady_clock::now();
    std::set<std::string> keep;
    for (const auto& [url, info] : byUrl) {
        keep.insert(info.Summary);
        keep.insert(info.Summary + ".sig");
        keep.insert(info.Summary + ".meta");
    }
    if (auto r = cleanupSummaryCache(std::string(kSummaryCacheDir), keep); !r) {
        logger().warningf("failed to cleanup summary cache: %v", r.error());
    }

    initCurl();
    // URLs that share a file name (they differ only in scheme, or in "/" against "_") take
    // turns, so that no two tasks write the same files at once.
    std::map<std::string, std::mutex> nameLocks;
    for (const auto& [url, info] : byUrl) nameLocks[info.Summary];
    std::vector<Error> reports;
    std::mutex reportLock;
    std::vector<std::thread> tasks;
    tasks.reserve(byUrl.size());
    for (const auto& [url, info] : byUrl) {
        std::mutex& nameLock = nameLocks.at(info.Summary);
        tasks.emplace_back([&info, &credentials, &reports, &reportLock, &nameLock] {
            std::lock_guard lk(nameLock);
            refreshOne(info, credentials, reports, reportLock);
        });
    }
    for (auto& t : tasks) t.join();
    for (const auto& e : reports) logger().warningf("%s", e.text());

    auto elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
    logger().infof("update summary cost: %v", durationString(elapsed));
    return {};
}

}  // namespace vt::upgrade
