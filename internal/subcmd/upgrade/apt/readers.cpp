// The readers of apt's text output: pure functions over the text, shared by the runs and the
// fuzz target.
#include <re2/re2.h>

#include <charconv>
#include <cmath>

#include "internal/subcmd/upgrade/apt/apt.h"
#include "internal/subcmd/upgrade/base/logger.h"
#include "pkg/base/format.h"
#include "pkg/base/path.h"
#include "pkg/base/strconv.h"
#include "pkg/base/strings.h"

namespace vt::upgrade {

namespace {

// Turns the text printed by apt's commands into records, policy tables, download entries,
// percentages and settings. The larger readers cut the text into lines and hand lines or blocks to
// smaller ones, which return an error for a malformed piece. How such an error is treated differs:
// the record reader forgives it before the first record, while the policy and download readers
// give up at once. Parsing works on views into the caller's text, and the values kept in results
// are copied into strings. Apart from a log warning and the architecture lookup passed in, the
// readers touch nothing outside their arguments.
std::string str(std::string_view s) { return std::string(s); }

// The pieces point into text, so they must not outlive the caller's buffer.
std::vector<std::string_view> splitLines(std::string_view text) { return strings::split(text, '\n'); }

}  // namespace

// Splits at each single space and keeps empty words, so "-o  A=B" gives "-o", "" and "A=B", and
// joining with spaces restores the value. An empty value gives no words at all.
std::vector<std::string> splitAptOptions(std::string_view value) {
    std::vector<std::string> out;
    if (value.empty()) return out;
    for (auto w : strings::split(value, ' ')) out.emplace_back(w);
    return out;
}

// Splits on runs of white space, unlike splitAptOptions, and ignores words with neither prefix,
// such as "-o". When a setting is repeated, the last one wins.
SourceSettings parseSourceSettings(std::string_view value) {
    SourceSettings s;
    constexpr std::string_view kList = "Dir::Etc::SourceList=", kParts = "Dir::Etc::SourceParts=";
    for (auto w : strings::fields(value)) {
        if (w.starts_with(kList))
            s.sourceList = str(w.substr(kList.size()));
        else if (w.starts_with(kParts))
            s.sourceParts = str(w.substr(kParts.size()));
    }
    return s;
}

// ---- the simulated dist-upgrade ----

std::vector<std::pair<size_t, size_t>> FieldsIndex(std::string_view line) {
    std::vector<std::pair<size_t, size_t>> out;
    for (auto f : strings::fields(line)) {
        // The fields are views into line, so the pointer difference is a byte offset: "Inst pkg"
        // gives the pairs 0, 4 and 5, 8. Text outside ASCII is counted in bytes too, which is what
        // substr needs.
        size_t start = static_cast<size_t>(f.data() - line.data());
        out.emplace_back(start, start + f.size());
    }
    return out;
}

// Reads "Inst libfoo [1.0-1] (1.0-2 origin:1/stable [amd64])" as type, name, optional installed
// version, then candidate, origins and architecture from the parentheses. The lookup is called
// just for a "Remv" record whose name has no architecture.
Result<AptRecord> ParsePkgInfo(std::string_view line, const ArchLookup& lookup) {
    auto idx = FieldsIndex(line);
    if (idx.size() < 3) return errorf("failed to get field index from record: %s", line);
    auto field = [&](size_t i) { return line.substr(idx[i].first, idx[i].second - idx[i].first); };
    AptRecord rec;
    rec.RecordType = str(field(0));
    rec.PackageName = str(field(1));
    size_t restStart = idx[2].first;
    std::string_view third = field(2);
    // The bracketed installed version is optional. With it the rest begins at the fourth field, or
    // at the end of the line if there is none; without it the third field already belongs to the
    // parentheses.
    if (third.starts_with("[") && third.ends_with("]") && third.size() >= 2) {
        rec.InstalledVersion = str(strings::trimSpace(third.substr(1, third.size() - 2)));
        restStart = idx.size() > 3 ? idx[3].first : line.size();
    }
    // A removal has no parentheses to read, so it returns before they are required. The
    // architecture is the text after the name's colon, "i386" for "oldpkg:i386", and the name
    // keeps its suffix.
    if (rec.RecordType == "Remv") {
        if (auto colon = rec.PackageName.find(':'); colon != std::string::npos) {
            std::string_view after = std::string_view(rec.PackageName).substr(colon + 1);
            rec.Architecture = str(after.substr(0, after.find(':')));
        } else {
            rec.Architecture = TRY(lookup(rec.PackageName));
        }
        return rec;
    }
    std::string_view rest = strings::trimSpace(line.substr(restStart));
    // The first closing parenthesis ends the record's data, so a dependency note that apt puts
    // after it is ignored.
    size_t close = rest.find(')');
    if (!rest.starts_with("(") || close == std::string_view::npos) return errorf("invalid apt record: %s", line);
    std::string_view inner = strings::trimSpace(rest.substr(1, close - 1));
    auto innerIdx = FieldsIndex(inner);
    if (innerIdx.size() < 2) return errorf("invalid apt record: %s", line);
    std::string_view last = inner.substr(innerIdx.back().first, innerIdx.back().second - innerIdx.back().first);
    // The first and last byte of this field are cut off as its brackets. With fewer than two
    // bytes, size() - 2 would wrap around to a huge length.
    if (last.size() < 2) return errorf("invalid apt record: %s", line);
    rec.CandidateVersion = str(inner.substr(innerIdx[0].first, innerIdx[0].second - innerIdx[0].first));
    rec.Architecture = str(last.substr(1, last.size() - 2));
    // Origins are what lies between the first and the last field: "2.0 a:1/x, b:2/y [all]" gives
    // "a:1/x, b:2/y". With just two fields this is blank and trims to empty.
    rec.Origins = str(strings::trimSpace(inner.substr(innerIdx[0].second, innerIdx.back().first - innerIdx[0].second)));
    return rec;
}

Result<std::vector<AptRecord>> ParsePkgInfoFromOutput(std::string_view output, const ArchLookup& lookup) {
    std::vector<AptRecord> out;
    for (auto raw : splitLines(output)) {
        std::string_view line = strings::trimSpace(raw);
        if (line.empty()) continue;
        auto rec = ParsePkgInfo(line, lookup);
        if (!rec) {
            // Until a record has been read, lines that do not parse count as apt's introduction.
            // After the first record the same failure is an error, so a damaged list is not
            // returned as a shorter one.
            if (out.empty()) continue;
            return errorf("failed to parse package record: %s, err: %w", line, rec.error());
        }
        out.push_back(std::move(*rec));
    }
    return out;
}

// ---- apt policy ----

Result<DebRemoteInfo> ParsePolicyRemoteInfo(std::string_view line) {
    std::string_view t = strings::trimSpace(line);
    if (t.empty()) return errorf("empty remote info input");
    auto f = strings::fields(t);
    if (f.size() < 2) return errorf("invalid remote info format: expected at least 2 fields, got %d in '%s'", f.size(), t);
    // The priority is checked to be a number but not stored; this check is what rejects lines such
    // as "release v=12,o=Debian".
    TRY_WRAP(parseDecimal(f[0]), "invalid policy value '%s': %w", f[0]);
    DebRemoteInfo info;
    info.Url = str(f[1]);
    auto part = [](std::string_view s) {
        std::string v = str(strings::trimSpace(s));
        // Cleaning "./" leaves ".", which stands for no name and is stored as empty.
        return v == "." ? std::string() : v;
    };
    if (f.size() >= 4) {
        std::string cleaned = path::clean(f[2]);
        // The split is at the last slash, so "stable/main/sub" gives code name "stable/main" and
        // component "sub".
        size_t slash = cleaned.rfind('/');
        if (slash == std::string::npos) {
            info.CodeName = part(cleaned);
        } else {
            info.CodeName = part(std::string_view(cleaned).substr(0, slash));
            info.Component = part(std::string_view(cleaned).substr(slash + 1));
        }
    }
    // Five fields are needed because in a four-field line, such as "500 file:/srv/local ./
    // Packages", the fourth is the word "Packages" and not an architecture.
    if (f.size() >= 5) info.Arch = str(strings::trimSpace(f[3]));
    return info;
}

// Expects one version line followed by its source lines. The version line is "1.0 500", or "***
// 1.0 500" with apt's mark for the installed version; the mark is checked but not recorded.
Result<AptPolicyVersion> ParsePolicyVersion(const std::vector<std::string_view>& lines) {
    if (lines.empty()) return errorf("empty policy version input");
    std::string_view first = strings::trimSpace(lines[0]);
    if (first.empty()) return errorf("empty version line");
    auto f = strings::fields(first);
    AptPolicyVersion v;
    std::string_view priority;
    if (f.size() == 2) {
        v.Version = str(f[0]);
        priority = f[1];
    } else if (f.size() == 3) {
        if (f[0] != "***") return errorf("invalid version format: expected '***' but got '%s'", f[0]);
        v.Version = str(f[1]);
        priority = f[2];
    } else {
        return errorf("invalid version format: expected 2 or 3 fields, got %d in '%s'", f.size(), first);
    }
    auto p = TRY_WRAP(parseDecimal(priority), "invalid policy value '%s': %w", priority);
    v.PolicyValue = p;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (strings::trimSpace(lines[i]).empty()) continue;
        // Blank lines are skipped but still counted, so the number in the message is the one-based
        // position within this group.
        auto info = TRY_WRAP(ParsePolicyRemoteInfo(lines[i]),
                             "invalid remote info at line %d '%s': %w", i + 1, lines[i]);
        v.RemoteInfos.push_back(std::move(info));
    }
    return v;
}

