/*
 * Gathers the commands, user and ambient capabilities of a unit's [Service] section into a
 * UnitFile. parseUnitFile opens the path and lends the descriptor to parseUnit, which feeds each
 * physical line to a Reader. The Reader joins continuation lines in pending_ and matches each
 * whole logical line against the shared patterns. A failure to open or read is only logged, so a
 * caller sees a shorter result and no error. ambientGrants is a separate step over the values
 * gathered.
 */
#include "cmd/quillet/unit_file.h"

#include <fcntl.h>
#include <re2/re2.h>

#include <memory>
#include <strings.h>

#include "cmd/quillet/paths.h"
#include "cmd/quillet/sysutil.h"
#include "pkg/base/fd.h"
#include "pkg/base/format.h"

namespace vt::quillet {

namespace {

struct Patterns {
    RE2 section;
    RE2 execStart;
    RE2 execStartEmpty;
    RE2 user;
    RE2 ambient;

    static RE2::Options options() {
        // Every byte is one character, so that a line that is not UTF-8 is matched like any other.
        RE2::Options o;
        o.set_encoding(RE2::Options::EncodingLatin1);
        o.set_log_errors(false);
        return o;
    }
    Patterns()
        : section(R"(^\s*\[.*\]\s*$)", options()),
          execStart(R"(^\s*ExecStart\s*=\s*\S)", options()),
          execStartEmpty(R"(^\s*ExecStart\s*=\s*$)", options()),
          user(R"(^\s*User\s*=\s*\S)", options()),
          ambient(R"(^\s*AmbientCapabilities\s*=)", options()) {}
};

// Built on first use and never destroyed, so the patterns stay usable until the process ends, even
// during static destruction.
const Patterns& patterns() {
    static const Patterns* p = new Patterns();
    return *p;
}

// A byte below 0x20 other than a tab, or DEL.
int firstControlChar(std::string_view s) {
    // The unsigned type keeps bytes from 0x80 up positive, so they pass. A NUL byte is a match and
    // returns 0, so callers must test for >= 0.
    for (unsigned char c : s)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return c;
    return -1;
}

std::string_view trimLeftBlanks(std::string_view s) {
    size_t i = s.find_first_not_of(" \t");
    return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view trimPrefix(std::string_view s, std::string_view prefix) {
    return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

// The value of "Key = value" after the key, the "=" and the blanks around it.
std::string_view valueAfter(std::string_view line, std::string_view key) {
    // For "  User = app" the steps leave "User = app", then "= app", then "app". Blanks at the end
    // stay.
    std::string_view v = trimLeftBlanks(line);
    v = trimLeftBlanks(trimPrefix(v, key));
    return trimLeftBlanks(trimPrefix(v, "="));
}

class Reader {
public:
    void line(const std::string& raw) {
        const Patterns& p = patterns();
        // These tests apply only at the start of a logical line: after a continuation, a line such
        // as "[x]" is joined as text and does not change the section.
        if (pending_.empty()) {
            std::string_view t = trimSpace(raw);
            if (t.empty() || t.front() == '#' || t.front() == ';') return;
            if (RE2::PartialMatch(raw, p.section)) {
                section_ = std::string(t);
                return;
            }
        }
        pending_ += raw;
        size_t n = 0;
        while (n < pending_.size() && pending_[pending_.size() - 1 - n] == '\\') ++n;
        // An odd run of backslashes continues the line, an even run is escaped pairs: one or three
        // at the end go on, two do not. The space that replaces the last one also keeps pending_
        // non-empty, which tells the next call that it is inside a continuation.
        if (n % 2 == 1) {
            pending_.back() = ' ';
            return;
        }
        complete();
    }

    void complete() {
        if (pending_.empty()) return;
        std::string logical = std::move(pending_);
        pending_.clear();
        if (section_ != "[Service]") return;
        const Patterns& p = patterns();
        if (RE2::PartialMatch(logical, p.execStart)) {
            if (int c = firstControlChar(logical); c >= 0 && unit_.refused.empty())
                unit_.refused = vt::sprintf("an ExecStart= line holds the control character %q",
                                            std::string(1, static_cast<char>(c)));
            unit_.execStart.emplace_back(valueAfter(logical, "ExecStart"));
        } else if (RE2::PartialMatch(logical, p.execStartEmpty)) {
            unit_.execStart.clear();
            unit_.execStartReset = true;
        } else if (RE2::PartialMatch(logical, p.user)) {
            unit_.user = std::string(trimSpace(valueAfter(logical, "User")));
        } else if (RE2::PartialMatch(logical, p.ambient)) {
            unit_.ambientCapabilities.emplace_back(trimSpace(valueAfter(logical, "AmbientCapabilities")));
        }
    }

    UnitFile take() { return std::move(unit_); }

private:
    std::string pending_;
    std::string section_;
    UnitFile unit_;
};

}  // namespace

void compileUnitPatterns() { (void)patterns(); }

UnitFile parseUnit(int fd, const std::string& name) {
    Reader reader;
    LineScanner sc(fd, name);
    std::string line;
    while (sc.next(line)) reader.line(line);
    // A last line that ends in a backslash, or one cut off by a read failure, is still pending
    // here and would be lost without this call.
    reader.complete();
    if (!sc.error().empty())
        logger().warningf("parseUnit: scanner error (best-effort, returning partial result): %v", sc.error());
    return reader.take();
}

UnitFile parseUnitFile(const std::string& path) {
    logger().infof("parseUnitFile: opening %s", path);
    auto fd = openTextFile(path, FollowLinks::Yes);
    if (!fd) {
        logger().warningf("parseUnitFile: open %s failed (best-effort, returning empty): %v", path, fd.error());
        return {};
    }
    UnitFile unit = parseUnit(fd->get(), path);
    logger().infof("parseUnitFile: parsed %s → %d ExecStart= line(s), User=%q", path, unit.execStart.size(),
                   unit.user);
    return unit;
}

// Starts from an empty set. {"CAP_SYS_ADMIN", "~CAP_SYS_ADMIN"} sets the capability and then
// removes it, so the result is false. {"~CAP_NET_RAW"} asked for CAP_SYS_ADMIN gives true, because
// an inverted first value means everything but the words listed.
bool ambientGrants(const std::vector<std::string>& values, std::string_view capability) {
    bool set = false;
    bool assigned = false;
    for (const std::string& value : values) {
        std::string_view v = value;
        if (v.empty()) {
            set = false;
            assigned = false;
            continue;
        }
        bool invert = v.front() == '~';
        if (invert) v.remove_prefix(1);
        bool listed = false;
        size_t pos = 0;
        while (pos < v.size()) {
            size_t end = v.find_first_of(" \t", pos);
            if (end == std::string_view::npos) end = v.size();
            std::string_view word = v.substr(pos, end - pos);
            // The words are not NUL-terminated, so the sizes are compared first; this also stops a
            // mere prefix from matching.
            if (word.size() == capability.size() &&
                ::strncasecmp(word.data(), capability.data(), word.size()) == 0)
                listed = true;
            pos = end + 1;
        }
        if (invert) {
            set = assigned ? (set && !listed) : !listed;
        } else {
            set = set || listed;
        }
        assigned = true;
    }
    return set;
}

}  // namespace vt::quillet
