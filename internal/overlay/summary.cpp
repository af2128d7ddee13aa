/*
 * Sizes a merge by running it dry, and refuses one that would leave the target filesystem short of
 * space. The free-space check reads the filesystem's statistics first, because the estimator needs
 * their block size; for a merger the estimator is a dry Merge() whose mode and byte counts live in
 * the Merger's own fields. Two runs on one Merger must therefore not overlap.
 */
#include "internal/errtypes/errtypes.h"
#include "internal/overlay/fsat.h"
#include "internal/overlay/overlay.h"
#include "pkg/file/file.h"
#include "pkg/log/log.h"

namespace vt::overlay {

using detail::logger;

namespace {

FmtValue toFmt(const file::StatFsResult& s) {
    return FmtRecordBuilder("StatFsResult")
        .add("Blocks", s.Blocks)
        .add("BlockSize", s.BlockSize)
        .add("BlocksFree", s.BlocksFree)
        .add("BlocksUsed", s.BlocksUsed);
}
}  // namespace

Result<SummaryResult> Merger::SummaryStats(uint64_t blockSize) {
    summarySize_ = true;
    blockSize_ = blockSize;
    writtenSize_ = 0;
    deletedSize_ = 0;
    // Runs on the error return too, so a later Merge() writes for real. blockSize_ is left as set.
    ScopeGuard reset([this] {
        summarySize_ = false;
        writtenSize_ = 0;
        deletedSize_ = 0;
    });
    TRY_WRAP(Merge(), "failed to merge: %w");
    return SummaryResult{writtenSize_, deletedSize_};
}

Result<uint64_t> Merger::SummaryFilesSize(uint64_t blockSize) {
    auto r = TRY(SummaryStats(blockSize));
    // Bytes the merge would remove are not credited against those it needs.
    return r.writtenSize;
}

Result<void> Merger::CheckFreeSpace(const std::string& path) {
    return checkFreeSpace(path, [this](uint64_t blockSize) { return SummaryFilesSize(blockSize); });
}

Result<void> checkFreeSpace(const std::string& path, const SizeEstimator& estimator) {
    if (!estimator) return errorf("parameter estimator cannot be nil");
    auto st = TRY_WRAP(file::statFs(path), "failed to get filesystem statistics for %s: %w", path);
    logger.debugf("Filesystem statistics for %s: %+v", path, toFmt(st));
    auto need = TRY_WRAP(estimator(st.BlockSize), "failed to estimate operation size: %w");
    logger.debugf("Estimated operation size for %s: %d bytes", path, need);
    uint64_t free = st.BlocksFree * st.BlockSize;
    logger.debugf("Available free space for %s: %d bytes", path, free);
    // The first test keeps the subtraction from wrapping. With 16777216 bytes free, a need of
    // 6291456 leaves exactly the reserve and passes; 6291457 fails.
    if (need > free || free - need < kMinFreeSpace) {
        logger.warningf("Insufficient disk space: need %d bytes, have %d bytes (with %d bytes minimum remaining)",
                        need, free, kMinFreeSpace);
        return Unexpected(errtypes::newDiskFullError(path));
    }
    logger.debugf("Sufficient disk space available: need %d bytes, have %d bytes", need, free - kMinFreeSpace);
    return {};
}

}  // namespace vt::overlay
