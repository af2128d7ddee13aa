/*
 * Works out a system's name, version, build and edition from its text files, either for the
 * running system or for another tree given by its root. loadSystemInfo joins the version table of
 * loadVersionInfo with the ids of releaseInfo and decodes the build code into class and type.
 * Reads below a root first decide whether it is the live one, which sets how links are resolved
 * and whether a size cap applies. Unreadable files just leave fields empty, except in
 * loadVersionInfo, which returns the error.
 */
#include "pkg/sysinfo/sysinfo.h"

#include <algorithm>
#include <array>

#include "pkg/base/format.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/file/file.h"
#include "pkg/ini/ini.h"

namespace vt::sysinfo {

namespace {

constexpr size_t kMaxLine = 64 * 1024;
// These files are a few KiB; a tree from outside gets no more than this.
constexpr size_t kTreeFileCap = 256 * 1024;

std::string trim(std::string_view s) { return std::string(strings::trimSpace(s)); }

// Changes ASCII letters only, whatever the locale; the bytes of UTF-8 characters pass unchanged.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A missing key and an empty value look the same to callers, so their fallbacks apply to both.
std::string lookup(const std::map<std::string, std::string>& m, const std::string& key) {
    auto it = m.find(key);
    return it == m.end() ? "" : it->second;
}

struct BuildCode {
    bool valid = false;
    int distroClass = -1;  // -1: the class character is a letter
    char type = 0;
};

// Needs exactly five characters from 0-9 and A-Z before the first dot. "12030.100.1" gives class 2
// from the second character and type '3' from the fourth; "1A030.100.1" is valid too, but its
// class stays -1.
BuildCode parseBuildCode(const std::string& code) {
    BuildCode b;
    size_t dot = code.find('.');
    if (dot == std::string::npos) return b;
    std::string_view first(code.data(), dot);
    if (first.size() != 5) return b;
    for (char c : first)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return b;
    b.valid = true;
    if (first[1] >= '0' && first[1] <= '9') b.distroClass = first[1] - '0';
    b.type = first[3];
    return b;
}

// The same type character means different editions in different classes: '1' gives 1 in class 1
// and 5 in class 2. Class 3 gives 5 for any type. An unlisted pair gives 0, and so does class 4,
// although loadSystemInfo accepts it as a class.
uint8_t editionType(int distroClass, char type) {
    if (distroClass == 1) {
        switch (type) {
            case '1': return 1;
            case '2': return 2;
            case '3': return 3;
            case '4': return 4;
            case '5': return 9;
            case '6': return 10;
            case '7': return 2;
            case '9': return 4;
            default: return 0;
        }
    }
    if (distroClass == 2) {
        switch (type) {
            case '1': return 5;
            case '2': return 6;
            case '3': return 7;
            case '4': return 8;
            case '5': return 9;
            case '9': return 10;
            case 'A': return 11;
            default: return 0;
        }
    }
    if (distroClass == 3) return 5;
    return 0;
}

// The running system's own files are read by their paths, links followed as ever. Any other tree
// may come from outside (a deployment imported from an export file): its files are resolved in
// it, with its root as "/", so its links lead where its own system would find them and never to
// a file of the host.
bool isLiveRoot(const std::string& root) { return root.empty() || path::clean(root) == "/"; }

Result<std::string> readTreeFile(const std::string& root, std::string_view rel) {
    if (isLiveRoot(root)) return file::readFile(root + std::string(rel));
    return file::readFileInRoot(root, std::string(rel), kTreeFileCap);
}

// Lines without '=' and comments are skipped, and a repeated key keeps its last value. Whatever
// was read before an overlong line is still returned.
std::map<std::string, std::string> parseKeyValues(std::string_view rest) {
    std::map<std::string, std::string> out;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (line.size() >= kMaxLine) break;  // a line beyond the scanner's limit ends the reading
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        // Split at the first '=', so a value may contain more of them: A=b=c gives "b=c" for the
        // key A.
        size_t eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(std::string_view(t).substr(0, eq));
        std::string value = trim(std::string_view(t).substr(eq + 1));
        // The size check keeps a lone quote from counting as its own partner. One matching pair is
        // removed, so "" in the file becomes an empty value; escapes inside are left as they are.
        if (value.size() > 1 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        out[key] = value;
    }
    return out;
}

// What cannot be read gives an empty table.
std::map<std::string, std::string> readKeyValues(const std::string& root, std::string_view rel) {
    auto content = readTreeFile(root, rel);
    if (!content) return {};
    return parseKeyValues(*content);
}

}  // namespace

// Takes a plain path, with no root and no size cap. An unreadable file gives the same empty table
// as an empty one.
std::map<std::string, std::string> readKeyValueFile(const std::string& path) {
    auto content = file::readFile(path);
    if (!content) return {};
    return parseKeyValues(*content);
}

Result<std::map<std::string, std::string>> loadVersionInfo(const std::string& root) {
    std::string path = root + std::string(kOsVersionFile);
    ini::File f;
    if (isLiveRoot(root)) {
        f = TRY_WRAP(ini::load(path), "load %s: %w", path);
    } else {
        // ini::load would open the path on the host, so the text of another tree is read inside
        // that tree first and then parsed.
        std::string text = TRY_WRAP(readTreeFile(root, kOsVersionFile), "load %s: %w", path);
        f = TRY_WRAP(ini::parse(text), "load %s: %w", path);
    }
    const ini::Section* section = TRY_WRAP(f.getSection(kVersionSection), "get %s section: %w", kVersionSection);
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : section->entries()) out[k] = v;
    return out;
}

