// The service registry on any text: distinct, sorted, trimmed names, no comments, no blanks.
#include <algorithm>

#include "cmd/quillet/registry.h"
#include "pkg/base/strings.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;

// Writes the fuzzer's bytes to an input file, reads it back through readEnabledNames and checks
// the names that come out.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto names = quillet::readEnabledNames(fuzz::InputFile::shared().set(fuzz::text(data, size)));
    fuzz::check(names.has_value(), "a registry that is a regular file reads");
    // A neighbouring pair whose left name is greater or equal is out of order or repeated, so one
    // search finds both {b, a} and {a, a}.
    fuzz::check(std::adjacent_find(names->begin(), names->end(), std::greater_equal<>()) == names->end(),
                "names are sorted and distinct");
    for (const auto& n : *names) {
        fuzz::check(!n.empty() && n.front() != '#' && n.find('\n') == std::string::npos, "a name is one line", n);
        fuzz::check(strings::trimSpace(n) == n, "a name is trimmed", n);
    }
    return 0;
}
