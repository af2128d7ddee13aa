// How much a deployment's modification layer has changed against the trees it lies over: the
// bytes it adds or replaces ("written") and the bytes of the layers beneath that it hides
// ("deleted"), measured as a dry run of the layer merger; and, as a fallback, its plain disk usage.
// Nothing is changed: the directories are only read, over a temporary read-only overlay.
//
//   LayerStats s = TRY(calcLowerModLayerStats(dirs, dataID, sysID));   // s.written, s.deleted
//   int64_t used = TRY(calcModLayerSize(dirs));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/deploycfg/deploycfg.h"
#include "pkg/base/error.h"

namespace vt::admin {

// Used when the filesystem of the overlay data directory gives no block size.
inline constexpr uint64_t kDefaultLayerBlockSize = 4096;
// The temporary mount points of the base overlays, inside the data directory.
inline constexpr std::string_view kBaseMountPattern = "tmp-base-mnt-*";

struct LayerStats {
    uint64_t written = 0;
    uint64_t deleted = 0;
    uint64_t blockSize = 0;
};

struct DirLayerStats {
    uint64_t written = 0;
    uint64_t deleted = 0;
};

// The block-rounded disk usage of the map's directories; missing ones count nothing.
Result<int64_t> calcModLayerSize(const deploycfg::ModifyDirMap& dirs);

// The written and deleted totals of the map's directories ("etc", "opt", "usr" only) against
// the data checkout of dataDeployID and the system deployment sysDeployID.
Result<LayerStats> calcLowerModLayerStats(const deploycfg::ModifyDirMap& dirs, const std::string& dataDeployID,
                                          const std::string& sysDeployID);

// One modification directory over its base layers (upper first).
Result<DirLayerStats> calcDirLayerStats(const std::string& modDir, const std::vector<std::string>& baseLayers,
                                        uint64_t blockSize);

}  // namespace vt::admin
