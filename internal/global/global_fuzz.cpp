// The configuration file on any text: it loads or fails with a message, never anything worse,
// and the loaded settings keep their bounds.
#include "internal/global/global.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = fuzz::InputFile::shared().set(fuzz::text(data, size));
    std::string messages;
    global::Config cfg;
    auto r = global::loadAndParseConfig(path, cfg, [&](const std::string& m) { messages += m; });
    fuzz::check(cfg.maxBackupDeploys >= 1 && cfg.maxBackupDeploys <= 99, "max-backup-deploys stays in 1..99");
    if (!r) fuzz::check(!r.error().text().empty(), "a failure has a message");
    return 0;
}
