// The summary cache's readers on any text: the ".meta" file loads or fails cleanly and what it
// holds is written so that it loads back the same; the cache headers of an answer give a
// freshness as the rules say, on any number and any date; the HTTP dates read back from their
// own form; and a remote URL names a cache file that stays a plain name in the cache directory.
//
// The input: the ".meta" file, NUL, the answer's header lines ("Name: value"), NUL, a URL.
#include <unistd.h>

#include <limits>

#include "internal/subcmd/upgrade/base/url.h"
#include "internal/subcmd/upgrade/cache/cache.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;
using namespace vt::upgrade;

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// As the answer's header lines are kept: names in lower case, values trimmed.
ResponseHeaders readHeaders(std::string_view block) {
    ResponseHeaders h;
    for (auto raw : strings::split(block, '\n')) {
        std::string_view line = strings::trimSpace(raw);
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        h.emplace(lower(strings::trimSpace(line.substr(0, colon))), std::string(strings::trimSpace(line.substr(colon + 1))));
    }
    return h;
}

std::string headerValue(const ResponseHeaders& h, const std::string& name) {
    auto it = h.find(name);
    return it == h.end() ? std::string() : it->second;
}

bool validUtf8(std::string_view s) { return jsonParse(jsonEncode(Json(std::string(s)))).value_or(Json()) == Json(std::string(s)); }

// What is written loads back; a text that is not UTF-8 is written with U+FFFD in its place.
void checkMetaRoundTrip(const SummaryMeta& meta) {
    std::string p = fuzz::writeScratchFile("h_summary.meta", "");
    ::unlink(p.c_str());
    auto w = writeSummaryMeta(p, meta);
    fuzz::check(w.has_value(), "summary metadata is written");
    auto back = loadSummaryMeta(p);
    fuzz::check(back.has_value(), "written summary metadata loads", meta.ETag + " " + meta.LastModified);
    bool empty = meta.ETag.empty() && meta.LastModified.empty() && meta.FreshUntil == 0;
    fuzz::check(back->found != empty, "metadata is written exactly when it holds something");
    if (empty) return;
    if (validUtf8(meta.ETag) && validUtf8(meta.LastModified))
        fuzz::check(back->meta == meta, "summary metadata round trip", meta.ETag + " " + meta.LastModified);
}

void checkFreshness(const ResponseHeaders& h) {
    const Time now = Time::fromUnix(1700000000);
    CacheControl cc = parseCacheControl(h);
    int64_t fresh = cacheFreshUntil(h, now);
    if (cc.noCache) fuzz::check(fresh == 0, "no-cache gives no freshness");
    else if (cc.hasMaxAge && cc.maxAge <= 0) fuzz::check(fresh == 0, "a max-age of 0 or less gives no freshness");
    else if (cc.hasMaxAge) {
        // From the answer's Date (any year, also one long past) or from now; to the end of the
        // clock at most.
        std::string date = headerValue(h, "date");
        auto d = date.empty() ? std::nullopt : parseHttpDate(date);
        int64_t base = d ? *d : now.unix(), want = 0;
        if (__builtin_add_overflow(base, cc.maxAge, &want)) want = std::numeric_limits<int64_t>::max();
        fuzz::check(fresh == want, "a positive max-age counts from the Date or from now", date);
    }
    for (const char* name : {"date", "expires", "last-modified"}) {
        std::string v = headerValue(h, name);
        auto t = parseHttpDate(v);
        if (!t) continue;
        // Read back from the fixed form, where the year fits its four digits.
        if (*t < -62135596800 || *t > 253402300799) continue;
        std::string fixed = formatTime(Time::fromUnix(*t), "Mon, 02 Jan 2006 15:04:05 GMT", Zone::UTC);
        auto again = parseHttpDate(fixed);
        fuzz::check(again && *again == *t, "an HTTP date reads back from the fixed form", v + " -> " + fixed);
    }
    SummaryMeta fromAnswer{headerValue(h, "etag"), headerValue(h, "last-modified"), fresh};
    checkMetaRoundTrip(fromAnswer);
}

// A password in a URL never survives the masking of messages.
void checkMasking(const std::string& url) {
    auto u = parseUrl(url);
    if (!u || !u->hasPassword || u->password.empty() || u->password == "***") return;
    std::string masked = maskUrl(url);
    auto m = parseUrl(masked);
    fuzz::check(!m || !m->hasPassword || m->password == "***", "a masked URL shows no password", masked);
}

void checkSummaryName(const std::string& url) {
    auto name = getSummaryFileName(url);
    if (!name) return;
    fuzz::check(name->ends_with("_summary"), "a summary name ends in _summary", *name);
    fuzz::check(name->find('/') == std::string::npos && name->find('\0') == std::string::npos,
                "a summary name is one plain file name", *name);
    fuzz::check(*name != "." && *name != "..", "a summary name is not a directory entry of its own", *name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto in = fuzz::parts(fuzz::text(data, size), 3);
    auto loaded = loadSummaryMeta(fuzz::InputFile::shared().set(in[0]));
    if (loaded && loaded->found) checkMetaRoundTrip(loaded->meta);
    checkFreshness(readHeaders(in[1]));
    checkMasking(std::string(in[2]));
    checkSummaryName(std::string(in[2]));
    return 0;
}
