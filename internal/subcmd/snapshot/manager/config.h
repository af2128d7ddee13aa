// The snapshot list "setting.conf": one JSON file that names every snapshot with its serial,
// name, description, time and capability flags. Two layouts exist: version 1 stores the time as
// local date-time text and as Unix seconds and is the only one written; version 2 stores Unix
// seconds only and is the form every operation works with in memory.
//
//   Config2 list = TRY(readSnapShotConfig(kConfigFile));
//   list.Snapshots[id] = entry;
//   TRY(writeSnapShotConfig(kConfigFile, list));
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "internal/interfaces/interfaces.h"
#include "pkg/base/error.h"

namespace vt::snapshot {

using interfaces::Config;
using interfaces::Config2;
using interfaces::Snapshot;
using interfaces::Snapshot2;

// What a missing list file is created with; it says version 2 until the first rewrite.
inline constexpr std::string_view kInitialConfigText = R"({"version":2,"snapshots":null})";

// The payload of the refusal of a change while the list file holds nothing but white space
// and snapshots are still stored (found through any wrapping).
struct EmptyConfigFile {
    std::string path;
};

// Creates a missing list file holding kInitialConfigText, and its directory (0755) when that is
// missing; an existing file is left alone.
Result<void> ensureConfigFileExists(const std::string& path);

// The list in the in-memory form: the version-1 layout converted, else the version-2 layout as
// stored. The error is the one of the version-2 attempt when both fail. A file that holds
// nothing but white space is an empty version-2 list; so is a missing list that cannot be
// created because the file system is read-only. Every reader of the list reads it here.
Result<Config2> readSnapShotConfig(const std::string& path);
// The same, and whether the file held nothing but white space: the program never writes such a
// file, so a writer checks that no snapshot is stored before it goes on (OSTreeManager).
struct ListFile {
    Config2 list;
    bool blank = false;
};
Result<ListFile> readSnapShotConfigFile(const std::string& path);

// One decoding attempt each, over the whole file (only its first JSON value is read). An empty
// or blank file decodes as version 0 without entries.
struct Version1 {
    int version = 0;
    std::map<std::string, Snapshot> snapshots;
    bool blank = false;  // the file held only white space
};
struct Version2 {
    int version = 0;
    std::map<std::string, Snapshot2> snapshots;
    bool blank = false;
};
Result<Version1> readConfigVersion1(const std::string& path);
Result<Version2> readConfigVersion2(const std::string& path);
// The same over a text already read.
Result<Version1> decodeConfigVersion1(std::string_view text);
Result<Version2> decodeConfigVersion2(std::string_view text);

Config2 convertToVersion2(const Config& c);
Config convertFromV2ToV1(const Config2& c);

// The bytes of the file as it is written: version 1, entries in byte order of their IDs, two
// blanks per level, "<", ">" and "&" escaped, no final newline.
Result<std::string> encodeSnapShotConfig(const Config2& c);

// Validates the serials and replaces the list file through a temporary file beside it. The
// caller holds the global operation lock. The version handed in is ignored.
Result<void> writeSnapShotConfig(const std::string& path, const Config2& c);

// Local date-time text "2006-01-02 15:04:05" and Unix seconds.
Result<int64_t> stringToTimestamp(const std::string& text);
std::string timestampToString(int64_t seconds);

}  // namespace vt::snapshot
