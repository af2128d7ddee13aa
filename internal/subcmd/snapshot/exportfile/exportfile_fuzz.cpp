// The export-file reader on any file: a plain tar stream (compressed here, so that the fuzzer
// works on the archive and not on the compression), a raw file, and a file too short for the
// envelope read with a password.
//
// Properties: the reader never crashes; a failed extraction leaves nothing behind; a successful
// one gives trees that are real directories and writes nothing outside its two base
// directories; a short envelope is always refused; and the trees of a successful
// plain extraction, written again by the writer and read back, give the same entries (names,
// types, modes, owners, sizes, contents, link texts, extended attributes, file times).
//
// Everything happens inside a tmpfs of a private mount namespace that the process changes its
// root to, so that even a link that escapes the extraction lands in that tmpfs.
//
// The input: one byte that picks the form (its value modulo 3: plain, raw, raw with a
// password), then the tar stream or the file.
#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "internal/subcmd/snapshot/exportfile/exportfile.h"
#include "pkg/base/dir.h"
#include "pkg/log/log.h"
#include "tests/fuzz/fuzz.h"

using namespace vt;
using namespace vt::snapshot;

namespace {

constexpr size_t kMaxInput = 256 * 1024;
// What one raw input may decompress to, and the file bytes a round trip writes again.
constexpr size_t kMaxExtract = 4 * 1024 * 1024;
constexpr uint64_t kMaxRoundTrip = 1024 * 1024;
constexpr std::string_view kPassword = "fuzz-hardware-id";

[[noreturn]] void fail(const std::string& what) {
    fuzz::check(false, "set-up", what + ": " + std::strerror(errno));
    __builtin_unreachable();
}

// Once per process: a tmpfs of a private mount namespace as the root, with a read-only view of
// /proc for the sanitizers' reports.
void enterPrivateRoot() {
    static bool done = false;
    if (done) return;
    done = true;
    std::string root = fuzz::scratchDir() + "/root";
    if (::mkdir(root.c_str(), 0700) != 0) fail("mkdir " + root);
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare (the target runs as root)");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / private");
    if (::mount("vt-fuzz-export", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256m,mode=0755") != 0)
        fail("mount tmpfs");
    std::string proc = root + "/proc";
    if (::mkdir(proc.c_str(), 0555) != 0) fail("mkdir proc");
    if (::mount("/proc", proc.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, proc.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
                nullptr) != 0)
        fail("bind /proc");
    if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) fail("chroot");
    struct statfs sf {};
    if (::statfs("/", &sf) != 0 || sf.f_type != TMPFS_MAGIC) fail("the root is no tmpfs");
    for (const char* d : {"/in", "/out"})
        if (::mkdir(d, 0700) != 0) fail(std::string("mkdir ") + d);
    log::sharedLogger("vantrel/snapshot").setLevel(log::Priority::Error);
}

std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    auto d = DirStream::open(dir);
    if (!d) return out;
    for (;;) {
        auto e = d->next();
        if (!e || !*e) break;
        out.emplace_back((*e)->d_name);
    }
    std::sort(out.begin(), out.end());
    return out;
}

void writeFileAt(const std::string& p, std::string_view content) {
    ::unlink(p.c_str());
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) fail("create " + p);
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) fail("write " + p);
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

std::string compress(std::string_view tar) {
    std::string out(ZSTD_compressBound(tar.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), tar.data(), tar.size(), 1);
    fuzz::check(!ZSTD_isError(n), "compression of the input");
    out.resize(n);
    return out;
}

