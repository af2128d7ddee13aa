// The unit-file reader on any text, and the drop-in that quillet writes from what it read: the
// drop-in reads back as the override it was made from, so an unchanged unit never rewrites it.
#include "cmd/quillet/dropin.h"
#include "cmd/quillet/unit_file.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;
using namespace vt::quillet;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& file = fuzz::InputFile::shared();
    file.set(fuzz::text(data, size));
    UnitFile unit = parseUnit(file.rewound(), "fuzz.service");
    bool needCaps = !unit.user.empty() && unit.user != "root";
    bool keep = ambientGrants(unit.ambientCapabilities, "CAP_SYS_ADMIN");
    std::vector<std::string> wrapped;
    for (const auto& cmd : unit.execStart) wrapped.push_back(wrapExecStart(cmd, keep));
    Override ov = buildOverride(wrapped, needCaps);
    std::string dropin = render(ov, "fuzz.service", "/usr/lib/systemd/system/fuzz.service", unit.user);
    file.set(dropin);
    fuzz::check(parseDropinReader(file.rewound(), "override.conf") == ov, "render and read back round trip",
                dropin);
    return 0;
}
