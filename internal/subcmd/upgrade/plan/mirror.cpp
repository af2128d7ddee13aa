// The two tests that send a package to apt instead of an OSTree remote: a third-party origin,
// and a mirror outside the official source as the update service chooses it.
#include <curl/curl.h>
#include <systemd/sd-bus.h>

#include <memory>

#include "internal/global/global.h"
#include "internal/subcmd/upgrade/base/logger.h"
#include "internal/subcmd/upgrade/plan/plan.h"
#include "pkg/base/format.h"
#include "pkg/base/strings.h"

namespace vt::upgrade {

// Each comma-separated part is looked up as a plain substring of the origin, not as a host name.
// With "alpha,beta" the origin "x.beta.org" fails on "alpha", matches "beta" and gives false,
// while "c.org" matches neither and gives true. An empty part is found in every string, so a
// trailing comma makes every origin a preferred one.
bool isFromThirdPartyRepo(const std::string& origin) {
    const std::string& domains = global::config().ostreePreferredDomains;
    if (domains.empty() || origin.empty()) return false;
    logger().debugf("global.OstreePreferredDomains=%s", domains);
    for (auto part : strings::split(domains, ',')) {
        if (origin.find(part) != std::string::npos) {
            logger().debugf("%s is in ostree preferred domains", origin);
            return false;
        }
    }
    return true;
}

namespace {

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// libcurl takes a return value other than size * n as a write error and aborts the transfer, so
// the full count is reported although the bytes are dropped. Without a callback libcurl would
// write a body to standard output.
size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

// Expects r as the negative errno that sd-bus returns, hence the sign change. A reply from the
// peer is preferred for the text, with the error's name standing in when it has no message; both
// paths carry the errno as payload.
Error busError(int r, const sd_bus_error& err) {
    if (sd_bus_error_is_set(&err)) return Error::withPayload(err.message ? err.message : err.name, Errno{-r});
    return Error::withPayload(errnoText(-r), Errno{-r});
}

}  // namespace

Result<std::string> resolveHTTPRedirects(const std::string& uri) {
    if (!uri.starts_with("http://") && !uri.starts_with("https://")) return errorf("not an HTTP URL: %s", uri);
    std::unique_ptr<CURL, CurlFree> c(curl_easy_init());
    if (!c) return errorf("HEAD request failed for %q: %w", uri, newError("curl_easy_init failed"));
    curl_easy_setopt(c.get(), CURLOPT_URL, uri.c_str());
    curl_easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 60L);
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
    curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
    // A redirect may lead only to another HTTP URL, never to a file or another scheme.
    curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, discardBody);
    CURLcode rc = curl_easy_perform(c.get());
    if (rc != CURLE_OK) return errorf("HEAD request failed for %q: %w", uri, newError("%s", curl_easy_strerror(rc)));
    // CURLE_OK means only that the transfer worked: a 404 also gets this far, so the HTTP status
    // needs its own test. libcurl writes a long here, so the variable must be one.
    long status = 0;
    curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return errorf("unexpected status code %d for %q", status, uri);
    // The string belongs to the curl handle and dies with it, which is why it is copied before
    // returning.
    char* last = nullptr;
    curl_easy_getinfo(c.get(), CURLINFO_EFFECTIVE_URL, &last);
    std::string final = last ? last : uri;
    if (final != uri) logger().debugf("HTTP redirect: %q -> %q", uri, final);
    return final;
}

// The resolver is one object for the whole process, handed out by reference so that an assignment
// to the result replaces it for later mirror tests.
RedirectResolver& redirectResolver() {
    static RedirectResolver r = resolveHTTPRedirects;
    return r;
}

Result<std::string> queryRoutelleURL(const std::string& uri, const std::string& official, const std::string& mirror) {
    sd_bus* raw = nullptr;
    int r = sd_bus_open_system(&raw);
    if (r < 0) return Unexpected(Error::withPayload(errnoText(-r), Errno{-r}));
    std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw, sd_bus_flush_close_unref);
    logger().debugf("query routelle url: uri=%s, officialPrefix=%s, mirrorPrefix=%s", uri, official, mirror);
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // Holds the addresses of the variables, not their values, because the messages are assigned
    // only later. It is declared after the bus and so runs before the bus is closed, on the error
    // paths too; the unref calls accept null.
    struct Free {
        sd_bus_message** a;
        sd_bus_message** b;
        sd_bus_error* e;
        ~Free() {
            sd_bus_message_unref(*a);
            sd_bus_message_unref(*b);
            sd_bus_error_free(e);
        }
    } release{&call, &reply, &err};
    r = sd_bus_message_new_method_call(bus.get(), &call, std::string(kRoutelleDestination).c_str(),
                                       std::string(kRoutellePath).c_str(), std::string(kRoutelleInterface).c_str(),
                                       "Query");
    if (r >= 0) r = sd_bus_message_append(call, "sss", uri.c_str(), official.c_str(), mirror.c_str());
    // The deadline is in microseconds: 25 * 1000 * 1000 is 25 seconds. From here on each step runs
    // only while r is not negative, so the first failure is the one reported below.
    if (r >= 0) r = sd_bus_call(bus.get(), call, 25ULL * 1000 * 1000, &err, &reply);
    // Points into the reply message, so the returned string is built from it before the release
    // object frees the reply.
    const char* answer = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply, "s", &answer);
    if (r < 0) return errorf("failed to call Query method of %s: %w", kRoutelleInterface, busError(r, err));
    return std::string(answer ? answer : "");
}

// Failures lean towards false, which leaves the package eligible for OSTree: a failed redirect
// lookup just queries the original URI, and a failed query answers false.
bool checkThirdPartyMirrorWithQuery(const std::optional<RoutellesConfig>& config, const std::string& uri,
                                    const RoutelleQuery& query) {
    if (!config || !config->Enable || config->MainSource.empty() || config->MirrorSource.empty()) return false;
    std::string target = uri;
    auto resolved = redirectResolver()(uri);
    if (!resolved) {
        logger().warningf("failed to resolve HTTP redirects for %q: %v", uri, resolved.error());
    } else if (*resolved != uri) {
        logger().debugf("packageURI redirected: %q -> %q", uri, *resolved);
        target = *resolved;
    }
    auto url = query(target, config->MainSource, config->MirrorSource);
    if (!url) {
        logger().warningf("failed to query the mirror of %q from the update service: %v", target, url.error());
        return false;
    }
    logger().debugf("routelle query returned: %s", *url);
    // An unchanged URL means that the service chose no mirror. This also covers a target that
    // redirects had already taken outside the main source, which the prefix test below would not
    // catch.
    if (*url == target) return false;
    if (url->starts_with(config->MainSource)) return false;
    return true;
}

}  // namespace vt::upgrade
