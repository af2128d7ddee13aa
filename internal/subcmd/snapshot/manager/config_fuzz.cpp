// The snapshot list on any text: it reads or fails cleanly, and a list that reads is written in
// the one layout, which reads back as the same list and is written again in the same bytes.
#include <set>

#include "internal/subcmd/snapshot/manager/config.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;

namespace {

// Instants whose local date-time text has a four-digit year.
bool writableTimes(const snapshot::Config2& c) {
    for (const auto& [_, s] : c.Snapshots)
        if (s.Time < -62135596800 + 86400 || s.Time > 253402300799 - 86400) return false;
    return true;
}

bool validSerials(const snapshot::Config2& c) {
    std::set<int64_t> seen;
    for (const auto& [_, s] : c.Snapshots)
        if (s.Serial <= 0 || !seen.insert(s.Serial).second) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& file = fuzz::InputFile::shared();
    auto list = snapshot::readSnapShotConfig(file.set(fuzz::text(data, size)));
    if (!list || !validSerials(*list) || !writableTimes(*list)) return 0;
    auto written = snapshot::encodeSnapShotConfig(*list);
    fuzz::check(written.has_value(), "a list that reads can be encoded", "");
    auto back = snapshot::readSnapShotConfig(file.set(*written));
    fuzz::check(back.has_value(), "what the writer writes reads", *written);
    fuzz::check(back->Snapshots == list->Snapshots, "write and read round trip", *written);
    auto again = snapshot::encodeSnapShotConfig(*back);
    fuzz::check(again.has_value() && *again == *written, "a written list is written again in the same bytes", *written);
    return 0;
}
