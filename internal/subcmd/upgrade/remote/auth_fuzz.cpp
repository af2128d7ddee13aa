// The credential files on any text: a file loads or fails cleanly; a line that is refused is
// shown with every password masked; what loads is normalised and matched as the format says,
// and sent as the basic authentication of its user and password.
#include <glib.h>

#include <memory>

#include "internal/subcmd/upgrade/base/url.h"
#include "internal/subcmd/upgrade/remote/remote.h"
#include "pkg/base/strings.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;
using namespace vt::upgrade;

namespace {

void checkRefusedLine(std::string_view line) {
    auto c = NewAuthConfig(line);
    if (c) return;
    std::string msg = c.error().text();
    const std::string prefix = "invalid auth config data: ";
    fuzz::check(msg.starts_with(prefix), "a refused line names the reason", msg);
    auto shown = strings::fields(std::string_view(msg).substr(prefix.size()));
    auto tokens = strings::fields(line);
    fuzz::check(shown.size() == tokens.size(), "a refused line is shown token by token", msg);
    for (size_t i = 1; i < tokens.size(); ++i) {
        if (tokens[i - 1] == "password") fuzz::check(shown[i] == "***", "a password is never shown", msg);
        else fuzz::check(shown[i] == tokens[i], "the other tokens are shown as they are", msg);
    }
}

std::string decodeBasic(const std::string& header) {
    std::string b64 = header.substr(std::string("Basic ").size());
    gsize len = 0;
    std::unique_ptr<guchar, decltype(&g_free)> raw(g_base64_decode(b64.c_str(), &len), g_free);
    return std::string(reinterpret_cast<const char*>(raw.get()), len);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::text(data, size);
    for (auto raw : strings::split(text, '\n')) {
        std::string_view line = strings::trimSpace(raw);
        if (!line.empty()) checkRefusedLine(line);
    }
    auto list = LoadAuthConfigs(fuzz::InputFile::shared().set(text));
    if (!list) return 0;
    for (size_t i = 0; i < list->size(); ++i) {
        const AuthConfig& c = (*list)[i];
        fuzz::check(c.Machine.find("://") != std::string::npos, "a machine is a URL prefix", c.Machine);
        fuzz::check(!c.User.empty() && !c.Password.empty(), "an entry has a user and a password", c.Machine);
        std::string_view m = c.Machine;
        if (m.ends_with("/")) m.remove_suffix(1);
        // Below the machine: this entry or an earlier one; the machine itself, without the
        // slash, never.
        auto below = MatchAuthConfig(*list, std::string(m) + "/summary");
        fuzz::check(below && *below, "a URL below a machine matches", c.Machine);
        size_t at = 0;
        while (at < list->size() && ((*list)[at].Machine != (*below)->Machine || (*list)[at].User != (*below)->User ||
                                     (*list)[at].Password != (*below)->Password))
            ++at;
        fuzz::check(at <= i, "the first matching entry wins", c.Machine);
        auto besideKey = std::string(m) + "x/summary";
        auto beside = MatchAuthConfig(std::vector<AuthConfig>{c}, besideKey);
        fuzz::check(beside && !*beside, "a name that merely begins like the machine does not match", besideKey);

        // The headers of a request below the first entry's machine carry its credentials, when
        // the URL is its own match key (the key holds the decoded path, without user information).
        std::string url = std::string(m) + "/summary";
        auto parsed = parseUrl(url);
        if (i == 0 && parsed && matchKey(*parsed) == url) {
            auto headers = requestHeaders(*list, url);
            if (headers) {
                fuzz::check(headers->size() == 1 && (*headers)[0].first == "Authorization", "credentials are sent",
                            c.Machine);
                fuzz::check(decodeBasic((*headers)[0].second) == c.User + ":" + c.Password,
                            "basic authentication carries user and password", c.Machine);
            }
        }
    }
    return 0;
}
