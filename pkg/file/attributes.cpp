/*
 * Takes a snapshot of a file's owner, mode, times and extended attributes, turns it into JSON and
 * back, and puts it onto a file again. Saving goes through getAttributes() and saveAttrToFile(),
 * restoring through loadAttrFromFile() and applyAttributes(), with the caller carrying the records
 * between them. Modes are held in the kMode flags and not in the bits of stat, so both directions
 * need a conversion. Decoding accepts absent fields but refuses wrong types.
 */
#include "pkg/file/attributes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "pkg/base/fd.h"
#include "pkg/base/path.h"
#include "pkg/file/file.h"
#include "pkg/xattrutil/xattrutil.h"

namespace vt::file {

namespace {

constexpr size_t kReadCapRecords = size_t{1} << 30;

std::string timeText(const Time& t) { return formatTime(t, kRFC3339Nano, Zone::Local); }

// Tries the format timeText() writes, then the plain one. When both fail, the caller sees the
// error of the second.
Result<Time> parseTimeText(const std::string& text) {
    auto t = parseTime(kRFC3339Nano, text, Zone::Local);
    if (t) return t;
    return parseTime(kRFC3339, text, Zone::Local);
}

// An absent or null key leaves out as it was, so the field keeps its default; a value of another
// type is an error.
Result<void> readField(const Json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_string()) return errorf("cannot decode %s as the text of %s", it->type_name(), key);
    out = it->get<std::string>();
    return {};
}

// The range is checked on 64 bits before narrowing, as 4294967296 would otherwise become 0.
// Negative and fractional numbers are refused too.
Result<void> readField(const Json& obj, const char* key, uint32_t& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX)
        return errorf("cannot decode %s as the number of %s", it->dump(), key);
    out = static_cast<uint32_t>(it->get<uint64_t>());
    return {};
}

// Reads through the string overload, so an absent, null or empty text leaves out unchanged.
Result<void> readField(const Json& obj, const char* key, Time& out) {
    std::string text;
    TRY(readField(obj, key, text));
    if (text.empty()) return {};
    out = TRY(parseTimeText(text));
    return {};
}

}  // namespace

std::string XAttr::String() const { return sprintf("{ Name: %s, Value: %q }", Name, Value); }

std::string Attributes::String() const {
    std::string attrs = "[";
    for (size_t i = 0; i < ExtendAttrs.size(); ++i) {
        if (i) attrs += ' ';
        attrs += ExtendAttrs[i].String();
    }
    attrs += ']';
    return sprintf("{ Name: %s, Mode: %o, UID: %d, GID: %d, AccessTime: %s, ModifyTime: %s, ChangeTime: %s, ExtendAttrs: %s }",
                   Name, Mode, Uid, Gid, formatTime(AccessTime, kRFC3339), formatTime(ModifyTime, kRFC3339),
                   formatTime(ChangeTime, kRFC3339), attrs);
}

// The mask 0777 drops the file type and the setuid, setgid and sticky bits, which return as
// separate flags: a stat mode of 0104755 gives 0755 | kModeSetuid. A regular file gets no type
// flag, a character device gets two.
uint32_t modeFromStat(mode_t m) {
    uint32_t mode = m & 0777;
    switch (m & S_IFMT) {
        case S_IFDIR: mode |= kModeDir; break;
        case S_IFLNK: mode |= kModeSymlink; break;
        case S_IFBLK: mode |= kModeDevice; break;
        case S_IFCHR: mode |= kModeDevice | kModeCharDevice; break;
        case S_IFIFO: mode |= kModeNamedPipe; break;
        case S_IFSOCK: mode |= kModeSocket; break;
        default: break;
    }
    if (m & S_ISUID) mode |= kModeSetuid;
    if (m & S_ISGID) mode |= kModeSetgid;
    if (m & S_ISVTX) mode |= kModeSticky;
    return mode;
}

// Undoes modeFromStat() for the bits chmod() can set. The type flags are left out, since the type
// of an existing file cannot be changed.
mode_t permFromMode(uint32_t mode) {
    mode_t m = mode & kModePerm;
    if (mode & kModeSetuid) m |= S_ISUID;
    if (mode & kModeSetgid) m |= S_ISGID;
    if (mode & kModeSticky) m |= S_ISVTX;
    return m;
}

Json toJson(const Attributes& a) {
    Json j = Json::object();
    j["name"] = a.Name;
    j["mode"] = a.Mode;
    j["uid"] = a.Uid;
    j["gid"] = a.Gid;
    j["access_time"] = timeText(a.AccessTime);
    j["modify_time"] = timeText(a.ModifyTime);
    j["change_time"] = timeText(a.ChangeTime);
    // The key is left out for a file without attributes, and attributesFromJson() reads its
    // absence as an empty list.
    if (!a.ExtendAttrs.empty()) {
        Json list = Json::array();
        for (const auto& x : a.ExtendAttrs) list.push_back(Json{{"name", x.Name}, {"value", x.Value}});
        j["extended_attrs"] = std::move(list);
    }
    return j;
}

