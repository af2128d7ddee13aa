#include "tests/fuzz/fuzz.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef VT_FUZZ_SCRATCH_DEFAULT
#error "VT_FUZZ_SCRATCH_DEFAULT names the scratch directory of a build"
#endif

namespace vt::fuzz {

namespace {

[[noreturn]] void die(std::string_view what) {
    std::fprintf(stderr, "fuzz: ");
    std::fwrite(what.data(), 1, what.size(), stderr);
    std::fprintf(stderr, "\n");
    std::abort();
}

// Removes what lies in the directory open at `dirfd`, never following a link; closes `dirfd`.
void removeContents(int dirfd) {
    DIR* d = ::fdopendir(dirfd);
    if (!d) {
        ::close(dirfd);
        return;
    }
    while (struct dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (::unlinkat(dirfd, e->d_name, 0) == 0) continue;
        int sub = ::openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        removeContents(sub);
        ::unlinkat(dirfd, e->d_name, AT_REMOVEDIR);
    }
    ::closedir(d);
}

struct Scratch {
    std::string dir;
    pid_t owner = 0;

    Scratch() {
        const char* env = std::getenv("VT_FUZZ_SCRATCH_DIR");
        std::string base = env && *env ? env : VT_FUZZ_SCRATCH_DEFAULT;
        if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) die("cannot create the scratch directory " + base);
        struct stat st;
        if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) die(base + " is not a directory");
        // Absolute and without a link on the way, as the writers of the installation's own
        // directories want their paths.
        char* real = ::realpath(base.c_str(), nullptr);
        if (!real) die("cannot resolve the scratch directory " + base);
        base = real;
        std::free(real);
        std::string templ = base + "/" + program_invocation_short_name + ".XXXXXX";
        if (!::mkdtemp(templ.data())) die("cannot create a private directory in " + base);
        dir = templ;
        owner = ::getpid();
    }

    // Runs in every process that exits normally, forked runs included: only the maker removes.
    ~Scratch() {
        if (::getpid() != owner) return;
        int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return;
        removeContents(fd);
        ::rmdir(dir.c_str());
    }
};

// Whatever a run left at the path (a file, a directory a writer made, a link) goes.
void clearName(const std::string& p) {
    if (::unlink(p.c_str()) != 0 && errno == EISDIR) {
        int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) removeContents(fd);
        ::rmdir(p.c_str());
    }
}

void writeAllAt(int fd, std::string_view content) {
    if (::ftruncate(fd, 0) != 0) die("ftruncate of a scratch file failed");
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::pwrite(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (n <= 0) die("writing a scratch file failed");
        done += static_cast<size_t>(n);
    }
}

}  // namespace

const std::string& scratchDir() {
    static Scratch scratch;
    return scratch.dir;
}

std::string writeScratchFile(std::string_view name, std::string_view content) {
    if (name.empty() || name.find('/') != std::string_view::npos || name == "." || name == "..")
        die("not a plain file name: " + std::string(name));
    std::string p = scratchDir() + "/" + std::string(name);
    clearName(p);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) die("cannot create the scratch file " + p);
    writeAllAt(fd, content);
    ::close(fd);
    return p;
}

InputFile::InputFile() {
    path_ = scratchDir() + "/input";
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) die("cannot create the input file " + path_);
}

InputFile& InputFile::shared() {
    static InputFile file;
    return file;
}

const std::string& InputFile::set(std::string_view content) {
    // A loader that writes its file back (a blank configuration replaced by the default one)
    // renames a new file over the path: the descriptor then holds a file that no path names,
    // and every later run would read what that run wrote whatever the input. The path is made
    // to name the descriptor's file again.
    struct stat held, named;
    if (::fstat(fd_, &held) != 0 || ::lstat(path_.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
        ::close(fd_);
        clearName(path_);
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) die("cannot create the input file " + path_);
    }
    writeAllAt(fd_, content);
    return path_;
}

int InputFile::rewound() const {
    if (::lseek(fd_, 0, SEEK_SET) != 0) die("rewinding the input file failed");
    return fd_;
}

void check(bool holds, std::string_view property, std::string_view detail) {
    if (holds) return;
    std::string msg = "property does not hold: " + std::string(property);
    if (!detail.empty()) {
        // Bytes that a terminal would hide or a NUL that would end the message, as \xNN.
        msg += ": ";
        for (unsigned char c : detail) {
            if ((c >= 0x20 && c < 0x7f) || c == '\n') {
                msg += static_cast<char>(c);
            } else {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                msg += hex;
            }
        }
    }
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

// The random bytes of the code under test (temporary names, above all) come from a counter: a
// name of another length on every run would change the edges that its formatting takes, and the
// fuzzer would see a different path for the same input. Every 32-bit word has its top bit set,
// so that a number made of it always has ten decimal digits; the names still differ from run to
// run, as the writers expect.
extern "C" ssize_t getrandom(void* buf, size_t len, unsigned int) {
    static uint32_t counter = 0;
    auto* out = static_cast<unsigned char*>(buf);
    for (size_t i = 0; i < len; i += sizeof(uint32_t)) {
        uint32_t word = 0x80000000u | (counter++ & 0x7fffffffu);
        std::memcpy(out + i, &word, std::min(sizeof word, len - i));
    }
    return static_cast<ssize_t>(len);
}