namespace {

bool isIntegerText(std::string_view s) { return parseDecimal(s).has_value(); }

// Tells a version line from a source line by where the number stands: "1.0 100" ends in one, while
// "100 /var/lib/dpkg/status" also has two fields but ends in a path.
bool isVersionLine(std::string_view line) {
    auto f = strings::fields(line);
    if (f.size() == 2) return isIntegerText(f[1]);
    if (f.size() == 3) return f[0] == "***" && isIntegerText(f[2]);
    return false;
}

}  // namespace

Result<AptPolicyTable> ParsePackagePolicy(const std::vector<std::string_view>& lines) {
    AptPolicyTable t;
    std::string_view l1 = lines.empty() ? std::string_view() : strings::trimSpace(lines[0]);
    if (!l1.ends_with(":")) return errorf("invalid package name: %s", l1);
    // Just the final colon is removed, so "libbar:i386:" gives the name "libbar:i386".
    t.Name = str(strings::trimSpace(l1.substr(0, l1.size() - 1)));
    std::string_view l2 = lines.size() > 1 ? strings::trimSpace(lines[1]) : std::string_view();
    if (!l2.starts_with("Installed: ")) return errorf("invalid installed line: %s", l2);
    // 11 is the length of "Installed: ", and "Candidate: " below is equally long.
    t.CurrentVersion = str(l2.substr(11));
    std::string_view l3 = lines.size() > 2 ? strings::trimSpace(lines[2]) : std::string_view();
    if (!l3.starts_with("Candidate: ")) return errorf("invalid candidate line: %s", l3);
    t.CandidateVersion = str(l3.substr(11));
    // A block cut off right after its Candidate line has no version table to read.
    if (lines.size() < 4 || strings::trimSpace(lines[3]) != "Version table:")
        return errorf("invalid version table line: %s", lines.size() < 4 ? std::string_view() : lines[3]);
    std::vector<std::string_view> group;
    // Parses the lines collected for one version and empties the group. With nothing collected it
    // does nothing, which covers the call before the first version.
    auto flush = [&]() -> Result<void> {
        if (group.empty()) return {};
        auto v = TRY_WRAP(ParsePolicyVersion(group), "invalid policy version: %s, err: %w", group[0]);
        t.Versions.push_back(std::move(v));
        group.clear();
        return {};
    };
    // The four header lines are done. A version line closes the group before it and opens a new
    // one; other lines join the open group, and those ahead of the first version are dropped.
    for (size_t i = 4; i < lines.size(); ++i) {
        if (isVersionLine(lines[i])) {
            TRY(flush());
            group.push_back(lines[i]);
        } else if (!group.empty()) {
            group.push_back(lines[i]);
        }
    }
    // No version line follows the last group to close it, so it is flushed here.
    TRY(flush());
    return t;
}

