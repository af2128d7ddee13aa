// The INI reader and writer of every INI file of the system: the configuration, the deployment
// configuration files, os-version and release files and the package remotes' files.
//
//   vt::ini::File f = TRY(vt::ini::load(path, {.missingAsEmpty = true}));
//   std::string upper = f.section("").value("upper");        // "" is the default section
//   auto n = vt::ini::parseInt(f.section("global").value("max-backup-deploys"));
//
//   vt::ini::File out;
//   out.section("").set("upper", "default");
//   TRY(vt::ini::save(path, out));                          // rewritten in place
//
// Reading: blank lines and lines starting with "#" or ";" are ignored, "[name]" opens a section,
// "key = value" and "key: value" are pairs with key and value trimmed; key names are
// case-sensitive; a value quoted as the writer quotes it (`...`, "...", """...""", the last
// spanning lines) is unquoted. Any other line is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/fd.h"
#include "pkg/base/strconv.h"

namespace vt::ini {

class Section {
public:
    explicit Section(std::string name = "") : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    bool has(std::string_view key) const;
    // The value, or "" when the key is absent.
    std::string value(std::string_view key) const;
    std::optional<std::string> find(std::string_view key) const;
    // Replaces the value of an existing key in place, else appends the key.
    void set(std::string_view key, std::string_view value);
    bool remove(std::string_view key);
    // Keys in file order.
    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

private:
    std::string name_;
    std::vector<std::pair<std::string, std::string>> entries_;
};

class File {
public:
    File();
    // The section of that name, created (appended) when missing; "" is the default section.
    Section& section(std::string_view name);
    const Section* findSection(std::string_view name) const;
    // Sections in file order; the default section comes first, also when empty.
    const std::vector<Section>& sections() const { return sections_; }
    // Removes a named section; the default section cannot be removed.
    bool removeSection(std::string_view name);
    // The section, or "section %q does not exist".
    Result<const Section*> getSection(std::string_view name) const;

private:
    std::vector<Section> sections_;
};

struct LoadOptions {
    bool missingAsEmpty = false;  // a missing file reads as an empty file
    // The file must be a regular file of at most kReadCapDefault bytes; a link to one counts
    // unless links are refused.
    FollowLinks follow = FollowLinks::Yes;
};

// "line %d: unparseable line %q" for a malformed line.
Result<File> parse(std::string_view text);
Result<File> load(const std::string& path, LoadOptions opts = {});

enum class Layout {
    Compact,  // "key=value"
    Aligned,  // "key<blanks> = value", keys padded to the longest key of their section
};

// The text of the file: one line a key, the sections after the default one each behind a blank
// line (none before the first) and their "[name]" line. Values that would not read back
// unchanged are quoted.
std::string format(const File& f, Layout layout = Layout::Compact);
// Whether every key and value of `f` reads back unchanged from format(f); else the first that
// would not, as "cannot write key %q of section %q: its value %q cannot be represented".
Result<void> checkWritable(const File& f);
// Writes format(f) in place: truncated and rewritten, created with 0666 less the umask. A file
// that would not read back (see checkWritable) is refused before anything is written.
Result<void> save(const std::string& path, const File& f, Layout layout = Layout::Compact);

// A value as the writer writes it (quoted only when needed).
std::string quoteValue(std::string_view value);

// Integers as Go's base detection reads them (see pkg/base/strconv.h); on a range error the
// result carries the nearest bound in `clamped`.
using IntError = IntRangeError;
inline Result<int64_t> parseInt(std::string_view text) { return vt::parseInt(text); }
// The boolean words 1 t T y yes Yes YES on On ON true True TRUE and their false forms;
// else "parsing \"%s\": invalid syntax".
Result<bool> parseBool(std::string_view text);

}  // namespace vt::ini
