// writable.json: its bytes, its decoding and the rules for a blank or missing file.
#include <cerrno>

#include "internal/subcmd/writable/fsutil.h"
#include "internal/subcmd/writable/writable.h"
#include "pkg/base/fd.h"
#include "pkg/base/strings.h"
#include "pkg/file/file.h"

namespace vt::writable {

namespace {

// A key absent from the object leaves its field of c as it was, so an absent list stays unset
// instead of becoming empty.
Result<void> decodeConf(const Json& j, Conf& c) {
    return json::decodeObject(j, "conf",
                              {json::field("enable", c.Enable), json::field("booted", c.Booted),
                               json::field("whitelist", c.Whitelist), json::field("overlayDirs", c.OverlayDirs),
                               json::field("overlayAllDirs", c.OverlayAllDirs),
                               json::field("clearAfterReboot", c.ClearAfterReboot),
                               json::field("cleanData", c.CleanData)});
}

// Keeps the two states of a list apart: an unset one becomes null, an empty one becomes [], and
// decoding gives the same state back.
Json listJson(const std::optional<std::vector<std::string>>& l) {
    if (!l) return nullptr;
    Json a = Json::array();
    for (const auto& s : *l) a.push_back(s);
    return a;
}

}  // namespace

Config defaultConfig() {
    Config c;
    c.Version = kConfigVersion;
    c.Conf.Whitelist = std::vector<std::string>{};
    c.Conf.OverlayDirs = std::vector<std::string>{};
    c.Conf.OverlayAllDirs = true;
    c.Conf.ClearAfterReboot = true;
    return c;
}

Json toJson(const Config& c) {
    Json conf = Json::object();
    conf["enable"] = c.Conf.Enable;
    conf["booted"] = c.Conf.Booted;
    conf["whitelist"] = listJson(c.Conf.Whitelist);
    conf["overlayDirs"] = listJson(c.Conf.OverlayDirs);
    conf["overlayAllDirs"] = c.Conf.OverlayAllDirs;
    conf["clearAfterReboot"] = c.Conf.ClearAfterReboot;
    conf["cleanData"] = c.Conf.CleanData;
    Json j = Json::object();
    j["version"] = c.Version;
    j["conf"] = std::move(conf);
    return j;
}

// Starts from a plain Config, not from defaultConfig(), so a file that says only {} yields unset
// lists, not the empty ones of the defaults.
Result<Config> configFromJson(const Json& j) {
    Config c;
    TRY(json::decodeObject(j, "",
                           {json::intField("version", c.Version),
                            json::Field{"conf", [&c](const Json& v, const std::string&) { return decodeConf(v, c.Conf); }}}));
    return c;
}

// The text for people makes no difference between an unset and an empty list: both print as [].
std::string Config::String() const {
    std::vector<std::string> none;
    return vt::sprintf(
        "Enable: %v,\nBooted: %v,\nWhitelist: %v,\nClearAfterReboot: %v,\nCleanData: %v,\nOverlayDirs: %v,\n"
        "OverlayAllDirs: %v,\n",
        Conf.Enable, Conf.Booted, Conf.Whitelist.value_or(none), Conf.ClearAfterReboot, Conf.CleanData,
        Conf.OverlayDirs.value_or(none), Conf.OverlayAllDirs);
}

std::string Config::toJSON() const {
    try {
        return jsonIndent(toJson(*this), "", "    ");
    } catch (const std::exception&) {
        return "{}";
    }
}

// Serialises directly rather than through toJSON(), whose fallback of "{}" would otherwise replace
// the stored settings when serialising throws.
Result<void> Config::save(const std::string& p) const {
    // A truncated file would read as blank, that is as a disabled layer whose data the next
    // boot discards: the old content stays until the new one is complete.
    return file::replaceFile(p, jsonIndent(toJson(*this), "", "    "), 0644);
}

Result<Config> LoadConfig(const std::string& p) {
    auto text = readRegularFile(p);
    if (!text) {
        logger().warningf("Failed to read file: %v", text.error());
        return Unexpected(text.error());
    }
    // A file of nothing but whitespace counts as blank, while text that fails to parse is an error
    // and leaves the file untouched.
    std::string trimmed(strings::trimSpace(*text));
    if (!trimmed.empty()) {
        auto j = TRY_WRAP(jsonParse(trimmed), "failed to unmarshal json: %w");
        return TRY_WRAP(configFromJson(j), "failed to unmarshal json: %w");
    }
    Config c = defaultConfig();
    auto marker = readRegularFile(kBootedMarker);
    // The marker must hold exactly "remount"; a trailing newline would not match. The settings
    // then describe a layer already running over /usr alone, with nothing discarded at reboot. An
    // unreadable marker or other content leaves the defaults.
    if (marker && *marker == "remount") {
        c.Conf.Enable = true;
        c.Conf.Booted = true;
        c.Conf.OverlayDirs = std::vector<std::string>{"/usr"};
        c.Conf.OverlayAllDirs = false;
        c.Conf.ClearAfterReboot = false;
        c.Conf.CleanData = false;
    }
    // The rebuilt settings are written back, so later loads take the parsing path. If the write
    // fails, the load fails too.
    TRY(c.save(p));
    return c;
}

// A missing file gets the plain defaults without a look at the booted marker, which counts only
// for a file that exists but is blank.
Result<Config> InitConfig(const std::string& p) {
    bool exists = TRY_WRAP(file::fileExists(p), "failed to check file: %w");
    if (exists) return LoadConfig(p);
    Config c = defaultConfig();
    TRY(c.save(p));
    return c;
}

// Checks for the file first because InitConfig would create it, and a mere query should not.
// Failures to check or load read as not enabled.
bool IsEnable(const std::string& p) {
    auto exists = file::fileExists(p);
    if (!exists || !*exists) return false;
    auto c = InitConfig(p);
    return c && c->Conf.Enable;
}

// Compares the whole content, so "overlay" followed by a newline gives false, as does a marker
// that cannot be opened or read.
bool writableOverlay() {
    auto fd = openFd(kBootedMarker, O_RDONLY);
    if (!fd) return false;
    auto text = readAllFd(fd->get(), kBootedMarker);
    return text && *text == "overlay";
}

}  // namespace vt::writable
