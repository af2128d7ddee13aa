// The JSON list files of metadata records (sockets and other objects a commit cannot carry) on
// any text: they load or fail cleanly, and every record loaded survives the writer's encoding.
#include "pkg/file/attributes.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto records = file::loadAttrFromFile(fuzz::InputFile::shared().set(fuzz::text(data, size)));
    if (!records) return 0;
    for (const auto& r : *records) {
        // As the writer encodes a record, and read as the reader reads it.
        std::string written = jsonIndent(file::toJson(r), "", "    ");
        auto parsed = jsonParse(written);
        fuzz::check(parsed.has_value(), "the writer's JSON parses", written);
        auto back = file::attributesFromJson(*parsed);
        fuzz::check(back.has_value(), "the writer's record decodes", written);
        fuzz::check(*back == r, "a record reads back as written", written);
        (void)r.String();
    }
    return 0;
}
