// The mount-table reader on any text, and the unescaping of mount paths: a path escaped as the
// kernel escapes it in a mount table comes back unchanged, also as a field of a table line.
#include "pkg/mount/mount.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;

namespace {

// The kernel's escaping of a path in /proc/mounts: blank, tab, line feed and backslash as \ooo.
std::string kernelEscape(std::string_view p) {
    std::string out;
    for (char c : p) {
        switch (c) {
            case ' ': out += "\\040"; break;
            case '\t': out += "\\011"; break;
            case '\n': out += "\\012"; break;
            case '\\': out += "\\134"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::text(data, size);
    auto& file = fuzz::MemFile::shared();
    if (auto entries = mount::parseMTab(file.set(text))) {
        for (const auto& e : *entries) fuzz::check(!e.Type.empty() && !e.Options.empty(), "a read entry has all fields");
    }
    std::string escaped = kernelEscape(text);
    fuzz::check(mount::unescapePath(escaped) == text, "unescapePath(kernel escape(p)) == p", escaped);
    // A path inside a table line, where only the escaped blanks may occur (fields also end at
    // the other ASCII and Unicode blanks, which the kernel does not escape).
    bool plain = !text.empty();
    for (unsigned char c : text)
        if (c >= 0x80 || c == '\r' || c == '\f' || c == '\v') plain = false;
    if (plain) {
        auto entries = mount::parseMTab(file.set("src " + escaped + " ext4 rw,relatime 0 0\n"));
        fuzz::check(entries && entries->size() == 1 && (*entries)[0].Dir == text, "a table line carries the path",
                    escaped);
    }
    return 0;
}
