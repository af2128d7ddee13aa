/*
 * Reads Debian control text into structs and leaves package reading and version ordering to the
 * dpkg programs. Both GetDebFileBaseInfo overloads ask dpkg-deb for the same three fields and pass
 * its output to parseDpkgDebFields. ParsePackageStatusBlock works on lines the caller has already
 * split and runs no program. Nothing is kept between calls.
 */
#include <string_view>

#include "pkg/base/format.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/debtree/debtree.h"
#include "pkg/executil/executil.h"

namespace vt::debtree {

namespace {

using strings::isSpaceRune;

std::string trimSpace(std::string_view s) { return std::string(strings::trimSpace(s)); }

// Decodes a whole rune, not a byte, so a line that opens with a no-break space (bytes C2 A0) also
// counts as a continuation.
bool startsWithSpace(std::string_view s) { return !s.empty() && isSpaceRune(decodeRune(s, 0).first); }

}  // namespace

Result<DebFileBaseInfo> parseDpkgDebFields(std::string_view output) {
    std::vector<std::string_view> pieces;
    for (std::string_view rest = output;;) {
        size_t i = rest.find('\n');
        if (i == std::string_view::npos) {
            pieces.push_back(rest);
            break;
        }
        pieces.push_back(rest.substr(0, i));
        rest.remove_prefix(i + 1);
    }
    // The empty piece after a final newline counts: "Package: foo\n" gives two pieces and is
    // refused, while "Package: foo\nVersion: 1.0\n" gives three and passes with an empty arch.
    if (pieces.size() < 3) return errorf("invalid dpkg-deb output");
    DebFileBaseInfo info;
    for (std::string_view piece : pieces) {
        if (trimSpace(piece).empty()) continue;
        size_t sep = piece.find(": ");
        // Colon plus space must occur exactly once. Version "1:2.30-1" passes because no space
        // follows its epoch colon; "Description: a: b" is refused.
        if (sep == std::string_view::npos || piece.find(": ", sep + 2) != std::string_view::npos) {
            return errorf("invalid dpkg-deb output");
        }
        std::string name = trimSpace(piece.substr(0, sep));
        std::string value = trimSpace(piece.substr(sep + 2));
        if (name == "Package") {
            info.name = std::move(value);
        } else if (name == "Version") {
            info.version = std::move(value);
        } else if (name == "Architecture") {
            info.arch = std::move(value);
        }
    }
    return info;
}

Result<DebFileBaseInfo> GetDebFileBaseInfo(const std::string& debPath) {
    executil::Cmd cmd{.path = std::string(kDpkgDebBin), .args = {"-f", path::operand(debPath), "Package", "Version", "Architecture"}};
    auto out = TRY_WRAP(executil::getOutput(cmd), "dpkg-deb error: %v");
    return parseDpkgDebFields(out);
}

// dpkg-deb itself opens the /proc path, so "self" is the child and the caller's own descriptor
// number does not matter.
Result<DebFileBaseInfo> GetDebFileBaseInfo(int debFd) {
    // The descriptor becomes the child's 3.
    executil::Cmd cmd{.path = std::string(kDpkgDebBin),
                      .args = {"-f", "/proc/self/fd/3", "Package", "Version", "Architecture"},
                      .extraFds = {debFd}};
    auto out = TRY_WRAP(executil::getOutput(cmd), "dpkg-deb error: %v");
    return parseDpkgDebFields(out);
}

// False covers a relation that does not hold, arguments dpkg rejects and a dpkg that cannot be
// run; callers cannot tell these apart.
bool CompareVersions(const std::string& a, const std::string& relation, const std::string& b) {
    executil::Cmd cmd{.path = std::string(kDpkgProgram), .args = {"--compare-versions", a, relation, b}};
    return executil::run(cmd).has_value();
}

Result<PackageStatus> ParsePackageStatusBlock(const std::vector<std::string>& lines) {
    std::vector<Attr> attrs;
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        if (startsWithSpace(line)) {
            if (attrs.empty()) return errorf("invalid package status block");
            // The line keeps its leading blank, so the joined value still shows where each
            // continuation began.
            attrs.back().Value.push_back(line);
            continue;
        }
        // Only the first colon splits: "Homepage: a:b" yields "a:b", and "Section:" yields an
        // empty value.
        size_t colon = line.find(':');
        if (colon == std::string::npos) return errorf("invalid package status block");
        attrs.push_back(Attr{trimSpace(std::string_view(line).substr(0, colon)),
                             {trimSpace(std::string_view(line).substr(colon + 1))}});
    }
    PackageStatus st;
    for (const Attr& a : attrs) {
        std::string value;
        for (size_t i = 0; i < a.Value.size(); ++i) {
            if (i) value += "\n";
            value += a.Value[i];
        }
        if (a.Name == "Package") {
            st.package = std::move(value);
        } else if (a.Name == "Version") {
            st.version = std::move(value);
        } else if (a.Name == "Architecture") {
            st.arch = std::move(value);
        } else {
            // Assignment lets the last of several equal names win, as it does for the three
            // members above.
            st.fields[a.Name] = std::move(value);
        }
    }
    return st;
}

}  // namespace vt::debtree
