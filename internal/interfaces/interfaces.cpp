/*
 * Converts the records to JSON and to formatter text, and reads some of them back from JSON. A
 * fieldsOf overload calls a visitor once per member, and recordJson, addText and decodeRecord each
 * supply a visitor that picks the names it needs, so the order of the calls is the order of the
 * output. The public functions at the end are thin wrappers over these three. Snapshot entries
 * inside a Config are written through jsonValue and toJson, and read through the decode overloads.
 */
#include "internal/interfaces/interfaces.h"

#include <concepts>
#include <map>
#include <type_traits>
#include <utility>
#include <vector>

#include "pkg/base/timefmt.h"

namespace vt::interfaces {

namespace {

const char* tf(bool b) { return b ? "true" : "false"; }

// One field table per record: the JSON key (nullptr when the JSON form leaves the field out),
// the name in the text form (nullptr when that leaves it out) and the member. The JSON writer,
// the JSON reader and the text form all walk the same table, so they cannot drift apart.
template <class S, class R>
concept RecordOf = std::same_as<std::remove_const_t<S>, R>;

// RecordOf strips const, so one overload serves the writers, which pass a const record, and
// decodeRecord, which needs members it can assign. Without the constraint the overloads would be
// the same template declared again.
template <class S, class F>
    requires RecordOf<S, OSVersionState>
void fieldsOf(S& s, F&& f) {
    f("SysCommit", "SysCommit", s.SysCommit);
    f("DataCommit", "DataCommit", s.DataCommit);
    f("DataIncrementCommit", "DataIncrementCommit", s.DataIncrementCommit);
    // With no JSON key, this member is still printed as text but is empty after a trip through
    // JSON.
    f(nullptr, "ExtraFilesBackupDir", s.ExtraFilesBackupDir);
    f(nullptr, "SystemVersion", s.SystemVersion);
    f(nullptr, nullptr, s.DataIncrementDir);
}

template <class S, class F>
    requires RecordOf<S, DeployInfo>
void fieldsOf(S& d, F&& f) {
    // The first two keys differ from the member names. Renaming a member must leave its key alone,
    // or readers of the JSON lose the value.
    f("CommitIDIdx", "DataDeployID", d.DataDeployID);
    f("BaseCommitIDIdx", "SystemDeployID", d.SystemDeployID);
    f("IsBooted", "IsBooted", d.IsBooted);
    f("IsRollbackBackup", "IsRollbackBackup", d.IsRollbackBackup);
    f("Time", "Time", d.Time);
    f("Index", "Index", d.Index);
    f("Hidden", "Hidden", d.Hidden);
    f("SystemVersion", "SystemVersion", d.SystemVersion);
    f(nullptr, "Replace", d.Replace);
}

template <class S, class F>
    requires RecordOf<S, CanRollbackResult>
void fieldsOf(S& r, F&& f) {
    f("can_rollback", "CanRollback", r.CanRollback);
    f("time", "Time", r.Time);
    f("name", "Name", r.Name);
    f("auto", "Auto", r.Auto);
    f("reboot", "Reboot", r.Reboot);
    f(nullptr, "Simplified", r.Simplified);
}

template <class S, class F>
    requires RecordOf<S, CommonSnapshot>
void fieldsOf(S& s, F&& f) {
    f("serial", "Serial", s.Serial);
    f("name", "Name", s.Name);
    f("desc", "Desc", s.Desc);
    f("isIncremental", "IsIncremental", s.IsIncremental);
    f("supportsOptShared", "SupportsOptShared", s.SupportsOptShared);
}

// The shared fields are inline in the JSON form and one embedded record in the text form,
// which the text form adds itself.
template <class S, class F>
void commonInline(S& s, F& f) {
    using C = std::conditional_t<std::is_const_v<S>, const CommonSnapshot, CommonSnapshot>;
    // RecordOf matches the exact type only, so the cast to the base is what selects the
    // CommonSnapshot table. Passing nullptr as the text name stops Serial and the others from
    // being printed a second time beside the embedded record.
    fieldsOf(static_cast<C&>(s), [&](const char* key, const char*, auto& m) { f(key, nullptr, m); });
}

template <class S, class F>
    requires RecordOf<S, Snapshot>
void fieldsOf(S& s, F&& f) {
    commonInline(s, f);
    f("time", "Time", s.Time);
    f("timestamp", "Timestamp", s.Timestamp);
}

template <class S, class F>
    requires RecordOf<S, Snapshot2>
void fieldsOf(S& s, F&& f) {
    commonInline(s, f);
    f("time", "Time", s.Time);
}

template <class S, class F>
    requires(RecordOf<S, Config> || RecordOf<S, Config2>)
void fieldsOf(S& c, F&& f) {
    f("version", "Version", c.Version);
    f("snapshots", "Snapshots", c.Snapshots);
}

template <class S, class F>
    requires RecordOf<S, RemoteRepoInfo>
void fieldsOf(S& r, F&& f) {
    f("name", "Name", r.Name);
    f("url", "Url", r.Url);
}

template <class T>
Json jsonValue(const T& v) {
    // Strings, numbers and bools have no toJson overload and are wrapped as they are. Maps of
    // records go to the more specialised overload below.
    if constexpr (requires { toJson(v); }) {
        return toJson(v);
    } else {
        return Json(v);
    }
}

// A table of records is an object, {} when empty, never null.
template <class V>
Json jsonValue(const std::map<std::string, V>& table) {
    Json out = Json::object();
    // std::map iterates in ascending key order, so the output does not depend on the order of
    // insertion.
    for (const auto& [id, entry] : table) out[id] = toJson(entry);
    return out;
}

template <class R>
Json recordJson(const R& r) {
    Json j = Json::object();
    fieldsOf(r, [&](const char* key, const char*, const auto& v) {
        if (key) j[key] = jsonValue(v);
    });
    return j;
}

template <class R>
FmtRecordBuilder& addText(FmtRecordBuilder& b, const R& r) {
    // Appends to the caller's builder rather than making its own, so toFmt can put an embedded
    // record in front or chain stringer afterwards.
    fieldsOf(r, [&](const char*, const char* name, const auto& v) {
        if (name) b.add(name, v);
    });
    return b;
}

template <class R>
FmtValue recordFmt(const char* typeName, const R& r) {
    FmtRecordBuilder b(typeName);
    return addText(b, r).value();
}

}  // namespace

// Readers of the records, found by the JSON decoder for the members that hold them.
template <class R>
Result<void> decodeRecord(const Json& j, const std::string& where, R& r) {
    std::vector<json::Field> fields;
    fieldsOf(r, [&](const char* key, const char*, auto& m) {
        // The fields refer to the members of r, so decoding fills r in place. Members without a
        // key are not offered to the decoder and keep their value.
        if (key) fields.push_back(json::field(key, m));
    });
    return json::decodeObject(j, where, fields);
}

// These two stay in the records' own namespace, outside the unnamed one, so that
// argument-dependent lookup on the entry type can find them.
Result<void> decode(const Json& j, const std::string& where, Snapshot& s) { return decodeRecord(j, where, s); }
Result<void> decode(const Json& j, const std::string& where, Snapshot2& s) { return decodeRecord(j, where, s); }

std::string CanRollbackResult::String() const {
    std::string out = vt::sprintf("Can Rollback: %s", tf(CanRollback));
    if (!CanRollback) return out;
    // Each part brings its own leading newline, so the text ends without one. Name goes in as it
    // is, without quoting or escaping.
    out += vt::sprintf("\nTime: %s\nName: %s\nAuto: %s\nReboot: %s", formatTime(vt::Time::fromUnix(Time), kRFC1123Z),
                       Name, tf(Auto), tf(Reboot));
    return out;
}

Json toJson(const OSVersionState& s) { return recordJson(s); }
Json toJson(const DeployInfo& d) { return recordJson(d); }

Json toJson(const std::vector<DeployInfo>& list) {
    Json out = Json::array();
    for (const auto& d : list) out.push_back(toJson(d));
    return out;
}

Json toJson(const CanRollbackResult& r) { return recordJson(r); }
Json toJson(const Snapshot& s) { return recordJson(s); }
Json toJson(const Snapshot2& s) { return recordJson(s); }
Json toJson(const Config& c) { return recordJson(c); }
Json toJson(const Config2& c) { return recordJson(c); }
Json toJson(const RemoteRepoInfo& r) { return recordJson(r); }

Result<OSVersionState> osVersionStateFromJson(const Json& j) {
    OSVersionState s;
    // Decoding starts from a default record, so absent keys keep their defaults. On failure TRY
    // returns the error and the partly filled record is dropped. The empty path makes error texts
    // name top-level fields without a prefix.
    TRY(decodeRecord(j, "", s));
    return s;
}

Result<Config> configFromJson(const Json& j) {
    Config c;
    TRY(decodeRecord(j, "", c));
    return c;
}

Result<Config2> config2FromJson(const Json& j) {
    Config2 c;
    // Version is stored but not consulted. What separates this from configFromJson is the entry
    // type: a numeric time decodes here and fails there.
    TRY(decodeRecord(j, "", c));
    return c;
}

Result<RemoteRepoInfo> remoteRepoInfoFromJson(const Json& j) {
    RemoteRepoInfo r;
    TRY(decodeRecord(j, "", r));
    return r;
}

FmtValue toFmt(const OSVersionState& s) { return recordFmt("interfaces.OSVersionState", s); }
FmtValue toFmt(const DeployInfo& d) { return recordFmt("interfaces.DeployInfo", d); }

FmtValue toFmt(const CanRollbackResult& r) {
    FmtRecordBuilder b("interfaces.CanRollbackResult");
    // String() runs here whatever verb is used later, so the time zone in force at this call
    // decides the printed time.
    return addText(b, r).stringer(r.String()).value();
}

FmtValue toFmt(const CommonSnapshot& s) { return recordFmt("interfaces.CommonSnapshot", s); }

FmtValue toFmt(const Snapshot& s) {
    FmtRecordBuilder b("interfaces.Snapshot");
    // The table gives the shared fields no text name, so this line alone puts them in the text. It
    // comes first to print them ahead of Time.
    b.add("CommonSnapshot", toFmt(static_cast<const CommonSnapshot&>(s)));
    return addText(b, s).value();
}

FmtValue toFmt(const Snapshot2& s) {
    FmtRecordBuilder b("interfaces.Snapshot2");
    b.add("CommonSnapshot", toFmt(static_cast<const CommonSnapshot&>(s)));
    return addText(b, s).value();
}

FmtValue toFmt(const Config& c) { return recordFmt("interfaces.Config", c); }
FmtValue toFmt(const Config2& c) { return recordFmt("interfaces.Config2", c); }
FmtValue toFmt(const RemoteRepoInfo& r) { return recordFmt("interfaces.RemoteRepoInfo", r); }

}  // namespace vt::interfaces
