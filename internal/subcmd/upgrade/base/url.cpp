/*
 * Takes remote URLs apart and rebuilds them with libcurl's URL parser. Parsing goes through load,
 * which hands out an owned handle, and part, which reads one component from it. parseUrl decodes
 * the pieces for matching and login, while withoutUserInfo and summaryUrlOf produce new URLs.
 * maskUrl works on plain text without the parser, so it can also treat texts that do not parse,
 * and the error messages here use it to keep passwords out.
 */
#include "internal/subcmd/upgrade/base/url.h"

#include <curl/curl.h>

#include <memory>

#include "pkg/base/format.h"

namespace vt::upgrade {

namespace {

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

// One part, or nothing when the URL lacks it.
Result<std::string> part(CURLU* u, CURLUPart which, unsigned flags, bool& present) {
    // libcurl allocates the text, so it is copied and then released with curl_free.
    char* out = nullptr;
    CURLUcode rc = curl_url_get(u, which, &out, flags);
    present = rc == CURLUE_OK;
    if (rc == CURLUE_OK) {
        std::string s(out);
        curl_free(out);
        return s;
    }
    switch (rc) {
        // A missing component is no failure: it gives an empty text with present set to false.
        // Other codes are returned as errors.
        case CURLUE_NO_SCHEME:
        case CURLUE_NO_USER:
        case CURLUE_NO_PASSWORD:
        case CURLUE_NO_HOST:
        case CURLUE_NO_PORT:
        case CURLUE_NO_QUERY:
        case CURLUE_NO_FRAGMENT:
        case CURLUE_NO_OPTIONS: return std::string();
        default: return errorf("%s", curl_url_strerror(rc));
    }
}

Result<UrlPtr> load(std::string_view text) {
    UrlPtr u(curl_url());
    if (!u) return errorf("out of memory");
    std::string s(text);
    // Schemes that libcurl cannot transfer are accepted too, and dot segments such as "/../" stay
    // in the path instead of being resolved.
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
    if (rc != CURLUE_OK) return errorf("parse %q: %s", maskUrl(text), curl_url_strerror(rc));
    return u;
}

}  // namespace

Result<Url> parseUrl(std::string_view text) {
    UrlPtr u = TRY(load(text));
    Url out;
    out.text = std::string(text);
    bool present = false;
    out.scheme = TRY(part(u.get(), CURLUPART_SCHEME, 0, present));
    out.user = TRY(part(u.get(), CURLUPART_USER, CURLU_URLDECODE, out.hasUser));
    out.password = TRY(part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE, out.hasPassword));
    out.host = TRY(part(u.get(), CURLUPART_HOST, 0, present));
    bool hasPort = false;
    std::string port = TRY(part(u.get(), CURLUPART_PORT, 0, hasPort));
    if (hasPort) out.host += ":" + port;
    out.path = TRY(part(u.get(), CURLUPART_PATH, CURLU_URLDECODE, present));
    return out;
}

// User information, query and fragment are left out, so URLs that differ only in those share one
// key.
std::string matchKey(const Url& u) { return u.scheme + "://" + u.host + u.path; }

Result<std::string> withoutUserInfo(std::string_view text) {
    UrlPtr u = TRY(load(text));
    bool hasUser = false, hasPassword = false, hasOptions = false;
    TRY(part(u.get(), CURLUPART_USER, 0, hasUser));
    TRY(part(u.get(), CURLUPART_PASSWORD, 0, hasPassword));
    TRY(part(u.get(), CURLUPART_OPTIONS, 0, hasOptions));
    // A URL is kept as it was written: the parser's own form would add a slash, change the
    // case of the scheme or re-encode the path, and the remote would no longer be the one given.
    if (!hasUser && !hasPassword && !hasOptions) return std::string(text);

    // Only the user information goes: the authority's text up to its last "@".
    auto fail = [&] { return errorf("parse %q: the user information cannot be taken out", maskUrl(text)); };
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return fail();
    size_t start = colon + 1;
    while (start < text.size() && text[start] == '/') ++start;
    size_t end = text.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = text.size();
    // The last "@" ends the user information, as a password may itself contain one.
    size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return fail();
    std::string out = std::string(text.substr(0, start)) + std::string(text.substr(start + at + 1));

    // The parser must read the same URL, less its user information, from what is left.
    auto stripped = load(out);
    if (!stripped) return fail();
    for (CURLUPart which : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
        bool present = false;
        if (!part(stripped->get(), which, 0, present) || present) return fail();
    }
    // A textual cut could change what the URL means, so the remaining components are compared in
    // both versions. Presence is compared as well, because a missing part and an empty one both
    // read as "".
    for (CURLUPart which : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT, CURLUPART_PATH, CURLUPART_QUERY,
                            CURLUPART_FRAGMENT}) {
        bool wasThere = false, isThere = false;
        auto before = part(u.get(), which, 0, wasThere);
        auto after = part(stripped->get(), which, 0, isThere);
        if (!before || !after || *before != *after || wasThere != isThere) return fail();
    }
    return out;
}

Result<std::string> summaryUrlOf(std::string_view text) {
    UrlPtr u = TRY(load(text));
    bool present = false;
    std::string p = TRY(part(u.get(), CURLUPART_PATH, 0, present));
    if (p.ends_with("/")) p.pop_back();
    p += "/summary";
    if (curl_url_set(u.get(), CURLUPART_PATH, p.c_str(), 0) != CURLUE_OK) return errorf("invalid path %q", p);
    // Setting a part to null removes it from the handle.
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
    return part(u.get(), CURLUPART_URL, 0, present);
}

std::string maskUrl(std::string_view text) {
    std::string out;
    size_t pos = 0;
    // Every URL inside the text (a command line holds several words).
    for (;;) {
        // The URL parser also takes a single slash after the scheme ("https:/u:p@h/"), so
        // any run of slashes after a colon starts an authority.
        size_t sep = text.find(":/", pos);
        if (sep == std::string_view::npos) break;
        size_t start = sep + 1;
        while (start < text.size() && text[start] == '/') ++start;
        size_t end = text.find_first_of("/?# \t\n", start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view authority = text.substr(start, end - start);
        size_t at = authority.rfind('@');
        out.append(text.substr(pos, start - pos));
        if (at != std::string_view::npos) {
            std::string_view userinfo = authority.substr(0, at);
            // The first colon ends the user name, so a password with colons, as in "u:p:q", is
            // hidden as a whole.
            size_t colon = userinfo.find(':');
            if (colon != std::string_view::npos) {
                out.append(userinfo.substr(0, colon + 1));
                out.append("***");
                out.append(authority.substr(at));
            } else {
                out.append(authority);
            }
        } else {
            out.append(authority);
        }
        // The search resumes at the character that ended the authority, which is copied with the
        // next stretch or by the final append.
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace vt::upgrade
