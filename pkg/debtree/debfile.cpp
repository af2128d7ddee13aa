#include "pkg/debtree/debfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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

void Component::ReadInto(char* dst, uint64_t offset, uint64_t count) const {
    std::memset(dst, 0, count);
    if (kind != ComponentKind::FileContent) {
        if (offset < buffer.size()) {
            std::memcpy(dst, buffer.data() + offset, std::min<uint64_t>(count, buffer.size() - offset));
        }
        return;
    }
    // Only the recorded bytes come from the file; the padding stays zero even when the file grew.
    if (offset >= fileSize) return;
    uint64_t want = std::min(count, fileSize - offset);
    int fd = ::open(buffer.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    uint64_t done = 0;
    while (done < want) {
        ssize_t n = ::pread(fd, dst + done, want - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    ::close(fd);
}

std::string Component::Read(uint64_t offset, uint64_t count) const {
    if (offset >= size) return "";
    count = std::min(count, size - offset);
    std::string out(count, '\0');
    ReadInto(out.data(), offset, count);
    return out;
}

DebFile::DebFile(std::vector<Component> components, std::map<std::string, std::string> xattrs)
    : Xattrs(std::move(xattrs)), components_(std::move(components)) {
    starts_.reserve(components_.size());
    for (const auto& c : components_) {
        starts_.push_back(size_);
        size_ += c.size;
    }
}

int64_t DebFile::Size() const { return static_cast<int64_t>(size_); }

size_t DebFile::ReadInto(char* dst, uint64_t offset, size_t count) const {
    if (offset >= size_ || count == 0) return 0;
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
        c.ReadInto(dst + done, within, n);
        done += n;
    }
    return static_cast<size_t>(done);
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
    return DebFile(std::move(comps), std::move(xattrs));
}

}  // namespace vt::debtree