ReleaseInfo releaseInfo(const std::string& root) {
    ReleaseInfo r;
    auto osRelease = readKeyValues(root, kOsReleaseFile);
    r.id = lookup(osRelease, "ID");
    r.versionID = lookup(osRelease, "VERSION_ID");
    // The second file is read only when the first gave neither value. With an ID but no
    // VERSION_ID, the version can come only from the lsb file, whose two values fill gaps one by
    // one.
    if (r.id.empty() && r.versionID.empty()) {
        auto usrLib = readKeyValues(root, kUsrLibOsReleaseFile);
        r.id = lookup(usrLib, "ID");
        r.versionID = lookup(usrLib, "VERSION_ID");
    }
    auto lsb = readKeyValues(root, kLsbReleaseFile);
    if (r.id.empty()) r.id = lookup(lsb, "DISTRIB_ID");
    if (r.versionID.empty()) r.versionID = lookup(lsb, "DISTRIB_RELEASE");
    return r;
}

// Does not fail: without a version file the release ids are still filled in.
SystemInfo loadSystemInfo(const std::string& root) {
    auto version = loadVersionInfo(root);
    std::map<std::string, std::string> v = version ? *version : std::map<std::string, std::string>{};
    ReleaseInfo rel = releaseInfo(root);

    SystemInfo info;
    // From the most specific name to the plain one; an empty entry is passed over like a missing
    // one.
    for (const auto& key : {sprintf("SystemName[%s]", "en_US"), sprintf("SystemName[%s]", "en"), std::string("SystemName")}) {
        info.SystemName = lookup(v, key);
        if (!info.SystemName.empty()) break;
    }
    info.MajorVersion = lookup(v, "MajorVersion");
    info.MinorVersion = lookup(v, "MinorVersion");
    info.ReleaseID = rel.id;
    info.ReleaseVersionID = rel.versionID;
    // Compared with the lowered ID, so new entries must be in lower case.
    static constexpr std::array<std::string_view, 3> kOwnIDs = {"orvane", "kyr", "halcyra os"};
    std::string id = lower(rel.id);
    info.IsOwnDistro = std::find(kOwnIDs.begin(), kOwnIDs.end(), id) != kOwnIDs.end();

    std::string code = lookup(v, "OsBuild");
    BuildCode b = parseBuildCode(code);
    if (b.valid) {
        // Skips the five characters and the dot: "12030.100.1" gives "100.1", and "12030." gives
        // an empty build.
        info.Build = trim(std::string_view(code).substr(std::min<size_t>(6, code.size())));
        // A letter as class sets neither field below, but the build above is kept. The edition is
        // set for other distributions too, while DistroClass needs an own one and a class from 1
        // to 4.
        if (b.distroClass >= 0) {
            if (info.IsOwnDistro && b.distroClass >= 1 && b.distroClass <= 4)
                info.DistroClass = static_cast<uint8_t>(b.distroClass);
            info.EditionType = editionType(b.distroClass, b.type);
        }
    }
    return info;
}

}  // namespace vt::sysinfo
