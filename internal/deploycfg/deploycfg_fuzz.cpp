// A deployment's configuration file on any text: it loads or fails cleanly, what it loads is
// written so that it loads back the same, and the IDs it names go through the ID checks.
#include "internal/deploycfg/deploycfg.h"
#include "pkg/deployid/deployid.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;

namespace {

bool oneLine(const deploycfg::Config& c) {
    for (const std::string* s : {&c.Upper, &c.Lower, &c.OptUpper, &c.OptLower, &c.Replace, &c.SystemVersion})
        if (s->find('\n') != std::string::npos) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& file = fuzz::InputFile::shared();
    auto cfg = deploycfg::Load(file.set(fuzz::text(data, size)));
    if (!cfg) return 0;
    (void)deployid::isSafeDeployID(cfg->Replace);
    (void)deploycfg::isSafeLayerID(cfg->Upper);
    (void)deploycfg::isSafeLayerID(cfg->Lower);
    // Values of several lines are carried only where the file format can carry them.
    if (!oneLine(*cfg)) return 0;
    std::string written = deploycfg::Format(*cfg);
    auto back = deploycfg::Load(file.set(written));
    fuzz::check(back.has_value(), "what Format writes loads", written);
    fuzz::check(*back == *cfg, "Format and Load round trip", written);
    return 0;
}
