// The readers of the ostree program's output on any text: a commit ID is a checksum, listing
// entries carry their fields, names and values are single lines without the quoting around them.
#include "pkg/ostree/ostree.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::text(data, size);
    if (auto id = ostree::commitIDFromOutput(text)) fuzz::check(id->size() == 64, "a commit ID is 64 digits", *id);
    if (auto entries = ostree::lsEntriesFromOutput(text)) {
        for (const auto& e : *entries) {
            fuzz::check(!e.TypeMode.empty() && !e.Path.empty(), "a listing entry has its type and path");
            // The entry printed as the program prints it reads back the same.
            std::string line = e.TypeMode + " " + std::to_string(e.UID) + " " + std::to_string(e.GID) + " " +
                               std::to_string(e.Size) + " " + e.Path + "\n";
            auto back = ostree::lsEntriesFromOutput(line);
            fuzz::check(back && back->size() == 1 && (*back)[0].Path == e.Path && (*back)[0].UID == e.UID &&
                            (*back)[0].GID == e.GID && (*back)[0].Size == e.Size,
                        "a listing line reads back", line);
        }
    }
    for (const auto& l : ostree::refLinesFromOutput(text))
        fuzz::check(!l.empty() && l.find('\n') == std::string::npos, "a ref line is one line", l);
    for (const auto& [name, url] : ostree::remotesFromOutput(text))
        fuzz::check(!name.empty() && !url.empty() && name.find('\n') == std::string::npos, "a remote has a name and URL");
    std::string v = ostree::metadataValueFromOutput(text);
    fuzz::check(!v.starts_with('\'') && !v.ends_with('\''), "a metadata value loses its quotes", v);
    return 0;
}
