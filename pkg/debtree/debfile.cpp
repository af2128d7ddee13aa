#include "pkg/debtree/debfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/path.h"
#include "pkg/file/file.h"

namespace vt::debtree {

namespace {

constexpr uint64_t kBlockSize = 512;
constexpr size_t kNameSize = 100;
// The ar header's size field holds ten decimal digits.
constexpr uint64_t kMaxMemberSize = 9999999999ULL;

uint64_t roundUp(uint64_t n) { return (n + kBlockSize - 1) / kBlockSize * kBlockSize; }

// A text field: cut to the width, NUL-terminated when shorter.
void putString(char* field, size_t width, std::string_view s) {
    std::memcpy(field, s.data(), std::min(width, s.size()));
    if (s.size() < width) field[s.size()] = 0;
}

// Octal with leading zeros and a closing NUL.
void putOctal(char* field, size_t width, uint64_t v) {
    std::string digits = sprintf("%o", v);
    if (digits.size() + 1 < width) digits = std::string(width - 1 - digits.size(), '0') + digits;
    putString(field, width, digits);
}

// Octal when it fits, else the GNU base-256 form (the high bit of the first byte set).
void putNumeric(char* field, size_t width, uint64_t v) {
    unsigned octBits = static_cast<unsigned>(width - 1) * 3;
    if (width >= 22 || v < (uint64_t{1} << octBits)) {
        putOctal(field, width, v);
        return;
    }
    for (size_t i = width; i-- > 0;) {
        field[i] = static_cast<char>(v & 0xff);
        v >>= 8;
    }
    field[0] = static_cast<char>(static_cast<unsigned char>(field[0]) | 0x80);
}

void finishBlock(char* block) {
    std::memcpy(block + 257, "ustar ", 6);
    std::memcpy(block + 263, " \0", 2);
    std::memset(block + 148, ' ', 8);
    unsigned sum = 0;
    for (size_t i = 0; i < kBlockSize; ++i) sum += static_cast<unsigned char>(block[i]);
    putOctal(block + 148, 7, sum);
    block[155] = ' ';
}

// The GNU long-name ('L') or long-link ('K') record carrying a text longer than a field.
std::string longRecord(char type, const std::string& text) {
    std::string data = text + '\0';
    std::string out(kBlockSize + roundUp(data.size()), '\0');
    char* b = out.data();
    putString(b, 100, "././@LongLink");
    putOctal(b + 100, 8, 0);
    putOctal(b + 108, 8, 0);
    putOctal(b + 116, 8, 0);
    putOctal(b + 124, 12, data.size());
    putOctal(b + 136, 12, 0);
    b[156] = type;
    finishBlock(b);
    std::memcpy(b + kBlockSize, data.data(), data.size());
    return out;
}

}  // namespace

std::string gnuTarHeader(const CollectMetadata& e) {
    const struct stat& st = e.info;
    char type = '0';
    uint64_t size = 0;
    if (S_ISDIR(st.st_mode)) {
        type = '5';
    } else if (S_ISLNK(st.st_mode)) {
        type = '2';
    } else if (S_ISREG(st.st_mode)) {
        size = static_cast<uint64_t>(st.st_size);
    }
    // The long-link record first, then the long-name record, as GNU tar writes them.
    std::string out;
    if (e.linkName.size() > kNameSize) out += longRecord('K', e.linkName);
    if (e.relativePath.size() > kNameSize) out += longRecord('L', e.relativePath);
    char b[kBlockSize] = {};
    putString(b, 100, e.relativePath);
    putNumeric(b + 100, 8, st.st_mode & 07777);
    // Each entry keeps its own owner: a set-group-ID program of group shadow must stay so.
    putNumeric(b + 108, 8, st.st_uid);
    putNumeric(b + 116, 8, st.st_gid);
    putNumeric(b + 124, 12, size);
    putNumeric(b + 136, 12, 0);
    b[156] = type;
    putString(b + 157, 100, e.linkName);
    putNumeric(b + 329, 8, 0);
    putNumeric(b + 337, 8, 0);
    finishBlock(b);
    out.append(b, kBlockSize);
    return out;
}

size_t ContentFiles::openFiles() const {
    size_t n = 0;
    for (const auto& s : slots_) n += s.fd.valid();
    return n;
}

ContentFiles::Slot* ContentFiles::open(const std::string& rel) {
    if (!rootTried_) {
        rootTried_ = true;
        int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) rootFd_.reset(fd);
    }
    if (!rootFd_ || rel.empty()) return nullptr;
    Slot* slot = &slots_[0];
    for (auto& s : slots_) {
        if (s.lastUse < slot->lastUse) slot = &s;
    }
    slot->fd.reset();
    slot->rel.clear();
    // Beneath the package directory, no link anywhere on the way: a directory of the tree
    // swapped for a link never serves a file from elsewhere. O_NONBLOCK: a FIFO put in a file's
    // place must not hang the reader; only a regular file is read.
    auto fd = openBeneath(rootFd_.get(), rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    if (!fd) return nullptr;
    struct stat st;
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    slot->fd = std::move(*fd);
    slot->rel = rel;
    slot->ctime = st.st_ctim;
    return slot;
}

int ContentFiles::descriptor(const std::string& rel) {
    Slot* slot = nullptr;
    for (auto& s : slots_) {
        if (s.fd && s.rel == rel) slot = &s;
    }
    if (slot) {
        // Removed (no link left) or changed in any way since it was opened (renamed over,
        // relinked, written, truncated): open the name again, as a reader without the
        // descriptor would.
        struct stat st;
        if (::fstat(slot->fd.get(), &st) != 0 || st.st_nlink == 0 || st.st_ctim.tv_sec != slot->ctime.tv_sec ||
            st.st_ctim.tv_nsec != slot->ctime.tv_nsec)
            slot = nullptr;
    }
    if (!slot) slot = open(rel);
    if (!slot) return -1;
    slot->lastUse = ++clock_;
    return slot->fd.get();
}

size_t ContentFiles::read(const std::string& rel, char* dst, uint64_t offset, size_t count) {
    int fd = descriptor(rel);
    if (fd < 0) return 0;
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::pread(fd, dst + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

void Component::ReadInto(ContentFiles& files, char* dst, uint64_t offset, uint64_t count) const {
    uint64_t filled = 0;
    if (kind != ComponentKind::FileContent) {
        if (offset < buffer.size()) {
            filled = std::min<uint64_t>(count, buffer.size() - offset);
            std::memcpy(dst, buffer.data() + offset, filled);
        }
    } else if (offset < fileSize) {
        // Only the recorded bytes come from the file; the padding stays zero even when the file grew.
        filled = files.read(rel, dst, offset, static_cast<size_t>(std::min(count, fileSize - offset)));
    }
    if (filled < count) std::memset(dst + filled, 0, count - filled);
}

std::string Component::Read(uint64_t offset, uint64_t count) const {
    if (offset >= size) return "";
    count = std::min(count, size - offset);
    std::string out(count, '\0');
    Component own = *this;
    if (kind == ComponentKind::FileContent) own.rel = path::base(buffer);
    ContentFiles files(path::dir(buffer));
    own.ReadInto(files, out.data(), offset, count);
    return out;
}

DebFile::DebFile(std::vector<Component> components, std::map<std::string, std::string> xattrs, std::string root)
    : Xattrs(std::move(xattrs)), root_(path::clean(root)), components_(std::move(components)) {
    starts_.reserve(components_.size());
    std::string prefix = root_ == "/" ? root_ : root_ + "/";
    for (auto& c : components_) {
        starts_.push_back(size_);
        size_ += c.size;
        // A content file outside the package directory has no name beneath it and reads as zeros.
        if (c.kind == ComponentKind::FileContent && c.rel.empty() && c.buffer.starts_with(prefix))
            c.rel = c.buffer.substr(prefix.size());
    }
}

int64_t DebFile::Size() const { return static_cast<int64_t>(size_); }

size_t DebFile::ReadInto(char* dst, uint64_t offset, size_t count, ContentFiles* files) const {
    if (offset >= size_ || count == 0) return 0;
    std::optional<ContentFiles> own;
    if (!files) files = &own.emplace(root_);
    uint64_t total = std::min<uint64_t>(count, size_ - offset);
    // The last component that starts at or before the offset.
    size_t i = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin()) - 1;
    uint64_t done = 0;
    for (; i < components_.size() && done < total; ++i) {
        const Component& c = components_[i];
        uint64_t pos = offset + done;
        if (starts_[i] + c.size <= pos) continue;
        uint64_t within = pos - starts_[i];
        uint64_t n = std::min(c.size - within, total - done);
        c.ReadInto(*files, dst + done, within, n);
        done += n;
    }
    return static_cast<size_t>(done);
}

namespace {

// Content pieces smaller than this are copied into the pipe with the headers around them: a
// spliced piece takes pipe slots of its own, whatever its size.
constexpr uint64_t kSpliceMin = 16 * 1024;

// Collects the bytes that are written rather than spliced, so that a header, the padding before
// it and the pieces of small files go into the pipe in one write.
class PipeFill {
public:
    explicit PipeFill(int pipe) : pipe_(pipe) {}

    bool add(const char* p, size_t n) {
        while (n > 0) {
            if (used_ == sizeof stage_ && !flush()) return false;
            size_t take = std::min(n, sizeof stage_ - used_);
            std::memcpy(stage_ + used_, p, take);
            used_ += take;
            p += take;
            n -= take;
        }
        return true;
    }
    bool zeros(size_t n) {
        while (n > 0) {
            if (used_ == sizeof stage_ && !flush()) return false;
            size_t take = std::min(n, sizeof stage_ - used_);
            std::memset(stage_ + used_, 0, take);
            used_ += take;
            n -= take;
        }
        return true;
    }
    // Room for a direct read of up to n bytes into the stage.
    char* room(size_t n) {
        if (sizeof stage_ - used_ < n && !flush()) return nullptr;
        return stage_ + used_;
    }
    void commit(size_t n) { used_ += n; }
    // Up to n bytes of fd from offset; what the file no longer holds becomes zeros.
    bool splice(int fd, uint64_t offset, size_t n) {
        if (!flush()) return false;
        auto off = static_cast<loff_t>(offset);
        while (n > 0) {
            ssize_t r = ::splice(fd, &off, pipe_, nullptr, n, SPLICE_F_NONBLOCK);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && errno == EAGAIN) return false;  // the pipe is full
            if (r <= 0) break;                          // the end of a shrunk file, or unreadable
            n -= static_cast<size_t>(r);
        }
        return zeros(n);
    }
    bool flush() {
        size_t done = 0;
        while (done < used_) {
            ssize_t r = ::write(pipe_, stage_ + done, used_ - done);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return false;
            done += static_cast<size_t>(r);
        }
        used_ = 0;
        return true;
    }

private:
    int pipe_;
    size_t used_ = 0;
    char stage_[64 * 1024];
};

}  // namespace

bool DebFile::SpliceInto(int pipeFd, uint64_t offset, size_t count, ContentFiles& files) const {
    if (offset >= size_ || count == 0) return true;
    auto fill = std::make_unique<PipeFill>(pipeFd);
    uint64_t total = std::min<uint64_t>(count, size_ - offset);
    size_t i = static_cast<size_t>(std::upper_bound(starts_.begin(), starts_.end(), offset) - starts_.begin()) - 1;
    uint64_t done = 0;
    for (; i < components_.size() && done < total; ++i) {
        const Component& c = components_[i];
        uint64_t pos = offset + done;
        if (starts_[i] + c.size <= pos) continue;
        uint64_t within = pos - starts_[i];
        uint64_t n = std::min(c.size - within, total - done);
        done += n;
        if (c.kind != ComponentKind::FileContent) {
            uint64_t have = within < c.buffer.size() ? std::min<uint64_t>(n, c.buffer.size() - within) : 0;
            if (!fill->add(c.buffer.data() + within, have) || !fill->zeros(n - have)) return false;
            continue;
        }
        // Only the recorded bytes come from the file; the padding stays zero even when the file grew.
        uint64_t fromFile = within < c.fileSize ? std::min(n, c.fileSize - within) : 0;
        if (fromFile >= kSpliceMin) {
            int fd = files.descriptor(c.rel);
            if (fd < 0 ? !fill->zeros(fromFile) : !fill->splice(fd, within, fromFile)) return false;
        } else if (fromFile > 0) {
            char* dst = fill->room(fromFile);
            if (!dst) return false;
            size_t got = files.read(c.rel, dst, within, fromFile);
            fill->commit(got);
            if (!fill->zeros(fromFile - got)) return false;
        }
        if (!fill->zeros(n - fromFile)) return false;
    }
    return fill->flush();
}

std::string DebFile::Read(uint64_t offset, size_t count) const {
    if (offset >= size_) return "";
    std::string out(std::min<uint64_t>(count, size_ - offset), '\0');
    out.resize(ReadInto(out.data(), offset, out.size()));
    return out;
}

std::string createArHeader(const std::string& name, uint64_t size) {
    std::string h(60, ' ');
    h.replace(0, std::min<size_t>(16, name.size()), name.substr(0, 16));
    h[16] = '0';
    h[28] = '0';
    h[34] = '0';
    h.replace(40, 6, "100644");
    std::string digits = std::to_string(size).substr(0, 10);
    h.replace(48, digits.size(), digits);
    h[58] = '`';
    h[59] = '\n';
    return h;
}

Result<std::vector<CollectMetadata>> collectFileMetadata(const std::string& rootIn,
                                                         const std::vector<std::string>& excludes) {
    std::string root = path::clean(rootIn);
    std::vector<CollectMetadata> out;
    TRY(file::walk(root, [&](const std::string& p, const struct stat* st, const Error* err) -> Result<file::WalkAction> {
        if (err) return Unexpected(*err);
        if (!st) return errorf("no status of %s", p);
        std::string rel = p == root ? "." : p.substr(root.size() + (root == "/" ? 0 : 1));
        if (std::find(excludes.begin(), excludes.end(), rel) != excludes.end()) {
            return S_ISDIR(st->st_mode) ? file::WalkAction::SkipDir : file::WalkAction::Continue;
        }
        CollectMetadata e{.path = p, .relativePath = rel, .linkName = "", .info = *st};
        if (S_ISLNK(st->st_mode)) {
            std::string target(4096, '\0');
            ssize_t n = ::readlink(p.c_str(), target.data(), target.size());
            if (n < 0) return sysErr("readlink", p);
            target.resize(static_cast<size_t>(n));
            e.linkName = std::move(target);
        }
        out.push_back(std::move(e));
        return file::WalkAction::Continue;
    }));
    return out;
}

Result<TarComponents> appendFileTreeToComponents(const std::vector<CollectMetadata>& entries) {
    TarComponents tc;
    auto add = [&](Component c) {
        tc.length += c.size;
        tc.components.push_back(std::move(c));
    };
    for (const auto& e : entries) {
        std::string header = gnuTarHeader(e);
        uint64_t headerSize = header.size();
        add(Component{.kind = ComponentKind::TarHeader, .size = headerSize, .buffer = std::move(header)});
        if (S_ISREG(e.info.st_mode) && e.info.st_size > 0) {
            auto fsize = static_cast<uint64_t>(e.info.st_size);
            add(Component{.kind = ComponentKind::FileContent, .size = roundUp(fsize), .buffer = e.path, .fileSize = fsize});
        }
    }
    for (int i = 0; i < 2; ++i) {
        add(Component{.kind = ComponentKind::ZeroBlock, .size = kBlockSize, .buffer = std::string(kBlockSize, '\0')});
    }
    return tc;
}

Result<std::vector<Component>> ExportTarInfo(const std::string& memberName, const std::string& root,
                                             const std::vector<std::string>& excludes) {
    std::vector<CollectMetadata> entries = TRY(collectFileMetadata(root, excludes));
    TarComponents tc = TRY(appendFileTreeToComponents(entries));
    if (tc.length > kMaxMemberSize) {
        return errorf("%s of %s is too large for an archive member: %d bytes", memberName, root, tc.length);
    }
    std::vector<Component> out;
    out.reserve(tc.components.size() + 1);
    out.push_back(Component{.kind = ComponentKind::ArHeader, .size = 60, .buffer = createArHeader(memberName, tc.length)});
    std::move(tc.components.begin(), tc.components.end(), std::back_inserter(out));
    return out;
}

Result<DebFile> NewDebFile(const std::string& dir, std::map<std::string, std::string> xattrs) {
    std::vector<Component> comps;
    comps.push_back(Component{.kind = ComponentKind::ArchiveMagic, .size = 8, .buffer = "!<arch>\n"});
    comps.push_back(Component{.kind = ComponentKind::ArHeader, .size = 60, .buffer = createArHeader("debian-binary", 4)});
    comps.push_back(Component{.kind = ComponentKind::DebianBinary, .size = 4, .buffer = "2.0\n"});
    std::vector<Component> control = TRY(ExportTarInfo("control.tar", path::join(dir, "DEBIAN"), {}));
    std::vector<Component> data = TRY(ExportTarInfo("data.tar", dir, {"DEBIAN"}));
    std::move(control.begin(), control.end(), std::back_inserter(comps));
    std::move(data.begin(), data.end(), std::back_inserter(comps));
    return DebFile(std::move(comps), std::move(xattrs), dir);
}

}  // namespace vt::debtree
