// The release files' KEY=value reader on any text: keys and values are single trimmed lines,
// values without the quotes around them.
#include "pkg/base/strings.h"
#include "pkg/sysinfo/sysinfo.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto table = sysinfo::readKeyValueFile(fuzz::InputFile::shared().set(fuzz::text(data, size)));
    for (const auto& [k, v] : table) {
        fuzz::check(k.find('\n') == std::string::npos && v.find('\n') == std::string::npos, "one line each", k);
        fuzz::check(k.find('=') == std::string::npos, "a key has no '='", k);
    }
    return 0;
}
