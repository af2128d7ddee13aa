// The readers of dpkg-query's output and of a package's file list on any text: what they give
// are single lines, and a package line makes one "name:arch" entry.
#include "pkg/dpkg/dpkg.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text = fuzz::text(data, size);
    for (const auto& n : dpkg::parseInstalledPackages(text))
        fuzz::check(!n.empty() && n.find_first_of(" \t\n") == std::string::npos, "an installed name is one word", n);
    for (const auto& [key, version] : dpkg::parsePackagesInfo(text)) {
        fuzz::check(key.find(':') != std::string::npos && key.find('\n') == std::string::npos,
                    "a package key is name:arch on one line", key);
        fuzz::check(version.find('\n') == std::string::npos, "a version is one line", version);
    }
    for (const auto& l : dpkg::parseListFile(text))
        fuzz::check(l.find('\n') == std::string::npos, "a list line is one line", l);
    // The reader of files gives what the text reader gives.
    auto lines = dpkg::readListFile(fuzz::InputFile::shared().set(text));
    fuzz::check(lines && *lines == dpkg::parseListFile(text), "readListFile reads the file's text");
    return 0;
}
