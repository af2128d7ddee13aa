// Garbage collection of deployments: removes what the status list, its expired entry and the
// booted deployment no longer reference (kernel directories and their boot refs, data and
// extension deployments, overlay subdirectories, shared layers, leftovers, system deployments)
// and prunes both repositories. A dry run decides the same and only logs.
//
//   if (auto r = gcDeployCascade(DryRun::No); !r) logger().warningf("Failed to clean unused deploy: %v", r.error());
//   TRY(dryRunGC());   // the debug report "gc"
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/deploycfg/deploycfg.h"
#include "internal/execenv/execenv.h"
#include "pkg/base/error.h"

namespace vt::admin {

using execenv::DryRun;

// owner -> subdirectory -> referring data deploy IDs.
class subDirRefs {
public:
    using Table = std::map<std::string, std::map<std::string, std::set<std::string>>>;
    void add(const std::string& owner, const std::string& subDir, const std::string& referrer) {
        table_[owner][subDir].insert(referrer);
    }
    void merge(const subDirRefs& other) {
        for (const auto& [owner, subs] : other.table_)
            for (const auto& [sub, refs] : subs) table_[owner][sub].insert(refs.begin(), refs.end());
    }
    const Table& table() const { return table_; }
    // The referrers of owner/subDir; empty when none.
    const std::set<std::string>& refs(const std::string& owner, const std::string& subDir) const;
    // Whether owner has any subdirectory entry.
    bool hasOwner(const std::string& owner) const;
    bool operator==(const subDirRefs&) const = default;

private:
    Table table_;
};
using deploySubDirRefs = subDirRefs;  // owner: a data deploy ID
using layerSubDirRefs = subDirRefs;   // owner: a layer ID

struct overlayDirRefs {
    deploySubDirRefs deploys;
    layerSubDirRefs layers;
};

// data deploy ID -> position in the list; -2 expired, -1 booted but not listed.
using deployIndexTable = std::map<std::string, int64_t>;

Result<void> gcDeployCascade(DryRun dryRun);
// The debug report "gc": the stale clean-up, the legacy temporary upper directories and the
// cascade, all as dry runs.
Result<void> dryRunGC();

Result<overlayDirRefs> collectOverlayDirRefs();
overlayDirRefs collectDeploySubDirRefs(const std::string& dataDir, const std::vector<std::string>& ids,
                                       const std::string& bootedID,
                                       const std::optional<deploycfg::Config>& bootedConfig);
overlayDirRefs collectAllRefs(const std::string& deployID, const deploycfg::Config& cfg);

std::string describeDeployRef(const std::string& id, bool isBooted, int64_t index, bool indexKnown);
std::string describeRefSources(const std::set<std::string>& referrers, const deployIndexTable& index,
                               const std::string& bootedID);

}  // namespace vt::admin