Result<std::map<std::string, AptPolicyTable>> ParseAptPolicyOutput(std::string_view output) {
    std::map<std::string, AptPolicyTable> table;
    if (strings::trimSpace(output).empty()) return table;
    auto lines = splitLines(output);
    while (!lines.empty() && strings::trimSpace(lines.back()).empty()) lines.pop_back();
    static const RE2 kInstalled(R"(^\s+Installed:\s*(.*)$)");
    std::vector<size_t> starts;  // the name line of each block
    for (size_t i = 0; i < lines.size(); ++i) {
        re2::StringPiece sp(lines[i].data(), lines[i].size());
        if (!RE2::FullMatch(sp, kInstalled)) continue;
        bool valid = i + 2 < lines.size() && strings::trimSpace(lines[i + 1]).starts_with("Candidate:") &&
                     strings::trimSpace(lines[i + 2]) == "Version table:";
        if (!valid) {
            logger().warningf("invalid installed line: %s", lines[i]);
            continue;
        }
        // There is no name line above the first line, and i - 1 would wrap around.
        if (i == 0) continue;
        starts.push_back(i - 1);
    }
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : lines.size();
        std::vector<std::string_view> block(lines.begin() + static_cast<ptrdiff_t>(starts[k]),
                                            lines.begin() + static_cast<ptrdiff_t>(end));
        auto t = ParsePackagePolicy(block);
        if (!t) {
            std::vector<std::string> shown(block.begin(), block.end());
            return errorf("failed to parse package policy: %w. input: %v", t.error(), shown);
        }
        // If a name occurs twice, the later block replaces the earlier one.
        table[t->Name] = std::move(*t);
    }
    return table;
}

