// The snapshot export file: the system, data, incremental and extra trees packed into one tar
// archive, compressed as one Zstandard stream and, with a password, wrapped in an envelope of
// AES-256-CTR authenticated by HMAC-SHA256 under keys derived with Argon2id.
//
//   TRY(createZstdFileFromDirs(out, {{"sys", sysDir}, {"data", dataDir}, ...}, {}, hardwareId));
//   ExtractedSnapshot x = TRY(extractZstdFile(path, hardwareId));
//   commit(x.dirs.at("sys")); ...          // the trees are verified before this point
//   TRY(x.cleanup());                      // also run by the destructor
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/fd.h"
#include "pkg/file/file.h"

namespace vt::snapshot {

// The tree keys the snapshot manager writes and reads.
inline constexpr std::string_view kSysTreeKey = "sys";
inline constexpr std::string_view kDataTreeKey = "data";
inline constexpr std::string_view kIncrementTreeKey = "increment";
inline constexpr std::string_view kExtraTreeKey = "extra";
// The directory the "extra" tree always holds, so that a restore finds the tree even when no
// configured extra file existed at export time.
inline constexpr std::string_view kExtraVarDir = "var";

// Sizes of the envelope.
inline constexpr size_t kSaltSize = 32;
inline constexpr size_t kIvSize = 16;
inline constexpr size_t kTagSize = 32;
inline constexpr size_t kEnvelopeOverhead = kSaltSize + kIvSize + kTagSize;  // 80

// Tree key to directory, and entry name to single file.
using TreeTable = std::map<std::string, std::string>;

// Where progress goes: a percentage and its description. An empty function means the progress
// lines of the status descriptor (EmitProgress).
using ProgressFn = std::function<void(int64_t progress, std::string_view description)>;

// Where an export goes, chosen before any work starts. A new path or an existing regular file
// is replaced whole: the export is written under a temporary name beside it (mode 0600, never
// through a link) and renamed into place only when complete, so that a failure leaves nothing
// at either name. A character device or a FIFO, named itself or through symbolic links (such
// as /dev/stdout), is opened here and written in place as a stream; neither it nor its mode
// changes, and a failure leaves the stream as far as it was written. Anything else (a
// directory, a link to anything else, a socket, a block device) is refused here.
class ExportOutput {
public:
    enum class Kind { Replace, Stream };
    static Result<ExportOutput> open(const std::string& path);

    Kind kind() const { return kind_; }
    const std::string& path() const { return path_; }
    // The open stream; -1 for a file that is replaced.
    int streamFd() const { return fd_.get(); }
    // Hands the stream over to its writer.
    int streamFdRelease() { return fd_.release(); }

private:
    ExportOutput(std::string path, Kind kind, UniqueFd fd) : path_(std::move(path)), kind_(kind), fd_(std::move(fd)) {}
    std::string path_;
    Kind kind_ = Kind::Replace;
    UniqueFd fd_;
};

// Whether `path` (links followed) is a character device or a FIFO that is the file open at
// `fd`, as /dev/stdout is standard output: the export is then all that descriptor may carry.
bool namesStreamOf(const std::string& path, int fd);

// Writes the export to `output`: every tree of `dirs` (entries "<key>/<relative path>"), every
// single file of `files` under its entry name, encrypted when `password` is not empty. Progress
// runs from 40 (exclusive) to 99, in bytes of file content. The "extra" tree, when given,
// always yields at least the directory entry "extra/var". A stream is closed at the end.
Result<void> createZstdFileFromDirs(ExportOutput& output, const TreeTable& dirs, const TreeTable& files,
                                    const std::string& password, const ProgressFn& progress = {});
// The same to the path, chosen as ExportOutput::open does.
Result<void> createZstdFileFromDirs(const std::string& outputPath, const TreeTable& dirs, const TreeTable& files,
                                    const std::string& password, const ProgressFn& progress = {});

// The trees of an extracted export file, in two temporary directories (one below the system
// snapshot directory, one below the data snapshot directory). `dirs` holds "sys", "data" and
// "increment" always and "extra" when the file held that tree. The directories are removed by
// cleanup() or, at the latest, by the destructor.
class ExtractedSnapshot {
public:
    ExtractedSnapshot() = default;
    // Takes over both temporary directories.
    ExtractedSnapshot(file::TempDir sysTemp, file::TempDir dataTemp, TreeTable dirs)
        : dirs(std::move(dirs)), sysTemp_(std::move(sysTemp)), dataTemp_(std::move(dataTemp)) {}
    ExtractedSnapshot(const ExtractedSnapshot&) = delete;
    ExtractedSnapshot& operator=(const ExtractedSnapshot&) = delete;
    ExtractedSnapshot(ExtractedSnapshot&& o) noexcept;
    ExtractedSnapshot& operator=(ExtractedSnapshot&& o) noexcept;
    ~ExtractedSnapshot();

