// writable.json: its bytes, its decoding and the rules for a blank or missing file.
#include <cerrno>
#include <limits>

#include "internal/subcmd/writable/fsutil.h"
#include "internal/subcmd/writable/writable.h"
#include "pkg/base/fd.h"
#include "pkg/base/strings.h"
#include "pkg/file/file.h"

namespace vt::writable {

namespace {

const char* jsonTypeName(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "number";
        case Json::value_t::string: return "string";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        default: return "value";
    }
}

Unexpected typeError(const Json& j, const std::string& where, const char* want) {
    return errorf("json: cannot unmarshal %s into field %s of type %s", jsonTypeName(j), where, want);
}

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// A null member leaves the field as it is, as a decoder into a record does.
Result<void> decode(const Json& j, const std::string& where, bool& out) {
    if (j.is_null()) return ok();
    if (!j.is_boolean()) return typeError(j, where, "bool");
    out = j.get<bool>();
    return ok();
}

Result<void> decode(const Json& j, const std::string& where, int64_t& out) {
    if (j.is_null()) return ok();
    if (j.is_number_unsigned()) {
        auto v = j.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return errorf("json: cannot unmarshal number %d into field %s of type int", v, where);
        out = static_cast<int64_t>(v);
        return ok();
    }
    if (j.is_number_integer()) {
        out = j.get<int64_t>();
        return ok();
    }
    return typeError(j, where, "int");
}

// null sets the list to null; an array replaces it; a null item is the empty text.
Result<void> decode(const Json& j, const std::string& where, std::optional<std::vector<std::string>>& out) {
    if (j.is_null()) {
        out.reset();
        return ok();
    }
    if (!j.is_array()) return typeError(j, where, "[]string");
    std::vector<std::string> list;
    for (const auto& item : j) {
        if (item.is_null()) {
            list.emplace_back();
            continue;
        }
        if (!item.is_string()) return typeError(item, where, "string");
        list.push_back(item.get<std::string>());
    }
    out = std::move(list);
    return ok();
}

template <class F>
Result<void> decodeObject(const Json& j, const std::string& where, std::initializer_list<const char*> keys, F&& each) {
    if (j.is_null()) return ok();
    if (!j.is_object()) return typeError(j, where.empty() ? "(root)" : where, "object");
    for (auto it = j.begin(); it != j.end(); ++it) {
        const char* match = nullptr;
        for (const char* k : keys)
            if (it.key() == k) match = k;
        if (!match)
            for (const char* k : keys)
                if (!match && equalFold(it.key(), k)) match = k;
        if (!match) continue;
        TRY(each(std::string_view(match), it.value(), where.empty() ? std::string(match) : where + "." + match));
    }
    return ok();
}

Result<void> decodeConf(const Json& j, Conf& c) {
    return decodeObject(
        j, "conf",
        {"enable", "booted", "whitelist", "overlayDirs", "overlayAllDirs", "clearAfterReboot", "cleanData"},
        [&](std::string_view k, const Json& v, const std::string& at) -> Result<void> {
            if (k == "enable") return decode(v, at, c.Enable);
            if (k == "booted") return decode(v, at, c.Booted);
            if (k == "whitelist") return decode(v, at, c.Whitelist);
            if (k == "overlayDirs") return decode(v, at, c.OverlayDirs);
            if (k == "overlayAllDirs") return decode(v, at, c.OverlayAllDirs);
            if (k == "clearAfterReboot") return decode(v, at, c.ClearAfterReboot);
            return decode(v, at, c.CleanData);
        });
}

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

Result<Config> configFromJson(const Json& j) {
    Config c;
    TRY(decodeObject(j, "", {"version", "conf"},
                     [&](std::string_view k, const Json& v, const std::string& at) -> Result<void> {
                         if (k == "version") return decode(v, at, c.Version);
                         return decodeConf(v, c.Conf);
                     }));
    return c;
}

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

Result<void> Config::save(const std::string& p) const {
    // A truncated file would read as blank, that is as a disabled layer whose data the next
    // boot discards: the old content stays until the new one is complete.
    return writeFileAtomic(p, jsonIndent(toJson(*this), "", "    "), 0644);
}

Result<Config> LoadConfig(const std::string& p) {
    auto text = readRegularFile(p);
    if (!text) {
        logger().warningf("Failed to read file: %v", text.error());
        return Unexpected(text.error());
    }
    std::string trimmed(strings::trimSpace(*text));
    if (!trimmed.empty()) {
        auto j = jsonParse(trimmed);
        if (!j) return errorf("failed to unmarshal json: %w", j.error());
        return TRY_WRAP(configFromJson(*j), "failed to unmarshal json: %w");
    }
    Config c = defaultConfig();
    auto marker = readRegularFile(kBootedMarker);
    if (marker && *marker == "remount") {
        c.Conf.Enable = true;
        c.Conf.Booted = true;
        c.Conf.OverlayDirs = std::vector<std::string>{"/usr"};
        c.Conf.OverlayAllDirs = false;
        c.Conf.ClearAfterReboot = false;
        c.Conf.CleanData = false;
    }
    TRY(c.save(p));
    return c;
}

Result<Config> InitConfig(const std::string& p) {
    bool exists = TRY_WRAP(file::fileExists(p), "failed to check file: %w");
    if (exists) return LoadConfig(p);
    Config c = defaultConfig();
    TRY(c.save(p));
    return c;
}

bool IsEnable(const std::string& p) {
    auto exists = file::fileExists(p);
    if (!exists || !*exists) return false;
    auto c = InitConfig(p);
    return c && c->Conf.Enable;
}

bool writableOverlay() {
    auto fd = openFd(kBootedMarker, O_RDONLY);
    if (!fd) return false;
    auto text = readAllFd(fd->get(), kBootedMarker);
    return text && *text == "overlay";
}

}  // namespace vt::writable
