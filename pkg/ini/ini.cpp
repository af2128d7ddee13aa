/*
 * Turns INI text into sections of key and value pairs, held in file order, and turns them back
 * into text. Reading goes from load through parse, which splits the text into lines and stores
 * each pair under the current section. Writing goes from save through checkWritable and format,
 * and both of these take the form of each value from quoteValue. That function and parse therefore
 * have to agree: a quoting form changed in one needs the same change in the other. The default
 * section has the empty name and is written without a header, so it has to stay first.
 */
#include "pkg/ini/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "pkg/base/fd.h"
#include "pkg/base/format.h"

namespace vt::ini {

namespace {

constexpr std::string_view kBlanks = " \t\r\n\f\v";

// Gives a view into `s`, not a copy: " a b " has b = 1 and e = 3, so three characters remain. All
// blanks give an empty view.
std::string_view trim(std::string_view s) {
    size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(kBlanks);
    return s.substr(b, e - b + 1);
}

std::string_view trimLeft(std::string_view s) {
    size_t b = s.find_first_not_of(kBlanks);
    return b == std::string_view::npos ? std::string_view{} : s.substr(b);
}

// The lines of a text; a trailing "\r" belongs to the line break.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    // `start` may equal the size after a final newline; that pass adds an empty last line, which
    // is dropped below. So "a\nb\n" gives two lines, "a\n\n" gives "a" and "", and an empty text
    // gives none.
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? text.size() - start : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

}  // namespace

bool Section::has(std::string_view key) const { return find(key).has_value(); }

// An absent key and a key with an empty value look the same here; has() or find() tells them
// apart.
std::string Section::value(std::string_view key) const { return find(key).value_or(""); }

std::optional<std::string> Section::find(std::string_view key) const {
    for (const auto& [k, v] : entries_)
        if (k == key) return v;
    return std::nullopt;
}

// Entries are added nowhere else, and only after the scan found no match, so a key occurs once in
// a section and find() can stop at its first hit.
void Section::set(std::string_view key, std::string_view value) {
    for (auto& [k, v] : entries_) {
        if (k == key) {
            v = value;
            return;
        }
    }
    entries_.emplace_back(std::string(key), std::string(value));
}

bool Section::remove(std::string_view key) {
    return std::erase_if(entries_, [&](const auto& e) { return e.first == key; }) > 0;
}

File::File() { sections_.emplace_back(""); }

// Appending may move the sections in memory, so a reference or pointer got earlier must not be
// used after a call that adds a section.
Section& File::section(std::string_view name) {
    for (auto& s : sections_)
        if (s.name() == name) return s;
    sections_.emplace_back(std::string(name));
    return sections_.back();
}

const Section* File::findSection(std::string_view name) const {
    for (const auto& s : sections_)
        if (s.name() == name) return &s;
    return nullptr;
}

// The default section is kept because File() puts it first and format() relies on it being there.
// Removal shifts the later sections, so pointers from findSection() go stale.
bool File::removeSection(std::string_view name) {
    if (name.empty()) return false;
    return std::erase_if(sections_, [&](const Section& s) { return s.name() == name; }) > 0;
}

Result<const Section*> File::getSection(std::string_view name) const {
    if (const Section* s = findSection(name)) return s;
    return errorf("section %q does not exist", name);
}

Result<File> parse(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    File f;
    std::string current;  // "" is the default section
    std::vector<std::string_view> lines = splitLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = trim(lines[i]);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            // The last bracket closes the name, so a name may itself hold "]", and text behind
            // that bracket is ignored. For "[ core ]" close is 7, and the six characters between
            // are trimmed to "core".
            size_t close = line.rfind(']');
            if (close == std::string_view::npos) return errorf("line %d: unclosed section: %s", i + 1, line);
            std::string name(trim(line.substr(1, close - 1)));
            // "[DEFAULT]" and "[]" both lead back to the default section.
            if (name == "DEFAULT") name.clear();
            // Creates the section even if no key follows. A name seen before reopens its section,
            // so the pairs of both places are merged.
            f.section(name);
            current = name;
            continue;
        }
        // Whichever delimiter comes first splits the line: "url: a=b" gives the key "url" and the
        // value "a=b". Quotes around a key do not protect a delimiter within it.
        size_t delim = line.find_first_of("=:");
        if (delim == std::string_view::npos)
            return errorf("line %d: unparseable line %q", i + 1, line);
        std::string_view key = trim(line.substr(0, delim));
        // The size check keeps a lone quote from counting as both the opening and the closing one.
        // Blanks inside the quotes stay part of the key.
        if (key.size() >= 2 && (key[0] == '"' || key[0] == '`') && key.back() == key[0])
            key = key.substr(1, key.size() - 2);
        if (key.empty()) return errorf("line %d: empty key name", i + 1);
        std::string_view rest = trimLeft(line.substr(delim + 1));
        std::string value;
        if (rest.starts_with("\"\"\"")) {
            // A value between triple quotes may span lines; the raw line keeps its blanks.
            std::string_view raw = lines[i];
            size_t at = raw.find("\"\"\"");
            std::string_view body = raw.substr(at + 3);
            size_t end = body.find("\"\"\"");
            if (end != std::string_view::npos) {
                value = body.substr(0, end);
            } else {
                value = body;
                bool closed = false;
                // Advances the index of the outer loop too, so lines within the value are not
                // taken for comments, sections or pairs. Line breaks come back as "\n", even where
                // the text had "\r\n".
                while (++i < lines.size()) {
                    std::string_view l = lines[i];
                    size_t e = l.find("\"\"\"");
                    value += "\n";
                    if (e != std::string_view::npos) {
                        value += l.substr(0, e);
                        closed = true;
                        break;
                    }
                    value += l;
                }
                // The loop ended with `i` equal to the number of lines, which is already the
                // 1-based number of the last line, hence no + 1.
                if (!closed) return errorf("line %d: unterminated triple-quoted value", i);
            }
        } else if (!rest.empty() && (rest[0] == '"' || rest[0] == '`')) {
            // Searching from the end lets the value hold its own quote character. A hit at 0 is
            // the opening quote itself, so nothing closes it; for `""` the hit is at 1 and the
            // value is empty.
            size_t close = rest.rfind(rest[0]);
            if (close == 0) return errorf("line %d: unterminated quoted value", i + 1);
            value = rest.substr(1, close - 1);
        } else {
            // "#" and ";" start a comment anywhere in an unquoted value.
            size_t c = rest.find_first_of("#;");
            value = trim(rest.substr(0, c == std::string_view::npos ? rest.size() : c));
        }
        // A repeated key takes the later value but keeps its first position.
        f.section(current).set(key, value);
    }
    return f;
}

