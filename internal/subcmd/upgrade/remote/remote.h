// Package remotes: one INI file a remote in /etc/vantrel/remotes, the remote sections of the
// two repositories derived from them, and the credentials of /etc/vantrel/auth.conf.d.
//
//   TRY(AddRemoteConfigFile("main", "https://h/repo", {"gpg-verify=false"}, ""));
//   auto remotes = TRY(LoadRemoteConfigs());             // name -> settings
//   TRY(ClearOstreeRemotes(repo));
//   TRY(ostreeAddRemote(repo, "main", remotes["main"]));
//
// A repository's remote section never holds credentials: its URL is stored without user
// information, and the credentials reach the server as an Authorization header of each pull
// and summary fetch (RemoteHttpHeaders).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace vt::upgrade {

// A remote's settings, key -> value.
using Settings = std::map<std::string, std::string>;

inline constexpr std::string_view kUrlKey = "url";
inline constexpr std::string_view kGpgImportKey = "gpg-import-file";
inline constexpr std::string_view kContentUrlKey = "contenturl";

// `remote "%s"` for the name.
std::string remoteSectionName(std::string_view name);

// A name that would leave the remotes directory (a slash, "." or "..") or that a program would
// take for an option (a leading "-"): "invalid remote name: %q".
Result<void> checkRemoteName(std::string_view name);

// The text of a remote file: the section of the name, the options in the order given, then
// "url" and "gpg-import-file" (when named); a key given twice keeps its first place and its
// last value. "invalid setting: %s" for a setting without a key or a value.
Result<std::string> remoteFileText(const std::string& name, const std::string& url,
                                   const std::vector<std::string>& options, const std::string& gpgKeyFile);
Result<void> AddRemoteConfigFile(const std::string& name, const std::string& url,
                                 const std::vector<std::string>& options, const std::string& gpgKeyFile);
Result<void> DeleteRemoteConfigFile(const std::string& name);
// Every "*.conf" of the remotes directory in name order; no directory: an empty table.
Result<std::map<std::string, Settings>> LoadRemoteConfigs();
Result<Settings> getConfigMap(const std::string& path);

// Deletes every remote of the repository in listed order.
Result<void> ClearOstreeRemotes(const std::string& repo);
// Adds one remote section to the repository's config (its URL without user information) and
// imports its GPG key file when one is named.
Result<void> ostreeAddRemote(const std::string& repo, const std::string& name, const Settings& settings);
Result<std::string> GetRemoteURL(const std::string& repo, const std::string& name);

struct RemoteOption {
    std::string_view name;
    std::string_view type;
    std::string_view description;
};
extern const std::vector<RemoteOption> kRemoteOptions;
// The option table on standard output, "%s, %s, %s\n" a row.
void listRemoteOptions();

// ---- credentials ----

struct AuthConfig {
    std::string Machine;
    std::string User;
    std::string Password;
};

// "machine M login U password P"; else "invalid auth config data: %s" with the password
// tokens shown as "***".
Result<AuthConfig> NewAuthConfig(std::string_view line);
// "error reading file: %v", "error parsing auth config: %v".
Result<std::vector<AuthConfig>> LoadAuthConfigs(const std::string& path);
// Every "*.conf" of the directory in name order; no directory: an empty list.
Result<std::vector<AuthConfig>> loadAuthConfigsFromDir(const std::string& dir);
// The first entry whose machine (less one trailing "/") followed by "/" begins the match key;
// no match: nullopt. "url is required" for an empty key.
Result<std::optional<AuthConfig>> MatchAuthConfig(const std::vector<AuthConfig>& list, std::string_view key);

struct Credentials {
    std::string user;
    std::string password;
};
// What a request to the URL authenticates with: the matching entry, else the URL's own user
// information when it names a user, else nothing. "failed to match auth config: %w".
Result<std::optional<Credentials>> requestCredentials(const std::vector<AuthConfig>& list, std::string_view url);
// "Basic " and the base64 of "user:password" (RFC 7617).
std::string basicAuthorization(const Credentials& c);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
// The headers for requests to the URL: an Authorization header when there are credentials.
Result<HttpHeaders> requestHeaders(const std::vector<AuthConfig>& list, std::string_view url);
// The headers of every pull and summary fetch of a configured remote: its URL from its remote
// file (the repository's URL when it has none), the credentials of the credential files.
Result<HttpHeaders> RemoteHttpHeaders(const std::string& repo, const std::string& remote);

}  // namespace vt::upgrade
