// URLs of package remotes: their parts, the key that credentials are matched by, and the text
// that messages show, with any password masked.
//
//   Url u = TRY(parseUrl("https://user:pw@h:8443/repo/main/"));
//   matchKey(u)                 // "https://h:8443/repo/main/"
//   maskUrl(u.text)             // "https://user:***@h:8443/repo/main/"
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vt::upgrade {

struct Url {
    std::string text;      // as given
    std::string scheme;    // lower case
    std::string user;      // decoded
    std::string password;  // decoded
    bool hasUser = false;
    bool hasPassword = false;
    std::string host;      // with ":port" when the URL names one
    std::string path;      // decoded
};

// The parts, read by libcurl's URL parser (any scheme is accepted).
Result<Url> parseUrl(std::string_view text);

// scheme "://" host path: without user information, query or fragment.
std::string matchKey(const Url& u);

// The URL as given, with its user information (when it has some) cut out and nothing else
// changed.
Result<std::string> withoutUserInfo(std::string_view text);

// The URL of a remote's summary: its path less one trailing "/" followed by "/summary", without
// user information (credentials are sent apart), query kept.
Result<std::string> summaryUrlOf(std::string_view text);

// The text with the password of its user information replaced by "***"; any other text
// unchanged. Works on unparsable texts too, so that a message never shows a password.
std::string maskUrl(std::string_view text);

}  // namespace vt::upgrade