Result<File> load(const std::string& path, LoadOptions opts) {
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    auto fd = openFd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | (opts.follow == FollowLinks::No ? O_NOFOLLOW : 0));
    if (!fd) {
        if (opts.missingAsEmpty && isErrno(fd.error(), ENOENT)) return File();
        return std::unexpected(fd.error());
    }
    std::string text = TRY(readRegularFd(fd->get(), path));
    return parse(text);
}

// The order of the tests matters: a newline comes first, since only triple quotes span lines, and
// each later form counts on the earlier tests having ruled out what would break it.
std::string quoteValue(std::string_view v) {
    if (v.find('\n') != std::string_view::npos) return "\"\"\"" + std::string(v) + "\"\"\"";
    // Backticks carry any one-line value: the reader ends the value at the last backtick. Triple
    // quotes, the older form for a value with a backtick, would end early at a quote of the value.
    if (v.find('`') != std::string_view::npos) {
        // The reader stops at the first three quotes in a row, so a value ending in a quote would
        // lose it: `a"` followed by the closing three would read back as `a`.
        if (!v.ends_with('"') && v.find("\"\"\"") == std::string_view::npos)
            return "\"\"\"" + std::string(v) + "\"\"\"";
        return "`" + std::string(v) + "`";
    }
    if (v.find_first_of("#;") != std::string_view::npos) return "`" + std::string(v) + "`";
    // A value that starts with a quote would lose it when read back, also between double quotes.
    if (!v.empty() && v[0] == '"') return "`" + std::string(v) + "`";
    // Unquoted, the outer blanks would be trimmed away on reading.
    if (trim(v).size() != v.size()) return "\"" + std::string(v) + "\"";
    return std::string(v);
}

std::string format(const File& f, Layout layout) {
    std::string out;
    bool first = true;
    for (const Section& s : f.sections()) {
        if (s.name().empty() && s.entries().empty()) continue;
        if (!first) out += "\n";
        first = false;
        if (!s.name().empty()) out += "[" + s.name() + "]\n";
        // Width is counted in bytes for each section: with the keys "a" and "long" it is 4, so "a"
        // gets three blanks before " = ".
        size_t width = 0;
        for (const auto& [k, v] : s.entries()) width = std::max(width, k.size());
        for (const auto& [k, v] : s.entries()) {
            if (layout == Layout::Aligned) {
                out += k + std::string(width - k.size(), ' ') + " = " + quoteValue(v) + "\n";
            } else {
                out += k + "=" + quoteValue(v) + "\n";
            }
        }
    }
    return out;
}

Result<void> checkWritable(const File& f) {
    for (const Section& s : f.sections()) {
        for (const auto& [k, v] : s.entries()) {
            // One entry alone, read back: a value holding both a newline and three quotes, or a
            // key holding "=", fits none of the quoting forms.
            auto back = parse(k + "=" + quoteValue(v) + "\n");
            const Section* read = back ? back->findSection("") : nullptr;
            // Each test catches another loss. A key starting with "#" reads as a comment and
            // leaves no entry; the key "a=b" comes back as "a". has() is needed for empty values,
            // where value() of a lost key would match too.
            if (!read || read->entries().size() != 1 || read->value(k) != v || !read->has(k))
                return errorf("cannot write key %q of section %q: its value %q cannot be represented", k, s.name(), v);
        }
    }
    return {};
}

Result<void> save(const std::string& path, const File& f, Layout layout) {
    // Has to come before the open, because O_TRUNC empties the existing file at once.
    TRY(checkWritable(f));
    std::string text = format(f, layout);
    UniqueFd fd = TRY(openFd(path, O_WRONLY | O_CREAT | O_TRUNC, 0666));
    TRY(writeAll(fd.get(), text, path));
    // Closed explicitly so that an error reported only at close reaches the caller.
    TRY(fd.close(path));
    return {};
}

// Words match exactly, so "tRUE" and "Y" are errors, and so is the "" that value() gives for an
// absent key.
Result<bool> parseBool(std::string_view s) {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "y", "yes", "Yes", "YES", "on", "On",
                                                 "ON", "true", "True", "TRUE"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "n", "no", "No", "NO", "off", "Off",
                                                  "OFF", "false", "False", "FALSE"};
    for (auto w : kTrue)
        if (s == w) return true;
    for (auto w : kFalse)
        if (s == w) return false;
    return errorf("parsing \"%s\": invalid syntax", s);
}

}  // namespace vt::ini
