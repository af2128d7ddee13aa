#include "internal/subcmd/upgrade/remote/remote.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <memory>

#include "internal/subcmd/upgrade/base/paths.h"
#include "internal/subcmd/upgrade/base/url.h"
#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/file/file.h"
#include "pkg/ini/ini.h"
#include "pkg/ostree/glib.h"
#include "pkg/ostree/ostree.h"

namespace vt::upgrade {

namespace {

std::string remoteFilePath(std::string_view name) { return path::join(std::string(kRemotesDir), std::string(name) + ".conf"); }

struct KeyFileFree {
    void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileFree>;

// What the repository's key file can hold as it stands: OSTree reads every value raw, so a
// line break would end the value and a key with "=", "[" or "]" would not read back; a NUL
// would cut the key or the value short on its way into the key file.
bool keyFileSafe(std::string_view key, std::string_view value) {
    if (key.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) return false;
    if (key.find_first_of("=[]\n\r") != std::string_view::npos) return false;
    if (strings::trimSpace(key).size() != key.size()) return false;
    if (value.find_first_of("\n\r") != std::string_view::npos) return false;
    return true;
}

// A group name the key file takes: GLib refuses one with a bracket or a control character and
// leaves the remote out without a word.
bool keyFileGroupSafe(std::string_view group) {
    if (group.empty()) return false;
    for (unsigned char c : group)
        if (c == '[' || c == ']' || c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

std::string remoteSectionName(std::string_view name) { return sprintf("remote \"%s\"", name); }

Result<void> checkRemoteName(std::string_view name) {
    if (name.find('/') != std::string_view::npos || name == "." || name == ".." || name.starts_with("-")) {
        return errorf("invalid remote name: %q", name);
    }
    return {};
}

// A key file is a few keys; anything larger is not one.
constexpr size_t kMaxKeyFileSize = size_t{1} << 20;

// The key file, opened and checked the way every file from outside is read: without following
// a link, without blocking (a FIFO or a device is refused, not read), a regular file of at most
// the cap. The descriptor is handed back at its start, for the import to read.
Result<UniqueFd> openKeyFile(const std::string& p) {
    UniqueFd fd = TRY(openFd(p, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    TRY(readRegularFd(fd.get(), p, kMaxKeyFileSize));
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) return sysErr("seek", p);
    return fd;
}

// ---- remote files ----

Result<std::string> remoteFileText(const std::string& name, const std::string& url,
                                   const std::vector<std::string>& options, const std::string& gpgKeyFile) {
    ini::File doc;
    std::string sectionName = remoteSectionName(name);
    // A name the section line cannot carry ("]", a line break) would leave a file that no load
    // reads, and with it every later load of the remotes failing; one with a control character
    // a file whose remote the repositories cannot hold.
    auto head = ini::parse("[" + sectionName + "]\n");
    if (!head || !head->findSection(sectionName) || !keyFileGroupSafe(sectionName)) {
        return errorf("invalid remote name: %q", name);
    }
    ini::Section& section = doc.section(sectionName);

    std::vector<std::string> settings = options;
    settings.push_back("url=" + url);
    if (!gpgKeyFile.empty()) settings.push_back("gpg-import-file=" + gpgKeyFile);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& s : settings) {
        size_t eq = s.find('=');
        if (eq == std::string::npos || eq == 0 || eq + 1 == s.size()) return errorf("invalid setting: %s", maskUrl(s));
        pairs.emplace_back(s.substr(0, eq), s.substr(eq + 1));
        // Refused before anything is written, as a setting without a key or a value: a key or a
        // value that the file cannot carry would read back as something else.
        ini::File one;
        one.section("").set(pairs.back().first, pairs.back().second);
        if (!ini::checkWritable(one)) return errorf("invalid setting: %s", maskUrl(s));
    }
    // A key given twice keeps its first place and its last value.
    for (const auto& [k, v] : pairs) section.set(k, v);
    return ini::format(doc, ini::Layout::Aligned);
}

Result<void> AddRemoteConfigFile(const std::string& name, const std::string& url,
                                 const std::vector<std::string>& options, const std::string& gpgKeyFile) {
    TRY(checkRemoteName(name));
    TRY_WRAP(file::ensureFixedDir(std::string(kRemotesDir), 0755), "failed to create directory: %w");
    std::string p = remoteFilePath(name);
    if (file::lstatPath(p)) return errorf("remote %s has existed", name);
    std::string text = TRY(remoteFileText(name, url, options, gpgKeyFile));
    // The key file is checked before the remote file exists: a key that cannot be read would
    // otherwise make every later rebuild of the remotes fail, or hang on it.
    std::string keyFile = gpgKeyFile;
    if (keyFile.empty()) {
        for (const auto& o : options)
            if (o.starts_with(std::string(kGpgImportKey) + "=")) keyFile = o.substr(kGpgImportKey.size() + 1);
    }
    if (!keyFile.empty()) TRY_WRAP(openKeyFile(keyFile), "failed to read gpg key file: %w");

    // A URL that carries a password keeps it readable by root alone; credentials belong in the
    // credential files.
    auto parsed = parseUrl(url);
    mode_t mode = parsed && parsed->hasPassword ? 0600 : 0666;
    TRY_WRAP(file::replaceFixedFile(p, text, mode, file::UseUmask::Yes), "failed to save config file: %w");
    return {};
}

Result<void> DeleteRemoteConfigFile(const std::string& name) {
    TRY(checkRemoteName(name));
    std::string p = remoteFilePath(name);
    if (!file::lstatPath(p)) return errorf("remote %s has not existed", name);
    TRY_WRAP(file::removeFixedFile(p), "failed to remove config file: %w");
    return {};
}

Result<Settings> getConfigMap(const std::string& p) {
    ini::File doc = TRY_WRAP(ini::load(p), "failed to load config file: %w");
    std::string sectionName = remoteSectionName(file::fileNameWithoutExtension(p));
    const ini::Section* section = TRY_WRAP(doc.getSection(sectionName), "failed to get section %s: %w", sectionName);
    Settings out;
    for (const auto& [k, v] : section->entries()) out[k] = v;
    return out;
}

Result<std::map<std::string, Settings>> LoadRemoteConfigs() {
    std::map<std::string, Settings> out;
    std::string dir(kRemotesDir);
    if (!file::lstatPath(dir)) return out;
    auto entries = TRY_WRAP(file::readDir(dir), "failed to load config file: %w");
    for (const auto& e : entries) {
        if (!e.name.ends_with(".conf")) continue;
        std::string p = path::join(dir, e.name);
        Settings s = TRY_WRAP(getConfigMap(p), "failed to load config file: %w");
        out[file::fileNameWithoutExtension(p)] = std::move(s);
    }
    return out;
}

// ---- repository side ----

Result<void> ClearOstreeRemotes(const std::string& repo) {
    auto remotes = TRY_WRAP(ostree::GetRemotes(repo), "failed to list remotes: %w");
    for (const auto& r : remotes) TRY_WRAP(ostree::DeleteRemote(repo, r), "failed to delete remote: %w");
    return {};
}

Result<void> ostreeAddRemote(const std::string& repo, const std::string& name, const Settings& settings) {
    auto url = settings.find(std::string(kUrlKey));
    if (url == settings.end()) return errorf("url is required");
    TRY(checkRemoteName(name));

    // The repository's config is OSTree's key file: GLib's reader and writer keep every other
    // group, key and comment, and every value exactly as OSTree reads it.
    std::string configPath = path::join(repo, "config");
    KeyFilePtr kf(g_key_file_new());
    GError* err = nullptr;
    // Read as every other file: a FIFO or a device at its place is refused, not waited on.
    std::string configText = TRY_WRAP(readRegularFile(configPath), "failed to load config file: %w");
    if (!g_key_file_load_from_data(kf.get(), configText.data(), configText.size(), G_KEY_FILE_KEEP_COMMENTS, &err)) {
        return errorf("failed to load config file: %w", ostree::glib::takeGError(err));
    }
    std::string group = remoteSectionName(name);
    if (!keyFileGroupSafe(group)) return errorf("invalid remote name: %q", name);
    if (g_key_file_has_group(kf.get(), group.c_str())) return errorf("remote %s has already existed", name);

    std::vector<std::pair<std::string, std::string>> written;
    for (const auto& [k, v] : settings) {
        if (k.empty() || v.empty()) return errorf("invalid config: %s=%s", k, maskUrl(v));
        if (!keyFileSafe(k, v)) return errorf("invalid config: %s=%s", k, maskUrl(v));
        std::string value = v;
        if (k == kUrlKey) {
            // Credentials never go into the repository's config (world-readable): they travel
            // as a request header of each pull and summary fetch.
            value = TRY_WRAP(withoutUserInfo(v), "invalid config: %s=%s: %w", k, maskUrl(v));
        } else if (k == kContentUrlKey) {
            // The same for a plain content URL ("mirrorlist=..." and the like stay as given).
            auto u = parseUrl(v);
            if (u && (u->hasUser || u->hasPassword)) value = TRY_WRAP(withoutUserInfo(v), "invalid config: %s=%s: %w", k, maskUrl(v));
        }
        if (k == kGpgImportKey && v.starts_with("-")) return errorf("invalid config: %s=%s", k, v);
        g_key_file_set_value(kf.get(), group.c_str(), k.c_str(), value.c_str());
        written.emplace_back(k, value);
    }

    gsize len = 0;
    std::unique_ptr<gchar, decltype(&g_free)> data(g_key_file_to_data(kf.get(), &len, nullptr), g_free);
    // The file is read again as OSTree reads it: a value the key file would change (leading
    // blanks are dropped on reading) is refused before the config is replaced.
    KeyFilePtr reread(g_key_file_new());
    if (!g_key_file_load_from_data(reread.get(), data.get(), len, G_KEY_FILE_NONE, &err)) {
        return errorf("failed to save config file: %w", ostree::glib::takeGError(err));
    }
    for (const auto& [k, value] : written) {
        std::unique_ptr<gchar, decltype(&g_free)> back(
            g_key_file_get_value(reread.get(), group.c_str(), k.c_str(), nullptr), g_free);
        if (!back || value != back.get()) return errorf("invalid config: %s=%s", k, maskUrl(value));
    }
    TRY_WRAP(file::replaceFixedFile(configPath, std::string_view(data.get(), len), 0644, file::UseUmask::Yes), "failed to save config file: %w");

    auto gpg = settings.find(std::string(kGpgImportKey));
    if (gpg != settings.end() && !gpg->second.empty()) {
        UniqueFd key = TRY_WRAP(openKeyFile(gpg->second), "failed to import gpg: %w");
        TRY_WRAP(ostree::RemoteGpgImport(repo, key.get(), name), "failed to import gpg: %w");
    }
    return {};
}

Result<std::string> GetRemoteURL(const std::string& repo, const std::string& name) {
    std::string url = TRY_WRAP(ostree::GetConfig(repo, remoteSectionName(name), std::string(kUrlKey)), "failed to get url: %w");
    return std::string(strings::trimSpace(url));
}

const std::vector<RemoteOption> kRemoteOptions = {
    {"contenturl", "string", "url for accessing content"},
    {"branches", "string", "default configured branches to fetch from the remote"},
    {"proxy", "string", "url for a HTTP proxy"},
    {"gpg-verify", "bool", "enable GPG verification"},
    {"gpg-verify-summary", "bool", "whether to check the summary"},
    {"tls-permissive", "bool", "whether to check the system certificate store"},
    {"tls-client-cert-path", "string", "path to file for client-side certificate"},
    {"tls-client-key-path", "string", "path to file containing client-side certificate key"},
    {"tls-ca-path", "string", "path to file containing trusted anchors"},
    {"http2", "bool", "when false, disables HTTP/2"},
    {"unconfigured-state", "string", "fail with the configured text when pulling from remote"},
    {"custom-backend", "string", "fail with an error that mentions the value when pulling from remote via libostree."},
};

void listRemoteOptions() {
    std::string out;
    for (const auto& o : kRemoteOptions) out += sprintf("%s, %s, %s\n", o.name, o.type, o.description);
    writeAllFd(1, out);
}

}  // namespace vt::upgrade
