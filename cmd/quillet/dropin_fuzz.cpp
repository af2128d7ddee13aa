// The drop-in reader on any text: an override or nothing, and its commands are single lines.
#include "cmd/quillet/dropin.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;
using namespace vt::quillet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& file = fuzz::InputFile::shared();
    file.set(fuzz::text(data, size));
    Override ov = parseDropinReader(file.rewound(), "override.conf");
    for (const auto& cmd : ov.execStart)
        fuzz::check(!cmd.empty() && cmd.find('\n') == std::string::npos, "a command is one non-empty line", cmd);
    return 0;
}
