#include "tests/fuzz/fuzz.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace vt::fuzz {

namespace {

[[noreturn]] void die(std::string_view what) {
    std::fprintf(stderr, "fuzz: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

}  // namespace

MemFile::MemFile() {
    fd_ = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd_ < 0) die("memfd_create failed");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
}

MemFile& MemFile::shared() {
    static MemFile file;
    return file;
}

const std::string& MemFile::set(std::string_view content) {
    if (::ftruncate(fd_, 0) != 0) die("ftruncate of the input file failed");
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::pwrite(fd_, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (n <= 0) die("writing the input file failed");
        done += static_cast<size_t>(n);
    }
    return path_;
}

int MemFile::rewound() const {
    if (::lseek(fd_, 0, SEEK_SET) != 0) die("rewinding the input file failed");
    return fd_;
}

void check(bool holds, std::string_view property, std::string_view detail) {
    if (holds) return;
    std::string msg = "property does not hold: " + std::string(property);
    if (!detail.empty()) msg += ": " + std::string(detail);
    die(msg);
}

std::vector<std::string_view> parts(std::string_view data, size_t n) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < n) {
        size_t nul = data.find('\0');
        if (nul == std::string_view::npos) break;
        out.push_back(data.substr(0, nul));
        data.remove_prefix(nul + 1);
    }
    out.push_back(data);
    out.resize(n);
    return out;
}

}  // namespace vt::fuzz
