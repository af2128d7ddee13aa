// The merge-cache record on any text: it loads or fails cleanly, and what it loads is written so
// that it loads back the same, in the same bytes once written.
#include "internal/subcmd/admin/engine/merge_cache.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& file = fuzz::InputFile::shared();
    auto cache = admin::loadMergeCache(file.set(fuzz::text(data, size)));
    if (!cache) return 0;
    std::string written = admin::encodeMergeCache(*cache);
    auto back = admin::loadMergeCache(file.set(written));
    fuzz::check(back.has_value(), "what the writer writes loads", written);
    fuzz::check(*back == *cache, "encode and load round trip", written);
    std::string again = admin::encodeMergeCache(*back);
    fuzz::check(again == written, "a written record is written again in the same bytes", again);
    return 0;
}