// Whether the stream decompresses to at most kMaxExtract bytes (or fails before that).
bool smallWhenDecompressed(std::string_view file) {
    ZSTD_DCtx* d = ZSTD_createDCtx();
    std::vector<char> buf(64 * 1024);
    ZSTD_inBuffer in{file.data(), file.size(), 0};
    size_t total = 0;
    bool small = true;
    while (in.pos < in.size || small) {
        ZSTD_outBuffer out{buf.data(), buf.size(), 0};
        size_t r = ZSTD_decompressStream(d, &out, &in);
        if (ZSTD_isError(r)) break;
        total += out.pos;
        if (total > kMaxExtract) {
            small = false;
            break;
        }
        if (out.pos < out.size && in.pos == in.size) break;
    }
    ZSTD_freeDCtx(d);
    return small;
}

// One entry of an extracted tree, as the writer should keep it.
struct Entry {
    mode_t type = 0;
    mode_t perm = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    off_t size = 0;
    time_t mtime = 0;  // whole seconds, rounded as the writer rounds them; files only
    std::string data;  // content of a file, text of a link
    std::map<std::string, std::string> xattrs;
    bool operator==(const Entry&) const = default;
};
using Listing = std::map<std::string, Entry>;

std::map<std::string, std::string> xattrsOf(const std::string& p) {
    std::map<std::string, std::string> out;
    std::string list(65536, '\0');
    ssize_t n = ::llistxattr(p.c_str(), list.data(), list.size());
    if (n <= 0) return out;
    list.resize(static_cast<size_t>(n));
    for (size_t at = 0; at < list.size();) {
        std::string name(list.c_str() + at);
        at += name.size() + 1;
        std::string value(65536, '\0');
        ssize_t v = ::lgetxattr(p.c_str(), name.c_str(), value.data(), value.size());
        if (v < 0) continue;
        value.resize(static_cast<size_t>(v));
        out[name] = value;
    }
    return out;
}

