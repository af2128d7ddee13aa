#include "internal/interfaces/interfaces.h"

#include <functional>
#include <limits>
#include <utility>

#include "pkg/base/timefmt.h"

namespace vt::interfaces {

namespace {

const char* tf(bool b) { return b ? "true" : "false"; }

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

// Decoders for one field; a null member leaves the field as it is.
Result<void> decode(const Json& j, const std::string& where, std::string& out) {
    if (j.is_null()) return ok();
    if (!j.is_string()) return typeError(j, where, "string");
    out = j.get<std::string>();
    return ok();
}

Result<void> decode(const Json& j, const std::string& where, bool& out) {
    if (j.is_null()) return ok();
    if (!j.is_boolean()) return typeError(j, where, "bool");
    out = j.get<bool>();
    return ok();
}

template <class I>
    requires std::is_integral_v<I>
Result<void> decode(const Json& j, const std::string& where, I& out) {
    if (j.is_null()) return ok();
    const char* want = sizeof(I) == 8 ? "int64" : "int";
    if (j.is_number_unsigned()) {
        auto v = j.get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<I>::max()))
            return errorf("json: cannot unmarshal number %d into field %s of type %s", v, where, want);
        out = static_cast<I>(v);
        return ok();
    }
    if (j.is_number_integer()) {
        auto v = j.get<int64_t>();
        if (v < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
            v > static_cast<int64_t>(std::numeric_limits<I>::max()))
            return errorf("json: cannot unmarshal number %d into field %s of type %s", v, where, want);
        out = static_cast<I>(v);
        return ok();
    }
    return typeError(j, where, want);
}

using FieldDecoder = std::function<Result<void>(const Json&, const std::string&)>;
struct Field {
    const char* key;
    FieldDecoder decode;
};

// Walks the members in order, so a later duplicate wins, as it does when decoding a stream.
Result<void> decodeObject(const Json& j, const std::string& where, const std::vector<Field>& fields) {
    if (j.is_null()) return ok();
    if (!j.is_object()) return typeError(j, where.empty() ? "(root)" : where, "object");
    for (auto it = j.begin(); it != j.end(); ++it) {
        const Field* match = nullptr;
        for (const auto& f : fields) {
            if (it.key() == f.key) {
                match = &f;
                break;
            }
        }
        if (!match) {
            for (const auto& f : fields) {
                if (equalFold(it.key(), f.key)) {
                    match = &f;
                    break;
                }
            }
        }
        if (!match) continue;
        std::string at = where.empty() ? std::string(match->key) : where + "." + match->key;
        TRY(match->decode(it.value(), at));
    }
    return ok();
}

template <class V>
Result<void> decode(const Json& j, const std::string& where, std::map<std::string, V>& out);

template <class T>
FieldDecoder into(T& field) {
    return [&field](const Json& j, const std::string& where) { return decode(j, where, field); };
}

std::vector<Field> commonFields(CommonSnapshot& s) {
    return {{"serial", into(s.Serial)},
            {"name", into(s.Name)},
            {"desc", into(s.Desc)},
            {"isIncremental", into(s.IsIncremental)},
            {"supportsOptShared", into(s.SupportsOptShared)}};
}

Result<void> decode(const Json& j, const std::string& where, Snapshot& s) {
    auto fields = commonFields(s);
    fields.push_back({"time", into(s.Time)});
    fields.push_back({"timestamp", into(s.Timestamp)});
    return decodeObject(j, where, fields);
}

Result<void> decode(const Json& j, const std::string& where, Snapshot2& s) {
    auto fields = commonFields(s);
    fields.push_back({"time", into(s.Time)});
    return decodeObject(j, where, fields);
}

// A table member decodes into the existing map: entries are replaced, a null table leaves it.
template <class V>
Result<void> decode(const Json& j, const std::string& where, std::map<std::string, V>& out) {
    if (j.is_null()) return ok();
    if (!j.is_object()) return typeError(j, where, "map");
    for (auto it = j.begin(); it != j.end(); ++it) {
        V v{};
        TRY(decode(it.value(), where, v));
        out[it.key()] = std::move(v);
    }
    return ok();
}

void addCommon(Json& j, const CommonSnapshot& s) {
    j["serial"] = s.Serial;
    j["name"] = s.Name;
    j["desc"] = s.Desc;
    j["isIncremental"] = s.IsIncremental;
    j["supportsOptShared"] = s.SupportsOptShared;
}

template <class V>
Json tableJson(const std::map<std::string, V>& table) {
    Json out = Json::object();
    for (const auto& [id, entry] : table) out[id] = toJson(entry);
    return out;
}

FmtValue commonFmt(const CommonSnapshot& s) {
    return FmtRecordBuilder("interfaces.CommonSnapshot")
        .add("Serial", s.Serial)
        .add("Name", s.Name)
        .add("Desc", s.Desc)
        .add("IsIncremental", s.IsIncremental)
        .add("SupportsOptShared", s.SupportsOptShared)
        .value();
}

}  // namespace

std::string CanRollbackResult::String() const {
    std::string out = vt::sprintf("Can Rollback: %s", tf(CanRollback));
    if (!CanRollback) return out;
    out += vt::sprintf("\nTime: %s\nName: %s\nAuto: %s\nReboot: %s", formatTime(vt::Time::fromUnix(Time), kRFC1123Z),
                       Name, tf(Auto), tf(Reboot));
    return out;
}

