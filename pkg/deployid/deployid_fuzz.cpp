// The status list and deploy IDs on any text: the list parses or fails cleanly and what it
// gives keeps the list's rules; a deploy ID splits back into its own text; the decimal reader
// of indexes agrees with the standard one.
#include <charconv>

#include "pkg/deployid/deployid.h"
#include "pkg/base/strconv.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;

namespace {

void checkDeployID(std::string_view id) {
    auto parts = deployid::SplitDeployID(id);
    if (!parts) return;
    fuzz::check(deployid::IsValidCommitID(parts->commitID), "the commit part is a commit ID", id);
    if (id.find('.') == std::string_view::npos) {
        fuzz::check(parts->commitID == id && parts->index == "0", "a bare commit has index 0", id);
    } else {
        fuzz::check(parts->commitID + "." + parts->index == id, "the parts join to the ID", id);
    }
}

void checkIndexReader(std::string_view s) {
    auto mine = parseDecimal(s);
    std::string_view digits = s.starts_with('+') ? s.substr(1) : s;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    bool theirs = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
                  !(s.starts_with('+') && digits.starts_with('-')) && !digits.starts_with('+');
    fuzz::check(mine.has_value() == theirs && (!mine || *mine == v), "parseDecimal agrees with from_chars", s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::text(data, size);
    checkIndexReader(text);
    checkDeployID(text);
    auto list = deployid::ParseStatusList(text);
    if (!list) return 0;
    fuzz::check(deployid::ValidateDeployIDs(list->deployIDs, list->expiredID).has_value(),
                "a parsed list passes its own validation");
    for (const auto& id : list->deployIDs) {
        fuzz::check(!id.empty() && id.find(':') == std::string::npos && id.find('\n') == std::string::npos,
                    "a listed ID is one non-empty line without a colon", id);
        checkDeployID(id);
    }
    return 0;
}
