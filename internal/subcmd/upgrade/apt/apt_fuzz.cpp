// The readers of apt's output on any text: records keep to their line, policy tables are keyed
// by their names, download entries name .deb files, status percentages are numbers.
#include "internal/subcmd/upgrade/apt/apt.h"
#include "pkg/base/strings.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;
using namespace vt::upgrade;

// Feeds one input to each reader of apt's text and checks what must hold of any result they give.
// A reader may refuse the input, so the checks on fallible readers sit behind a successful result.
// The lookup stub gives one architecture, so a record that needs it cannot fail there. Some
// readers get the whole text, while the status and single-record readers get it line by line.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::text(data, size);
    auto lookup = [](const std::string&) -> Result<std::string> { return std::string("amd64"); };
    if (auto recs = ParsePkgInfoFromOutput(text, lookup)) {
        for (const auto& r : *recs) {
            fuzz::check(!r.RecordType.empty() && r.RecordType.find('\n') == std::string::npos, "a record type is one word",
                        r.RecordType);
            fuzz::check(r.Origins.find('\n') == std::string::npos, "origins stay on their line", r.Origins);
        }
    }
    if (auto t = ParseAptPolicyOutput(text)) {
        for (const auto& [name, table] : *t) fuzz::check(name == table.Name, "a policy entry is keyed by its name", name);
    }
    if (auto d = ParseDownloadInfo(text)) {
        for (const auto& e : *d) fuzz::check(e.Name.ends_with(".deb"), "a download entry names a .deb file", e.Name);
    }
    for (auto line : strings::split(text, '\n')) {
        // NaN is the one double that differs from itself, so this comparison fails just for a
        // percentage that is not a number.
        if (auto p = parseAptProgressInfo(line)) fuzz::check(*p == *p, "a percentage is a number");
        if (auto r = ParsePkgInfo(line, lookup))
            fuzz::check(r->PackageName.find_first_of(" \t\n") == std::string::npos, "a package name is one word",
                        r->PackageName);
    }
    if (auto c = parseRoutellesConfig(text); c && c->Enable)
        fuzz::check(text.find("\"true\"") != std::string_view::npos, "Enable needs the value true");
    auto s = parseSourceSettings(text);
    fuzz::check(s.sourceList.find(' ') == std::string::npos, "a source list is one word", s.sourceList);
    // Splitting on single spaces keeps empty words, so "a  b" must come back with both spaces.
    fuzz::check(text.empty() || strings::join(splitAptOptions(text), " ") == text, "the options join back");
    return 0;
}