// ---- download URIs ----

Result<DownloadInfo> ParseDownloadInfoFromLine(std::string_view line) {
    // Exactly four parts are required with single spaces between them; a doubled space makes an
    // empty fifth part and the line is refused.
    auto f = strings::split(strings::trimSpace(line), ' ');
    if (f.size() != 4) return errorf("invalid download info: %s", line);
    DownloadInfo d;
    std::string_view uri = f[0];
    while (uri.starts_with("'")) uri.remove_prefix(1);
    while (uri.ends_with("'")) uri.remove_suffix(1);
    d.Uri = str(uri);
    if (!f[1].ends_with(".deb")) return errorf("invalid deb name: %s", f[1]);
    d.Name = str(f[1]);
    auto size = parseDecimal(f[2]);
    if (!size) return errorf("invalid size: %s", f[2]);
    d.Size = *size;
    d.Hash = str(f[3]);
    return d;
}

// One bad line discards the entries already read, so an error message mixed into the output is not
// mistaken for a shorter list.
Result<std::vector<DownloadInfo>> ParseDownloadInfo(std::string_view text) {
    std::vector<DownloadInfo> out;
    for (auto line : splitLines(text)) {
        if (line.empty()) continue;
        out.push_back(TRY(ParseDownloadInfoFromLine(line)));
    }
    return out;
}

// ---- apt's status lines ----

Result<double> parseAptProgressInfo(std::string_view line) {
    std::vector<std::string_view> parts;
    std::string_view rest = line;
    // Stops after three colons, so the message that forms the fourth part may contain colons
    // itself.
    while (parts.size() < 3) {
        size_t c = rest.find(':');
        if (c == std::string_view::npos) break;
        parts.push_back(rest.substr(0, c));
        rest = rest.substr(c + 1);
    }
    parts.push_back(rest);
    if (parts.size() != 4 || parts[0] != "dlstatus") return errorf("invalid apt progress info: %s", line);
    std::string_view num = parts[2];
    double v = 0;
    auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    // The number must fill its whole part, so "5x" is refused. NaN needs its own test because
    // from_chars accepts it as a valid number.
    if (num.empty() || ec != std::errc() || ptr != num.data() + num.size() || std::isnan(v))
        return errorf("invalid apt progress info: %s", line);
    return v;
}

// ---- apt-config ----

Result<std::string> parseAptConfigValue(std::string_view line) {
    // Takes the text between the first and the last quote, so quotes inside the value stay. A
    // single quote makes both positions equal, and a line without quotes gives npos.
    size_t first = line.find('"'), last = line.rfind('"');
    if (first == std::string_view::npos || first == last) return errorf("invalid apt-config line: %s", line);
    return str(line.substr(first + 1, last - first - 1));
}

// Lines with other prefixes are ignored and a repeated key overwrites the earlier value. Enable is
// set just by the exact text "true"; "yes" parses without error and leaves it false.
Result<RoutellesConfig> parseRoutellesConfig(std::string_view output) {
    RoutellesConfig c;
    for (auto raw : splitLines(output)) {
        std::string_view line = strings::trimSpace(raw);
        if (line.starts_with("Acquire::Routelles::Enable")) {
            std::string v = TRY_WRAP(parseAptConfigValue(line), "failed to parse Enable: %w");
            c.Enable = v == "true";
        } else if (line.starts_with("Acquire::Routelles::MainSource")) {
            c.MainSource = TRY_WRAP(parseAptConfigValue(line), "failed to parse MainSource: %w");
        } else if (line.starts_with("Acquire::Routelles::MirrorSource")) {
            c.MirrorSource = TRY_WRAP(parseAptConfigValue(line), "failed to parse MirrorSource: %w");
        }
    }
    return c;
}

}  // namespace vt::upgrade
