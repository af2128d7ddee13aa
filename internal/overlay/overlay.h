// The layer merger: folds an overlayfs upper directory (layer C) into the plain tree beneath it
// (layer B), optionally over a read-only lowest layer A, so that overlay(A, B) afterwards shows
// what overlay(A, B, C) showed before. Whiteouts, opaque directories, devices, pipes, sockets,
// owners, modes and extended attributes are carried over; C stays in place (move mode empties
// it of what was moved). A dry run sizes a merge before it writes anything.
//
//   auto merger = TRY(overlay::Merger::NewMerger("", checkout, upperDir, overlay::MergeMode::HardLink));
//   TRY(merger.CheckFreeSpace("/persistent/ostree/data/"));   // DiskFullError below the reserve
//   TRY(merger.Merge());
//
// The merger works on directory descriptors: it never changes the working directory and never
// follows a symbolic link inside B, so nothing it writes can land outside B.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/base.h"

namespace vt::overlay {

enum class MergeMode : uint32_t {
    None = 0,
    HardLink = 1,
    Copy = 2,
    Move = 3,
};

// "None", "HardLink", "Copy", "Move" or "UnknownMergeMode(%d)".
std::string toString(MergeMode mode);
inline FmtValue toFmt(MergeMode mode) { return vt::toFmt(toString(mode)); }

struct MergeOptions {
    MergeMode Mode = MergeMode::None;
};

// The kind of one path in one layer.
enum class FileType : int {
    Unknown = 0,
    NotExist = 1,
    Regular = 2,
    Whiteout = 3,
    CharDevice = 4,
    BlockDevice = 5,
    NamedPipe = 6,
    Symlink = 7,
    Socket = 8,
    Dir = 9,
    OpaqueDir = 10,
};

// "NotExist", "Regular", ... ; "Unknown" for anything outside 1..10.
std::string toString(FileType type);
inline FmtValue toFmt(FileType type) { return vt::toFmt(toString(type)); }

// What must stay free on the target filesystem after a merge has written its bytes.
inline constexpr uint64_t kMinFreeSpace = 10485760;

// The byte counts of a dry run.
struct SummaryResult {
    uint64_t writtenSize = 0;
    uint64_t deletedSize = 0;
};

// Gives the number of bytes an operation will write, its counts rounded up to the block size.
using SizeEstimator = std::function<Result<uint64_t>(uint64_t blockSize)>;

class Merger {
public:
    // An empty layerA means no lowest layer. Relative paths are made absolute.
    static Result<Merger> NewMerger(std::string_view layerA, std::string_view layerB,
                                    std::string_view layerC, MergeMode mode);

    // Applies C onto B. Entries that fail are logged and counted, the walk goes on, and the
    // merge then fails naming how many failed; B keeps what was already changed.
    Result<void> Merge();

    // Walks the layers as Merge would, changing nothing, and adds up bytes written and removed.
    Result<SummaryResult> SummaryStats(uint64_t blockSize);
    Result<uint64_t> SummaryFilesSize(uint64_t blockSize);
    // Fails with DiskFullError when the merge would leave less than kMinFreeSpace on the
    // filesystem of path.
    Result<void> CheckFreeSpace(const std::string& path);

    const std::string& layerA() const { return layerA_; }
    const std::string& layerB() const { return layerB_; }
    const std::string& layerC() const { return layerC_; }
    const MergeOptions& options() const { return options_; }
    bool summarySize() const { return summarySize_; }
    uint64_t blockSize() const { return blockSize_; }

private:
    friend class MergeRun;

    std::string layerA_;
    std::string layerB_;
    std::string layerC_;
    MergeOptions options_;
    bool summarySize_ = false;
    uint64_t writtenSize_ = 0;
    uint64_t deletedSize_ = 0;
    uint64_t blockSize_ = 0;
};

// The free-space rule behind CheckFreeSpace, with the estimate passed in.
Result<void> checkFreeSpace(const std::string& path, const SizeEstimator& estimator);

}  // namespace vt::overlay
