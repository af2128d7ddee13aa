// The virtual .deb: a Debian package archive computed from an unpacked package directory (its
// control files in DEBIAN/, its data files beside it) without ever being written. It is kept as
// an ordered list of components — small header buffers and references to the data files, whose
// bytes are read only when a reader asks for them — and answers its size and random-access
// reads. The archive is "!<arch>", "debian-binary", an uncompressed "control.tar" and an
// uncompressed "data.tar" in GNU tar format; its bytes depend only on the tree (zero times,
// lexical order), owners and modes included.
//
//   DebFile deb = TRY(debtree::NewDebFile("/srv/packages/foo_1.0_amd64", {{"security.integrity", "1"}}));
//   size_t n = deb.ReadInto(buf, offset, sizeof buf);
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/fd.h"

namespace vt::debtree {

enum class ComponentKind : int {
    ArchiveMagic = 0,  // "!<arch>\n"
    ArHeader = 1,      // one 60-byte ar member header
    DebianBinary = 2,  // "2.0\n"
    TarHeader = 3,     // the header blocks of one tar entry (long-name records included)
    FileContent = 4,   // one regular file's bytes, read when needed, zero-filled to 512
    ZeroBlock = 5,     // 512 zero bytes
};

class ContentFiles;

struct Component {
    ComponentKind kind = ComponentKind::ZeroBlock;
    // The bytes the component occupies in the archive.
    uint64_t size = 0;
    // The bytes themselves, or for file content the file's path.
    std::string buffer;
    // File content only: the file's size when the archive was built; the rest up to `size`
    // is padding.
    uint64_t fileSize = 0;
    // File content only: the path relative to the archive's package directory, through which
    // the file is opened (set by DebFile).
    std::string rel;

    // Copies `count` bytes from `offset` within the component (the caller keeps the range
    // inside `size`). Bytes that cannot be read are zeros; only what no content filled is
    // cleared. File content is read through `files`.
    void ReadInto(ContentFiles& files, char* dst, uint64_t offset, uint64_t count) const;
    // The same for a component on its own: file content is opened beneath the directory that
    // holds the file.
    std::string Read(uint64_t offset, uint64_t count) const;
};

// The open descriptors of one archive's content files, for a reader that reads the archive piece
// by piece (one open virtual .deb): the package directory, opened once, and the few data files
// used last, each opened beneath it without following any link. Every use checks that the file
// is still the one opened (not removed, not replaced, unchanged since), or opens it again, so
// that content reads as if it were opened for each read: a removed file as zeros, a shrunk one
// as its remaining bytes. Not for concurrent use; the descriptors close with the object.
class ContentFiles {
public:
    explicit ContentFiles(std::string root) : root_(std::move(root)) {}

    // Reads up to `count` bytes of the regular file `rel` from `offset` into dst; returns how
    // many it delivered (0 when it cannot be opened or read).
    size_t read(const std::string& rel, char* dst, uint64_t offset, size_t count);
    // The checked descriptor of the regular file `rel`, kept by this object; -1 when it cannot
    // be opened.
    int descriptor(const std::string& rel);
    // How many data files are open now.
    size_t openFiles() const;

private:
    struct Slot {
        std::string rel;
        UniqueFd fd;
        struct timespec ctime {};
        uint64_t lastUse = 0;
    };
    static constexpr size_t kSlots = 4;

    Slot* open(const std::string& rel);

    std::string root_;
    UniqueFd rootFd_;
    bool rootTried_ = false;
    std::array<Slot, kSlots> slots_;
    uint64_t clock_ = 0;
};

class DebFile {
public:
    DebFile() = default;
    // `root` is the package directory that holds every content file.
    DebFile(std::vector<Component> components, std::map<std::string, std::string> xattrs, std::string root);

    const std::vector<Component>& components() const { return components_; }
    // Extended attributes handed in by the creator and served by the package filesystem.
    std::map<std::string, std::string> Xattrs;

    const std::string& root() const { return root_; }

    int64_t Size() const;
    // At most `count` bytes from `offset`: fewer at the end of the archive, none past it.
    // Content files are read through `files` (made for root()), or opened for this read alone.
    size_t ReadInto(char* dst, uint64_t offset, size_t count, ContentFiles* files = nullptr) const;
    std::string Read(uint64_t offset, size_t count) const;
    // The same bytes as ReadInto, written into the non-blocking pipe `pipeFd`: larger pieces of
    // content are spliced from their files without a copy, everything else is written. False
    // when the pipe took less than all of them (the caller empties it).
    bool SpliceInto(int pipeFd, uint64_t offset, size_t count, ContentFiles& files) const;

private:
    std::string root_;
    std::vector<Component> components_;
    std::vector<uint64_t> starts_;  // archive offset of each component
    uint64_t size_ = 0;
};

// Builds the archive of a package directory; fails when it has no DEBIAN directory or cannot
// be walked.
Result<DebFile> NewDebFile(const std::string& dir, std::map<std::string, std::string> xattrs);

// One ar member: its header and the tar stream of the tree, without the excluded relative paths.
Result<std::vector<Component>> ExportTarInfo(const std::string& memberName, const std::string& root,
                                             const std::vector<std::string>& excludes);

// One walked entry.
struct CollectMetadata {
    std::string path;
    std::string relativePath;  // "." for the walked root
    std::string linkName;      // the target of a symbolic link
    struct stat info {};       // not following links
};
Result<std::vector<CollectMetadata>> collectFileMetadata(const std::string& root,
                                                         const std::vector<std::string>& excludes);
struct TarComponents {
    std::vector<Component> components;
    uint64_t length = 0;
};
Result<TarComponents> appendFileTreeToComponents(const std::vector<CollectMetadata>& entries);

std::string createArHeader(const std::string& name, uint64_t size);

// The header blocks of one entry in GNU tar format (a long-name and a long-link record first
// when the name or the target exceeds 100 bytes).
std::string gnuTarHeader(const CollectMetadata& entry);

}  // namespace vt::debtree
