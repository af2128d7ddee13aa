// The control-group line reader on any text: it gives the path of the version-2 line (the one of
// hierarchy "0"), as that line holds it after its second ":", or fails cleanly.
#include <cstring>

#include "internal/subcmd/admin/layers/auto_refresh.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;
using namespace vt::admin;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::text(data, size);
    auto p = parseCgroupPath(text);
    if (p) {
        fuzz::check(!p->empty(), "a control-group path is not empty");
        fuzz::check(p->find('\n') == std::string::npos, "a control-group path is one line", *p);
        // It is the rest of a line "0:<controllers>:<path>".
        bool found = false;
        for (size_t start = 0; start <= text.size() && !found;) {
            size_t nl = text.find('\n', start);
            if (nl == std::string_view::npos) nl = text.size();
            std::string_view line = text.substr(start, nl - start);
            size_t c1 = line.find(':');
            size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
            if (c2 != std::string_view::npos && line.substr(0, c1) == "0") {
                std::string_view rest = line.substr(c2 + 1);
                // The text is trimmed before it is cut into lines.
                found = rest == *p || (rest.size() > p->size() && rest.substr(0, p->size()) == *p);
            }
            start = nl + 1;
        }
        fuzz::check(found, "a control-group path comes from a version-2 line", *p);
    }
    if (size >= sizeof(int64_t)) {
        int64_t mib;
        std::memcpy(&mib, data, sizeof mib);
        uint64_t limit = autoRefreshByteLimit(mib);
        fuzz::check(limit == static_cast<uint64_t>(mib) << 20, "the byte limit is the MiB shifted");
    }
    return 0;
}
