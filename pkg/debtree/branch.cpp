/*
 * Turns the codename, name, version and architecture of a package into an ostree branch name and
 * back, and lists, deletes and pulls refs. Escaping keeps a slash out of a field, so a branch can
 * be split on '/' first and its parts unescaped afterwards. Queries build a ref prefix with the
 * same escaping, then filter on the parsed fields. Bulk operations hand refs to ostree in groups
 * and stop at the first group that fails, without undoing the earlier ones.
 */
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/timefmt.h"
#include "pkg/debtree/debtree.h"
#include "pkg/ostree/ostree.h"

namespace vt::debtree {

namespace {

// The underscore is here because it opens an escape: a literal "_x41" becomes "_x5fx41" and so
// does not come back as "A". '.' and '-' are absent because they are escaped at the start of a
// field only.
constexpr std::string_view kEscaped = "~`!@#$%^&*()_+={}[]|\\:;\"'<>,?/";

// "_x" and the character's code in lowercase hexadecimal, as "%x" writes it. Written by hand: a
// branch name escapes each of its characters, and the formatter's buffer per call dominated.
void appendEscape(std::string& out, char32_t r) {
    // Eight digits hold any 32-bit value. The characters passed here lie between '-' or '!' and
    // '~' (21 to 7e), which gives exactly the two digits OstreeRefUnescape expects.
    char buf[8];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(r), 16);
    out += "_x";
    out.append(buf, end);
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Empty parts are kept: n separators give n + 1 parts, so "a//c" gives three and an empty text
// gives one empty part.
std::vector<std::string> splitAll(std::string_view s, char sep) {
    std::vector<std::string> out;
    for (;;) {
        size_t i = s.find(sep);
        if (i == std::string_view::npos) {
            out.emplace_back(s);
            return out;
        }
        out.emplace_back(s.substr(0, i));
        s.remove_prefix(i + 1);
    }
}

}  // namespace

std::string OstreeRefEscape(std::string_view text) {
    std::string out;
    size_t i = 0;
    bool first = true;
    while (i < text.size()) {
        auto [r, n] = decodeRune(text, i);
        i += n;
        // The range test must come before the cast: U+0140 cut down to a char would be 0x40 and
        // pass for '@'.
        bool special = r < 0x80 && kEscaped.find(static_cast<char>(r)) != std::string_view::npos;
        if (special || (first && (r == '.' || r == '-'))) {
            appendEscape(out, r);
        } else {
            appendRune(out, r);
        }
        first = false;
    }
    return out;
}

std::string OstreeRefUnescape(std::string_view text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        // A full escape takes four characters, so a cut-off "_x4" at the end is copied as it
        // stands.
        if (i + 3 < text.size() && text[i] == '_' && text[i + 1] == 'x') {
            int hi = hexValue(text[i + 2]);
            int lo = hexValue(text[i + 3]);
            if (hi >= 0 && lo >= 0) {
                // The two digits are a code point, not a raw byte: "_xe9" becomes the two UTF-8
                // bytes of U+00E9.
                appendRune(out, static_cast<char32_t>(hi * 16 + lo));
                i += 4;
                continue;
            }
        }
        // Just one character is consumed after a failed match, so an escape right behind it is
        // still found: "_x_x41" gives "_xA".
        out.push_back(text[i]);
        ++i;
    }
    return out;
}

std::string MakePkgBranch(std::string_view codename, std::string_view name, std::string_view version,
                          std::string_view arch) {
    return OstreeRefEscape(codename) + "/" + OstreeRefEscape(name) + "/" + OstreeRefEscape(version) + "/" +
           OstreeRefEscape(arch);
}

Result<DebBaseInfo> GetDebBaseInfoFromRef(std::string_view branch) {
    // Split before unescaping: "a_x2fb" holds a slash once unescaped and would otherwise count as
    // two parts.
    std::vector<std::string> parts = splitAll(branch, '/');
    if (parts.size() != 4) return errorf("invalid ref: %s", branch);
    return DebBaseInfo{OstreeRefUnescape(parts[0]), OstreeRefUnescape(parts[1]), OstreeRefUnescape(parts[2]),
                       OstreeRefUnescape(parts[3])};
}