Result<Attributes> attributesFromJson(const Json& j) {
    if (!j.is_object()) return errorf("cannot decode %s as a metadata record", j.type_name());
    Attributes a;
    TRY(readField(j, "name", a.Name));
    TRY(readField(j, "mode", a.Mode));
    TRY(readField(j, "uid", a.Uid));
    TRY(readField(j, "gid", a.Gid));
    TRY(readField(j, "access_time", a.AccessTime));
    TRY(readField(j, "modify_time", a.ModifyTime));
    TRY(readField(j, "change_time", a.ChangeTime));
    if (auto it = j.find("extended_attrs"); it != j.end() && !it->is_null()) {
        if (!it->is_array()) return errorf("cannot decode %s as extended_attrs", it->type_name());
        for (const auto& x : *it) {
            if (!x.is_object()) return errorf("cannot decode %s as an extended attribute", x.type_name());
            XAttr attr;
            TRY(readField(x, "name", attr.Name));
            TRY(readField(x, "value", attr.Value));
            a.ExtendAttrs.push_back(std::move(attr));
        }
    }
    return a;
}

// A failed lstatPath() is the one error. When the names cannot be listed, the record comes back
// without extended attributes, and an unreadable value drops just that attribute, so success does
// not prove the list complete.
Result<Attributes> getAttributes(const std::string& p, const std::vector<std::string>& excludedPrefixes) {
    struct stat st = TRY(lstatPath(p));
    Attributes a;
    a.Name = p;
    a.Mode = modeFromStat(st.st_mode);
    a.Uid = st.st_uid;
    a.Gid = st.st_gid;
    a.AccessTime = Time::fromUnix(st.st_atim.tv_sec, static_cast<int32_t>(st.st_atim.tv_nsec));
    a.ModifyTime = Time::fromUnix(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec));
    a.ChangeTime = Time::fromUnix(st.st_ctim.tv_sec, static_cast<int32_t>(st.st_ctim.tv_nsec));
    auto names = xattrutil::listXAttrs(p);
    if (!names) return a;
    for (const auto& name : *names) {
        bool excluded = false;
        // An empty prefix matches every name and would exclude them all.
        for (const auto& prefix : excludedPrefixes) excluded = excluded || name.starts_with(prefix);
        if (excluded) continue;
        auto value = xattrutil::getXAttr(p, name);
        if (!value) continue;
        a.ExtendAttrs.push_back(XAttr{name, std::move(*value)});
    }
    return a;
}

// Stops at the first failure and leaves the steps before it in place. ChangeTime is not applied,
// because the kernel sets it itself.
Result<void> applyAttributes(const std::string& p, const Attributes& a) {
    // Owner before mode: changing the owner clears setuid and setgid, which the record may hold.
    if (::chown(p.c_str(), a.Uid, a.Gid) != 0) return sysErr("chown", p);
    if (::chmod(p.c_str(), permFromMode(a.Mode)) != 0) return sysErr("chmod", p);
    struct timespec times[2] = {{a.AccessTime.sec, a.AccessTime.nsec}, {a.ModifyTime.sec, a.ModifyTime.nsec}};
    if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) return sysErr("chtimes", p);
    for (const auto& x : a.ExtendAttrs) {
        auto r = xattrutil::setXAttr(p, x.Name, x.Value);
        if (!r) return Unexpected(r.error());
    }
    return {};
}

// Takes the records by value because it sorts them; the stable sort keeps records of equal names
// in the order given. An empty list is written as null, which loadAttrFromFile() turns back into
// an empty list.
Result<void> saveAttrToFile(std::vector<Attributes> records, const std::string& p) {
    std::stable_sort(records.begin(), records.end(),
                     [](const Attributes& a, const Attributes& b) { return a.Name < b.Name; });
    Json j = nullptr;
    if (!records.empty()) {
        j = Json::array();
        for (const auto& r : records) j.push_back(toJson(r));
    }
    std::string text = jsonIndent(j, "", "    ");
    std::string dir = path::dir(p);
    TRY_WRAP(mkdirAll(dir, 0755), "failed to create directory %s: %w", dir);
    TRY(writeFile(p, text, 0644));
    return {};
}

Result<std::vector<Attributes>> loadAttrFromFile(const std::string& p) {
    // A record of every file of a tree: larger than the usual cap of a settings file.
    std::string text = TRY(readFile(p, kReadCapRecords));
    Json j = TRY(jsonParse(text));
    std::vector<Attributes> out;
    if (j.is_null()) return out;
    if (!j.is_array()) return errorf("cannot decode %s as a list of metadata records", j.type_name());
    // One bad record fails the whole load; no partial list is returned.
    for (const auto& item : j) out.push_back(TRY(attributesFromJson(item)));
    return out;
}

}  // namespace vt::file
