/*
 * Measures modification directories in two ways: by what merging them onto their base trees would
 * write and delete, and by plain disk usage. Both entry points first ask the filesystem of the
 * overlay data directory for its block size and fall back to 4096. For the merge figures, each map
 * entry is checked, the base trees that exist for it are collected, and the pair goes to a dry run
 * of the merger, over a temporary overlay when there are two bases. Missing directories are
 * skipped, while a refused name, a link or a failed measurement ends the whole calculation without
 * partial totals.
 */
#include "internal/subcmd/admin/layers/layer_stats.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/overlay/overlay.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/path.h"
#include "pkg/file/file.h"
#include "pkg/mount/mount.h"
#include "pkg/utils/utils.h"

namespace vt::admin {

namespace {

// A block size of zero is turned into an error, so both callers take their default instead of
// passing zero on to the size calculations.
Result<uint64_t> layerBlockSize() {
    file::StatFsResult st = TRY(file::statFs(std::string(kOverlayDataDir)));
    if (st.BlockSize == 0) return errorf("statfs %s: block size 0", kOverlayDataDir);
    return st.BlockSize;
}

// An entry that the lstat shows absent is skipped; a link is refused.
enum class Kind { Missing, Link, Present };

// Only ENOENT becomes Missing; other failures, such as a denied permission, go back to the caller,
// who decides whether they matter. Present means just "not a link": a regular file is reported
// that way too.
Result<Kind> examineNoFollow(const std::string& p) {
    auto st = file::lstatPath(p);
    if (!st) {
        if (isErrno(st.error(), ENOENT)) return Kind::Missing;
        return std::unexpected(st.error());
    }
    return S_ISLNK(st->st_mode) ? Kind::Link : Kind::Present;
}

// What merging the modification directory onto the base tree would write and delete.
Result<DirLayerStats> summarize(const std::string& base, const std::string& modDir, uint64_t blockSize) {
    overlay::Merger merger =
        TRY_WRAP(overlay::Merger::NewMerger("", base, modDir, overlay::MergeMode::Copy), "failed to create merger: %w");
    overlay::SummaryResult sum = TRY_WRAP(merger.SummaryStats(blockSize), "failed to summarize stats: %w");
    return DirLayerStats{sum.writtenSize, sum.deletedSize};
}

}  // namespace

// Unlike calcLowerModLayerStats, this takes any key in the map and makes no check for links or
// base layers.
Result<int64_t> calcModLayerSize(const deploycfg::ModifyDirMap& dirs) {
    uint64_t blockSize = kDefaultLayerBlockSize;
    if (auto bs = layerBlockSize(); !bs) {
        logger().warningf("Failed to get filesystem statistics for %s: %v, using default block size 4096", kOverlayDataDir,
                          bs.error());
    } else {
        blockSize = *bs;
        logger().debugf("Filesystem block size for %s: %d bytes", kOverlayDataDir, blockSize);
    }

    int64_t total = 0;
    for (const auto& [name, dir] : dirs) {
        if (dir.empty()) continue;
        // The stat comes first so that an absent directory can be told apart from a measurement
        // that failed: the former is skipped, the latter ends the sum.
        auto st = file::statPath(dir);
        if (!st) {
            if (isErrno(st.error(), ENOENT)) {
                logger().debugf("Modification directory %s does not exist, skip", dir);
                continue;
            }
            return errorf("failed to stat directory %s: %w", dir, st.error());
        }
        uint64_t size =
            TRY_WRAP(file::calculateDiskUsage(dir, blockSize), "failed to calculate size of %s (%s): %w", name, dir);
        logger().debugf("Directory %s (%s) size: %d bytes", name, dir, size);
        total += static_cast<int64_t>(size);
    }
    return total;
}

Result<LayerStats> calcLowerModLayerStats(const deploycfg::ModifyDirMap& dirs, const std::string& dataDeployID,
                                          const std::string& sysDeployID) {
    LayerStats out;
    out.blockSize = kDefaultLayerBlockSize;
    if (auto bs = layerBlockSize(); !bs) {
        logger().warningf("Failed to get filesystem block size: %v, using default 4096", bs.error());
    } else {
        out.blockSize = *bs;
    }

    const auto& allowed = deploycfg::sysOverlayDirs();
    uint64_t written = 0, deleted = 0;
    for (const auto& [name, dir] : dirs) {
        // The key becomes a path component of both base paths below, so it is checked before
        // anything else, even when its directory is empty and would be skipped.
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
            return errorf("invalid directory name in map: %s", name);
        if (dir.empty()) continue;
        Kind kind = TRY_WRAP(examineNoFollow(dir), "failed to lstat directory %s: %w", dir);
        if (kind == Kind::Missing) {
            logger().debugf("Modification directory %s does not exist, skip", dir);
            continue;
        }
        if (kind == Kind::Link) return errorf("security: modification directory %s is a symbolic link", dir);

        std::vector<std::string> bases;
        // The order matters: the data checkout comes first and so lies on top in the overlay. With
        // a 100-byte file in the checkout and a 9000-byte one of the same name in the system
        // deployment, hiding it counts 4096 bytes, not 12288.
        for (const std::string& base : {path::join(kDataDir, dataDeployID, kCheckoutName, name),
                                        path::join(kSystemDeployDir, sysDeployID, name)}) {
            auto k = examineNoFollow(base);
            // A base whose lstat fails for whatever reason is left out just like a missing one,
            // and the figures are then taken against the other base. Only a link ends the
            // calculation.
            if (!k || *k == Kind::Missing) continue;
            if (*k == Kind::Link) return errorf("security: base layer path %s is a symbolic link", base);
            bases.push_back(base);
        }
        // The written bytes are skipped here along with the deleted ones, so a directory without a
        // base adds to neither total.
        if (bases.empty()) {
            logger().debugf("No base layers found for %s, skip del size calculation", name);
            continue;
        }
        DirLayerStats s =
            TRY_WRAP(calcDirLayerStats(dir, bases, out.blockSize), "failed to calculate stats for %s: %w", name);
        logger().debugf("Dir %s: written=%s, deleted=%s", name, utils::HumanReadableSize(s.written),
                        utils::HumanReadableSize(s.deleted));
        written += s.written;
        deleted += s.deleted;
    }
    out.written = written;
    out.deleted = deleted;
    return out;
}

// The list must hold at least one layer; calcLowerModLayerStats skips a directory before the call
// when it found none.
Result<DirLayerStats> calcDirLayerStats(const std::string& modDir, const std::vector<std::string>& baseLayers,
                                        uint64_t blockSize) {
    // A read-only overlay needs two lower directories; a single base layer already is the
    // tree the modification directory lies over.
    if (baseLayers.size() == 1) return summarize(baseLayers.front(), modDir, blockSize);
    const std::string dataDir(kDataDir);
    auto opened = file::openFixedDir(dataDir);
    if (!opened) {
        // A link is refused by name; anything else is what mkdir(2) there would have said.
        const Errno* e = as<Errno>(opened.error());
        // ELOOP and errors without an errno are passed on as they are; other errno values are
        // reworded as a failed mkdirtemp that keeps the same code.
        if (isErrno(opened.error(), ELOOP) || !e) return errorf("failed to create temp mount point: %w", opened.error());
        return errorf("failed to create temp mount point: %w",
                      sysError("mkdirtemp", path::join(dataDir, kBaseMountPattern), e->code));
    }
    // Unmounted, then removed only as an empty directory: what the layers hold is never removed
    // through a mount that a failed unmount left.
    mount::TempMount mnt(TRY_WRAP(file::TempDir::createAt(opened->get(), dataDir, std::string(kBaseMountPattern)),
                                  "failed to create temp mount point: %w"));
    mnt.reportTo(logger(),
                 {.unmountFailed = "Failed to umount %s: %v", .removeFailed = "Failed to remove temp mount point %s: %v"});

    logger().debugf("Mounting base overlay: lowerDirs=%v, baseMnt=%s", baseLayers, mnt.path());
    TRY_WRAP(mnt.mount([&](const std::string& at) { return mount::MountOverlay(baseLayers, "", "", at); }),
             "failed to mount base overlay: %w");
    // The summary has to be complete before mnt goes out of scope, since the merged tree is gone
    // after that. The result holds only numbers, so nothing refers to the mount later.
    return summarize(mnt.path(), modDir, blockSize);
}

}  // namespace vt::admin
