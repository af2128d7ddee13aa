// The writable layer's configuration on any text: it loads or fails cleanly, what it loads is
// saved so that it loads back the same, and the whitelist it names loses the repeats and the
// entries below one before them.
#include <algorithm>

#include "internal/subcmd/writable/pathlist.h"
#include "internal/subcmd/writable/writable.h"
#include "pkg/base/path.h"
#include "pkg/utils/utils.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A blank file is replaced by the default configuration: the input file is the one loaded.
    auto cfg = writable::LoadConfig(fuzz::InputFile::shared().set(fuzz::text(data, size)));
    if (!cfg) return 0;
    (void)cfg->String();
    (void)cfg->toJSON();

    // The bytes that saving writes, read back by the loader (a file that is not blank is only
    // read, so the round trip costs no flush to disk).
    std::string saved = cfg->toJSON();
    auto back = writable::LoadConfig(fuzz::InputFile::shared().set(saved));
    fuzz::check(back.has_value(), "a saved configuration loads", saved);
    fuzz::check(*back == *cfg, "save and load round trip", saved);

    // Cleaned, as the layer's own normalisation leaves them (it also resolves links).
    std::vector<std::string> whitelist;
    for (const auto& e : cfg->Conf.Whitelist.value_or(std::vector<std::string>{})) whitelist.push_back(path::clean(e));
    auto kept = writable::filterChildPaths(whitelist);
    for (size_t i = 0; i < kept.size(); ++i) {
        fuzz::check(std::find(whitelist.begin(), whitelist.end(), kept[i]) != whitelist.end(),
                    "a kept entry is an entry", kept[i]);
        // A parent that comes after its child leaves the child in place.
        for (size_t j = 0; j < i; ++j) {
            fuzz::check(kept[i] != kept[j], "kept entries are distinct", kept[i]);
            fuzz::check(!utils::IsChild(kept[j], kept[i]), "no kept entry lies below one kept before it", kept[i]);
        }
    }
    for (const auto& e : whitelist) {
        bool covered = std::any_of(kept.begin(), kept.end(),
                                   [&](const std::string& k) { return k == e || utils::IsChild(k, e); });
        fuzz::check(covered, "every entry is kept or lies below a kept one", e);
    }
    (void)writable::CheckDirNotToplevel(cfg->Conf.OverlayDirs.value_or(std::vector<std::string>{}));
    return 0;
}
