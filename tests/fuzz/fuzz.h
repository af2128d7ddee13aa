// Support of the fuzz targets: the input as a file for the readers that take a path or a
// descriptor, a private directory for readers and writers of several files, checks of the
// properties a target asserts, and one input split into several texts.
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
//       std::string_view text = fuzz::text(data, size);
//       auto cfg = deploycfg::Load(fuzz::InputFile::shared().set(text));
//       if (cfg) fuzz::check(deploycfg::Load(...) == *cfg, "Format and Load round trip");
//       return 0;
//   }
//
// A target is built only in the fuzz build (VT_FUZZ); run without the fuzzer it reads the files
// named on its command line, so a saved finding can be replayed under a debugger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vt::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The process's private directory (mode 0700), made on first use inside the scratch directory
// that the fuzz script names in VT_FUZZ_SCRATCH_DIR (by default one in the build tree), never
// in a shared temporary directory. The process that made it removes it when it exits; what a
// killed run leaves behind the script clears before the next one.
const std::string& scratchDir();

// Replaces (or creates) the regular file `name` of the private directory with the content and
// gives its path. `name` is a plain file name made by the target, not by the input.
std::string writeScratchFile(std::string_view name, std::string_view content);

// The input as a regular file of the private directory, reused by every run of the process: a
// reader that refuses links and anything but a regular file opens it as it opens a real one.
class InputFile {
public:
    static InputFile& shared();
    // Replaces the content and gives the path that opens the file afresh.
    const std::string& set(std::string_view content);
    const std::string& path() const { return path_; }
    // A descriptor of the file, rewound to the start.
    int rewound() const;

private:
    InputFile();
    int fd_ = -1;
    std::string path_;
};

// Ends the process with the property's name and the detail when the property does not hold,
// so that the fuzzer saves the input as a finding.
void check(bool holds, std::string_view property, std::string_view detail = "");

// The input cut at NUL bytes into at most `n` parts; the last part keeps any further NULs.
// Missing parts are empty.
std::vector<std::string_view> parts(std::string_view data, size_t n);

}  // namespace vt::fuzz