    // Removes both temporary directories, each through the descriptor of the directory it was
    // made in; a second call does nothing.
    Result<void> cleanup();
    const std::string& sysTempDir() const { return sysTemp_.path(); }
    const std::string& dataTempDir() const { return dataTemp_.path(); }

    TreeTable dirs;

private:
    file::TempDir sysTemp_;
    file::TempDir dataTemp_;
};

// Reads the export file `path`, decrypting and authenticating it when `password` is not empty,
// and extracts its trees into temporary directories "snapshot-extract-*" below
// "/sysroot/ostree/snapshot" ("sys") and "/persistent/ostree/snapshot" (the others). The tag
// over the whole ciphertext, the complete Zstandard stream and the tar end marker are checked
// before this returns: on any failure both temporary directories are already removed.
// Progress runs from 11 (exclusive) to 39, in bytes of the file. Lack of space shows as the
// errno ENOSPC in the error's chain.
Result<ExtractedSnapshot> extractZstdFile(const std::string& path, const std::string& password,
                                          const ProgressFn& progress = {});
// The same below other base directories (the system one and the data one), for tests and tools.
Result<ExtractedSnapshot> extractZstdFileIn(const std::string& path, const std::string& password,
                                            const std::string& sysBase, const std::string& dataBase,
                                            const ProgressFn& progress = {});

// The pieces below are exposed for their tests.

// Argon2id (t=1, m=64 MiB, p=4) of the password and the salt: 64 bytes, the AES-256 key then
// the HMAC-SHA256 key.
struct DerivedKeys {
    std::array<unsigned char, 32> aesKey{};
    std::array<unsigned char, 32> macKey{};
};
Result<DerivedKeys> deriveKeys(std::string_view password, std::string_view salt);

// The tree of a cleaned entry name: the longest key that equals the name or prefixes it with
// "/"; error "no target mapping for %q".
struct TarPath {
    std::string key;
    std::string rel;
};
Result<TarPath> resolveTarPath(const std::string& cleanedName, const TreeTable& targets);

// Fails when `destination`, with every symbolic link below `root` resolved (dangling ones
// standing for their target), lies outside `root`.
Result<void> checkNoEscapingSymlink(const std::string& root, const std::string& destination);
// `path` equals `dir` after cleaning or lies below it.
bool isWithinDir(const std::string& dir, const std::string& path);

// The sum of the sizes of the regular files below `dir`, links not followed.
Result<uint64_t> dirSize(const std::string& dir);
Result<uint64_t> calculateTotalSize(const TreeTable& dirs, const TreeTable& files);

// Byte-based progress between two percentages; values only rise and the start value is never
// emitted. With a total of 0 or less nothing is emitted.
class ProgressTracker {
public:
    ProgressTracker(int64_t totalBytes, int startProgress, int endProgress, std::string description,
                    ProgressFn emit);
    void addAndReport(uint64_t n);
    void reportFinal();

private:
    int64_t totalBytes_;
    uint64_t writtenBytes_ = 0;
    int startProgress_;
    int endProgress_;
    int lastReported_;
    std::string description_;
    ProgressFn emit_;
};

}  // namespace vt::snapshot