std::string readAll(const std::string& p) {
    std::string out;
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "<unreadable>";
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

void list(const std::string& dir, const std::string& rel, Listing& out, uint64_t& bytes) {
    for (const auto& n : names(dir)) {
        std::string p = dir + "/" + n, r = rel.empty() ? n : rel + "/" + n;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        Entry e;
        e.type = st.st_mode & S_IFMT;
        e.perm = S_ISLNK(st.st_mode) ? 0 : st.st_mode & 07777;
        e.uid = st.st_uid;
        e.gid = st.st_gid;
        e.xattrs = xattrsOf(p);
        if (S_ISREG(st.st_mode)) {
            e.size = st.st_size;
            e.mtime = st.st_mtim.tv_sec + (st.st_mtim.tv_nsec >= 500'000'000 ? 1 : 0);
            bytes += static_cast<uint64_t>(st.st_size);
            if (bytes <= kMaxRoundTrip) e.data = readAll(p);
        } else if (S_ISLNK(st.st_mode)) {
            std::string text(4096, '\0');
            ssize_t len = ::readlink(p.c_str(), text.data(), text.size());
            text.resize(len > 0 ? static_cast<size_t>(len) : 0);
            e.data = text;
        }
        out[r] = e;
        if (S_ISDIR(st.st_mode)) list(p, r, out, bytes);
    }
}

bool isDirOrMissing(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISDIR(st.st_mode);
}

const std::vector<std::string> kRootNames = {"data-base", "in", "out", "proc", "sys-base"};

void checkNothingOutside() {
    fuzz::check(names("/") == kRootNames || names("/") == std::vector<std::string>{"in", "out", "proc"},
                "nothing is written outside the base directories");
    fuzz::check(names("/out").empty() || names("/out") == std::vector<std::string>{"again"},
                "nothing is written into other directories");
}

void checkTrees(const ExtractedSnapshot& x) {
    for (auto key : {kSysTreeKey, kDataTreeKey, kIncrementTreeKey})
        fuzz::check(x.dirs.contains(std::string(key)), "the three trees are named", std::string(key));
    for (const auto& [key, dir] : x.dirs)
        fuzz::check(isDirOrMissing(dir), "an extracted tree is a directory", key);
}

ProgressFn quiet() {
    return [](int64_t, std::string_view) {};
}

void roundTrip(const ExtractedSnapshot& x) {
    Listing first;
    uint64_t bytes = 0;
    TreeTable dirs;
    std::map<std::string, Listing> trees;
    for (const auto& [key, dir] : x.dirs) {
        struct stat st {};
        if (::lstat(dir.c_str(), &st) != 0) continue;
        dirs[key] = dir;
        list(dir, "", trees[key], bytes);
    }
    if (bytes > kMaxRoundTrip) return;
    const std::string again = "/out/again";
    auto w = createZstdFileFromDirs(again, dirs, {}, "", quiet());
    fuzz::check(w.has_value(), "an extracted snapshot is written again", w ? "" : w.error().text());
    {
        auto y = extractZstdFileIn(again, "", "/out/sys-base", "/out/data-base", quiet());
        fuzz::check(y.has_value(), "a written snapshot reads back", y ? "" : y.error().text());
        for (const auto& [key, want] : trees) {
            Listing got;
            uint64_t b = 0;
            auto it = y->dirs.find(key);
            if (it != y->dirs.end()) list(it->second, "", got, b);
            // The writer gives an extra tree its "var" directory.
            if (key == kExtraTreeKey && !want.contains(std::string(kExtraVarDir))) got.erase(std::string(kExtraVarDir));
            for (const auto& [rel, e] : want) {
                auto g = got.find(rel);
                fuzz::check(g != got.end(), "a written entry reads back", key + "/" + rel);
                fuzz::check(g->second.type == e.type, "an entry keeps its type", key + "/" + rel);
                fuzz::check(g->second.perm == e.perm, "an entry keeps its mode", key + "/" + rel);
                fuzz::check(g->second.uid == e.uid && g->second.gid == e.gid, "an entry keeps its owner", key + "/" + rel);
                fuzz::check(g->second.size == e.size && g->second.data == e.data, "an entry keeps its content",
                            key + "/" + rel);
                fuzz::check(g->second.mtime == e.mtime, "a file keeps its time", key + "/" + rel);
                fuzz::check(g->second.xattrs == e.xattrs, "an entry keeps its extended attributes", key + "/" + rel);
            }
            fuzz::check(got.size() == want.size(), "no entry is added", key);
        }
    }
    ::unlink(again.c_str());
    fuzz::check(names("/out/sys-base").empty() && names("/out/data-base").empty(), "a read-back leaves nothing behind");
    ::rmdir("/out/sys-base");
    ::rmdir("/out/data-base");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kMaxInput) return 0;
    enterPrivateRoot();
    std::string_view in = fuzz::text(data, size);
    int form = static_cast<unsigned char>(in[0]) % 3;
    in.remove_prefix(1);

    std::string file, password;
    switch (form) {
        case 0: file = compress(in); break;
        case 1:
            if (!smallWhenDecompressed(in)) return 0;
            file = std::string(in);
            break;
        default:
            // With a password every file of the envelope's size costs a key derivation of 64 MiB,
            // far beyond a fuzzer's pace; the envelope's tag and its derivation are the regular
            // tests' work. Here only the files too short for an envelope.
            if (in.size() >= kEnvelopeOverhead) return 0;
            file = std::string(in);
            password = kPassword;
            break;
    }
    writeFileAt("/in/file", file);
    {
        auto x = extractZstdFileIn("/in/file", password, "/sys-base", "/data-base", quiet());
        checkNothingOutside();
        if (!x) {
            fuzz::check(names("/sys-base").empty() && names("/data-base").empty(), "a failed extraction leaves nothing");
        } else {
            fuzz::check(password.empty(), "a file too short for an envelope is refused");
            checkTrees(*x);
            if (form == 0) roundTrip(*x);
        }
    }
    fuzz::check(names("/sys-base").empty() && names("/data-base").empty(), "an extraction is removed");
    checkNothingOutside();
    return 0;
}