Result<std::vector<std::string>> QueryRefsByDebInfo(const std::string& codename, const std::string& name,
                                                    const std::string& version, const std::string& arch,
                                                    const std::string& repo) {
    std::string prefix = OstreeRefEscape(codename);
    // The prefix ends at the first empty field, since a gap cannot be expressed in it. With name
    // "foo", no version and "amd64" it is "stable/foo", and the architecture is left to the filter
    // below.
    for (const std::string* field : {&name, &version, &arch}) {
        if (field->empty()) break;
        prefix += "/" + OstreeRefEscape(*field);
    }
    std::vector<std::string> refs =
        TRY_WRAP(ostree::GetRefsWithPrefix(repo, prefix, ostree::FullNames::Yes), "failed to get refs: %w");
    std::vector<std::string> out;
    for (auto& ref : refs) {
        auto info = GetDebBaseInfoFromRef(ref);
        if (!info) {
            // A ref that does not have four parts cannot be compared, so it is kept whatever the
            // filters say.
            out.push_back(std::move(ref));
            continue;
        }
        if ((name.empty() || info->name == name) && (version.empty() || info->version == version) &&
            (arch.empty() || info->arch == arch)) {
            out.push_back(std::move(ref));
        }
    }
    return out;
}

// Empty fields match anything, as in the query. A failed listing is returned as an error, not as
// false.
Result<bool> packageExisted(const std::string& codename, const std::string& name, const std::string& version,
                            const std::string& arch, const std::string& repo) {
    std::vector<std::string> refs = TRY(QueryRefsByDebInfo(codename, name, version, arch, repo));
    return !refs.empty();
}

Result<std::string> GetOstreeRefDebSource(const std::string& repo, const std::string& ref) {
    std::string control = TRY_WRAP(ostree::Cat(repo, ref, {"DEBIAN/control"}), "failed to get deb source: %w");
    PackageStatus st =
        TRY_WRAP(ParsePackageStatusBlock(splitAll(control, '\n')), "failed to parse deb control file: %w");
    auto it = st.fields.find("Source");
    // A Source field that is present but empty yields an empty string; the package name stands in
    // only when the field is absent.
    if (it != st.fields.end()) return it->second;
    return st.package;
}

Result<void> DeleteRefsWithGroup(const std::string& repo, const std::string& /*remote*/,
                                 const std::vector<std::string>& refs, size_t groupSize) {
    // With a step of zero the loop would never advance.
    if (groupSize == 0) groupSize = 1;
    for (size_t i = 0; i < refs.size(); i += groupSize) {
        // The end is clamped for the last group: 25 refs in groups of 10 go out as 10, 10 and 5.
        std::vector<std::string> group(refs.begin() + i, refs.begin() + std::min(refs.size(), i + groupSize));
        TRY_WRAP(ostree::DeleteRefs(repo, group), "failed to delete refs: %w");
    }
    return {};
}

Result<void> DeleteRemoteRefs(const std::string& repo, const std::string& remote) {
    std::vector<std::string> refs =
        TRY_WRAP(ostree::GetRefsWithPrefix(repo, remote + ":", ostree::FullNames::No), "failed to get refs: %w");
    if (refs.empty()) return {};
    TRY_WRAP(DeleteRefsWithGroup(repo, remote, refs, 10), "failed to delete refs: %w");
    return {};
}

Result<void> PullRefsWithGroup(const std::string& destRepo, const std::string& srcRepo, const std::string& remote,
                               const std::vector<std::string>& refs, size_t groupSize) {
    if (groupSize == 0) groupSize = 1;
    for (size_t i = 0; i < refs.size(); i += groupSize) {
        std::vector<std::string> group(refs.begin() + i, refs.begin() + std::min(refs.size(), i + groupSize));
        TRY_WRAP(ostree::PullLocal(destRepo, srcRepo, remote, group), "failed to pull local: %w");
    }
    return {};
}

void plainLogLine(const std::string& text) {
    std::string line = formatTime(Time::now(), "2006/01/02 15:04:05") + " " + text;
    // A text that brings its own newline gets no second one.
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    // One write per line, so that lines of concurrent tasks never interleave.
    // Standard error is where failures would be reported; a failed write there has nowhere to go.
    (void)writeAll(STDERR_FILENO, line);
}

}  // namespace vt::debtree
