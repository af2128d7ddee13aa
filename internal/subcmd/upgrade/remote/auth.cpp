/*
 * Turns credential files into the Authorization header for a remote's requests. Lines of the form
 * "machine M login U password P" become a list of entries, which is searched with the match key of
 * the remote's URL; the entry found, or else the user information in the URL, is encoded as basic
 * authentication. No state is kept between calls: RemoteHttpHeaders reads the directory anew, so
 * an edited file counts from the next call. A file that cannot be parsed fails the whole request
 * instead of sending it without credentials.
 */
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "internal/subcmd/upgrade/base/logger.h"
#include "internal/subcmd/upgrade/base/paths.h"
#include "internal/subcmd/upgrade/base/url.h"
#include "internal/subcmd/upgrade/remote/remote.h"
#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/file/file.h"

namespace vt::upgrade {

namespace {

// A credential file is a few lines; anything larger is not one.
constexpr size_t kMaxAuthFileSize = 1 << 20;

// The line with every token that follows a "password" token shown as "***".
std::string maskedLine(std::string_view line) {
    std::vector<std::string> out;
    bool afterPassword = false;
    for (auto tok : strings::fields(line)) {
        out.push_back(afterPassword ? "***" : std::string(tok));
        // Set from the token itself even when that token was masked: "password password x" gives
        // "password *** ***".
        afterPassword = tok == "password";
    }
    return strings::join(out, " ");
}

std::string normaliseMachine(std::string_view m) {
    if (m.find("://") != std::string_view::npos) return std::string(m);
    if (m.starts_with("/")) m.remove_prefix(1);
    return "https://" + std::string(m);
}

// The whole of a regular file, up to the cap. The type is checked on the open descriptor, which
// a FIFO or a device never blocks; a link is refused, not followed.
Result<std::string> readCapped(const std::string& p) { return readRegularFile(p, kMaxAuthFileSize, FollowLinks::No); }

}  // namespace

Result<AuthConfig> NewAuthConfig(std::string_view line) {
    auto tok = strings::fields(line);
    // Exactly six tokens in fixed order, so a password containing a blank, or a trailing comment,
    // makes the line invalid.
    if (tok.size() != 6 || tok[0] != "machine" || tok[2] != "login" || tok[4] != "password") {
        return errorf("invalid auth config data: %s", maskedLine(line));
    }
    return AuthConfig{normaliseMachine(tok[1]), std::string(tok[3]), std::string(tok[5])};
}

Result<std::vector<AuthConfig>> LoadAuthConfigs(const std::string& p) {
    auto text = TRY_WRAP(readCapped(p), "error reading file: %v");
    std::vector<AuthConfig> out;
    for (auto raw : strings::split(text, '\n')) {
        std::string_view line = strings::trimSpace(raw);
        if (line.empty()) continue;
        auto c = TRY_WRAP(NewAuthConfig(line), "error parsing auth config: %v");
        out.push_back(std::move(c));
    }
    return out;
}

Result<std::vector<AuthConfig>> loadAuthConfigsFromDir(const std::string& dir) {
    std::vector<AuthConfig> out;
    auto lst = file::lstatPath(dir);
    if (!lst) {
        // A missing directory means no credentials. A dangling link passes this lstat but fails
        // the stat below, so it is an error and not an empty list.
        if (isErrno(lst.error(), ENOENT)) return out;
        return errorf("failed to stat auth dir: %w", lst.error());
    }
    auto st = file::statPath(dir);
    if (!st || !S_ISDIR(st->st_mode)) return errorf("%s is not a directory", dir);
    auto entries = TRY_WRAP(file::readDir(dir), "failed to glob auth config files: %w");
    for (const auto& e : entries) {
        if (!e.name.ends_with(".conf")) continue;
        std::string p = path::join(dir, e.name);
        auto est = file::lstatPath(p);
        if (!est) {
            if (isErrno(est.error(), ENOENT)) continue;  // vanished
            return errorf("failed to load auth configs: %w", est.error());
        }
        // A link named "*.conf" is not skipped here, even if it points to a directory: lstat sees
        // the link, and LoadAuthConfigs then refuses it, failing the whole load.
        if (S_ISDIR(est->st_mode)) continue;
        logger().debugf("load auth config: %s", p);
        auto list = TRY_WRAP(LoadAuthConfigs(p), "failed to load auth configs: %w");
        for (auto& c : list) out.push_back(std::move(c));
    }
    return out;
}

Result<std::optional<AuthConfig>> MatchAuthConfig(const std::vector<AuthConfig>& list, std::string_view key) {
    if (key.empty()) return errorf("url is required");
    for (const auto& c : list) {
        if (c.Machine.empty()) continue;
        std::string_view m = c.Machine;
        if (m.ends_with("/")) m.remove_suffix(1);
        std::string prefix = std::string(m) + "/";
        if (key.starts_with(prefix)) return std::optional<AuthConfig>(c);
    }
    return std::optional<AuthConfig>();
}

Result<std::optional<Credentials>> requestCredentials(const std::vector<AuthConfig>& list, std::string_view url) {
    if (url.empty()) return std::optional<Credentials>();
    Url u = TRY_WRAP(parseUrl(url), "failed to match auth config: %w");
    auto m = TRY_WRAP(MatchAuthConfig(list, matchKey(u)), "failed to match auth config: %w");
    // A matching file entry takes precedence over a user and password in the URL.
    if (m) return std::optional<Credentials>(Credentials{m->User, m->Password});
    if (u.hasUser && !u.user.empty()) return std::optional<Credentials>(Credentials{u.user, u.password});
    return std::optional<Credentials>();
}

std::string basicAuthorization(const Credentials& c) {
    std::string plain = c.user + ":" + c.password;
    // GLib allocates the encoded text, so g_free must release it. User "a" with password "b" gives
    // "Basic YTpi".
    std::unique_ptr<gchar, decltype(&g_free)> enc(
        g_base64_encode(reinterpret_cast<const guchar*>(plain.data()), plain.size()), g_free);
    return "Basic " + std::string(enc.get());
}

Result<HttpHeaders> requestHeaders(const std::vector<AuthConfig>& list, std::string_view url) {
    HttpHeaders out;
    auto c = TRY(requestCredentials(list, url));
    // Without credentials the list stays empty, which is not an error.
    if (c) out.emplace_back("Authorization", basicAuthorization(*c));
    return out;
}

Result<HttpHeaders> RemoteHttpHeaders(const std::string& repo, const std::string& remote) {
    auto remotes = TRY_WRAP(LoadRemoteConfigs(), "failed to load remote configs: %w");
    std::string url;
    auto it = remotes.find(remote);
    // The remote's own file comes first because ostreeAddRemote strips user information from the
    // URL it writes to the repository's config; credentials in the URL would be lost by reading
    // that copy.
    if (it != remotes.end() && it->second.contains(std::string(kUrlKey))) {
        url = it->second.at(std::string(kUrlKey));
    } else {
        url = TRY_WRAP(GetRemoteURL(repo, remote), "failed to get remote url: %w");
    }
    auto auth = TRY_WRAP(loadAuthConfigsFromDir(std::string(kAuthDir)), "failed to load remote auth configs: %w");
    return requestHeaders(auth, url);
}

}  // namespace vt::upgrade