Json toJson(const OSVersionState& s) {
    return Json{{"SysCommit", s.SysCommit}, {"DataCommit", s.DataCommit}, {"DataIncrementCommit", s.DataIncrementCommit}};
}

Json toJson(const DeployInfo& d) {
    return Json{{"CommitIDIdx", d.DataDeployID},
                {"BaseCommitIDIdx", d.SystemDeployID},
                {"IsBooted", d.IsBooted},
                {"IsRollbackBackup", d.IsRollbackBackup},
                {"Time", d.Time},
                {"Index", d.Index},
                {"Hidden", d.Hidden},
                {"SystemVersion", d.SystemVersion}};
}

Json toJson(const std::vector<DeployInfo>& list) {
    Json out = Json::array();
    for (const auto& d : list) out.push_back(toJson(d));
    return out;
}

Json toJson(const CanRollbackResult& r) {
    return Json{{"can_rollback", r.CanRollback}, {"time", r.Time}, {"name", r.Name}, {"auto", r.Auto},
                {"reboot", r.Reboot}};
}

Json toJson(const Snapshot& s) {
    Json j = Json::object();
    addCommon(j, s);
    j["time"] = s.Time;
    j["timestamp"] = s.Timestamp;
    return j;
}

Json toJson(const Snapshot2& s) {
    Json j = Json::object();
    addCommon(j, s);
    j["time"] = s.Time;
    return j;
}

Json toJson(const Config& c) { return Json{{"version", c.Version}, {"snapshots", tableJson(c.Snapshots)}}; }
Json toJson(const Config2& c) { return Json{{"version", c.Version}, {"snapshots", tableJson(c.Snapshots)}}; }

Json toJson(const RemoteRepoInfo& r) { return Json{{"name", r.Name}, {"url", r.Url}}; }

Result<OSVersionState> osVersionStateFromJson(const Json& j) {
    OSVersionState s;
    TRY(decodeObject(j, "", {{"SysCommit", into(s.SysCommit)},
                             {"DataCommit", into(s.DataCommit)},
                             {"DataIncrementCommit", into(s.DataIncrementCommit)}}));
    return s;
}

Result<Config> configFromJson(const Json& j) {
    Config c;
    TRY(decodeObject(j, "", {{"version", into(c.Version)}, {"snapshots", into(c.Snapshots)}}));
    return c;
}

Result<Config2> config2FromJson(const Json& j) {
    Config2 c;
    TRY(decodeObject(j, "", {{"version", into(c.Version)}, {"snapshots", into(c.Snapshots)}}));
    return c;
}

Result<RemoteRepoInfo> remoteRepoInfoFromJson(const Json& j) {
    RemoteRepoInfo r;
    TRY(decodeObject(j, "", {{"name", into(r.Name)}, {"url", into(r.Url)}}));
    return r;
}

FmtValue toFmt(const OSVersionState& s) {
    return FmtRecordBuilder("interfaces.OSVersionState")
        .add("SysCommit", s.SysCommit)
        .add("DataCommit", s.DataCommit)
        .add("DataIncrementCommit", s.DataIncrementCommit)
        .add("ExtraFilesBackupDir", s.ExtraFilesBackupDir)
        .add("SystemVersion", s.SystemVersion)
        .value();
}

FmtValue toFmt(const DeployInfo& d) {
    return FmtRecordBuilder("interfaces.DeployInfo")
        .add("DataDeployID", d.DataDeployID)
        .add("SystemDeployID", d.SystemDeployID)
        .add("IsBooted", d.IsBooted)
        .add("IsRollbackBackup", d.IsRollbackBackup)
        .add("Time", d.Time)
        .add("Index", d.Index)
        .add("Hidden", d.Hidden)
        .add("SystemVersion", d.SystemVersion)
        .add("Replace", d.Replace)
        .value();
}

FmtValue toFmt(const CanRollbackResult& r) {
    return FmtRecordBuilder("interfaces.CanRollbackResult")
        .add("CanRollback", r.CanRollback)
        .add("Time", r.Time)
        .add("Name", r.Name)
        .add("Auto", r.Auto)
        .add("Reboot", r.Reboot)
        .add("Simplified", r.Simplified)
        .stringer(r.String())
        .value();
}

FmtValue toFmt(const CommonSnapshot& s) { return commonFmt(s); }

FmtValue toFmt(const Snapshot& s) {
    return FmtRecordBuilder("interfaces.Snapshot")
        .add("CommonSnapshot", commonFmt(s))
        .add("Time", s.Time)
        .add("Timestamp", s.Timestamp)
        .value();
}

FmtValue toFmt(const Snapshot2& s) {
    return FmtRecordBuilder("interfaces.Snapshot2").add("CommonSnapshot", commonFmt(s)).add("Time", s.Time).value();
}

FmtValue toFmt(const Config& c) {
    return FmtRecordBuilder("interfaces.Config").add("Version", c.Version).add("Snapshots", c.Snapshots).value();
}

FmtValue toFmt(const Config2& c) {
    return FmtRecordBuilder("interfaces.Config2").add("Version", c.Version).add("Snapshots", c.Snapshots).value();
}

FmtValue toFmt(const RemoteRepoInfo& r) {
    return FmtRecordBuilder("interfaces.RemoteRepoInfo").add("Name", r.Name).add("Url", r.Url).value();
}

}  // namespace vt::interfaces
