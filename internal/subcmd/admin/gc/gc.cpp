/*
 * Answers the calls declared by the gc headers without reading or changing the system. Functions
 * that return a Result give an error carrying their own name, so callers take their ordinary
 * failure path. The others have no way to report an error: they return an empty or fixed value, or
 * do nothing. No state is kept between calls, so their order does not matter.
 */
#include "internal/subcmd/admin/gc/gc.h"

// Placeholder bodies until the collection and the reports land.
namespace vt::admin {

namespace {
// The returned error converts to a Result of whatever value type, so one helper serves all the
// signatures. For "dryRunGC" the text is "dryRunGC is not built yet".
Unexpected notBuilt(const char* what) { return errorf("%s is not built yet", what); }
// Lives as long as the program, because refs() hands out a reference to it; a set local to that
// function would be gone when the caller reads it.
const std::set<std::string> kNoRefs;
}  // namespace

// The signature has no room for an error, so the text is simply empty.
std::string deployDetail::String() const { return ""; }
Result<overlayMountInfo> parseOverlayMountOptions(const std::string&, const std::string&) {
    return notBuilt("parseOverlayMountOptions");
}
Result<overlayMountInfo> resolveOverlayLayerIDs(const std::string&, const std::string&,
                                                const std::vector<std::string>&) {
    return notBuilt("resolveOverlayLayerIDs");
}
Result<deployDetail> getBootedDeployDetail(RefsOnly) { return notBuilt("getBootedDeployDetail"); }
Result<deployDetail> getDeployDetail(const std::string&, const std::string&) { return notBuilt("getDeployDetail"); }
void fillOptResolveDetail(deployDetail&, const deploycfg::Config&) {}
Result<void> showBootedDeployDetail() { return notBuilt("showBootedDeployDetail"); }
Result<void> showDeployDetail(const std::string&) { return notBuilt("showDeployDetail"); }
Result<void> showExpiredDeployDetail() { return notBuilt("showExpiredDeployDetail"); }
Result<void> showAllDeployDetails() { return notBuilt("showAllDeployDetails"); }
Result<deployConfig> getBootedDeployConfig() { return notBuilt("getBootedDeployConfig"); }
// An empty optional is the declared answer for a configuration that cannot be loaded, so callers
// have to allow for it anyway.
std::optional<deploycfg::Config> loadBootedRealConfig(const std::string&) { return std::nullopt; }

Result<void> showModifiedDirsInfo() { return notBuilt("showModifiedDirsInfo"); }
void showDeployModifiedDirs(const deployDetail&, const std::string&, LiveRefs) {}
Result<ModifiedDirTables> getOptAwareModifiedDirs(const std::string&, const deploycfg::Config&) {
    return notBuilt("getOptAwareModifiedDirs");
}
ModifiedDirTables getDeployModifiedDirs(const std::string&, const std::string&, const std::string&) { return {}; }
void printModifiedDirMap(const ModifyDirTable&) {}
void printOverlayDirLine(const std::string&, size_t) {}
// The same "0" that the DirSize test expects for an empty or absent path.
std::string getDirSize(const std::string&) { return "0"; }
Result<void> showModifiedDirsByGroup(const std::vector<interfaces::DeployInfo>&, const std::string&) {
    return notBuilt("showModifiedDirsByGroup");
}

const std::set<std::string>& subDirRefs::refs(const std::string&, const std::string&) const { return kNoRefs; }
bool subDirRefs::hasOwner(const std::string&) const { return false; }
// The error comes back before anything is removed; gc_bench checks this result and ends its run on
// it.
Result<void> gcDeployCascade(DryRun) { return notBuilt("gcDeployCascade"); }
Result<void> dryRunGC() { return notBuilt("dryRunGC"); }
Result<overlayDirRefs> collectOverlayDirRefs() { return notBuilt("collectOverlayDirRefs"); }
overlayDirRefs collectDeploySubDirRefs(const std::string&, const std::vector<std::string>&, const std::string&,
                                       const std::optional<deploycfg::Config>&) {
    return {};
}
overlayDirRefs collectAllRefs(const std::string&, const deploycfg::Config&) { return {}; }
// Gives the bare ID, so a message built from it still names the deployment.
std::string describeDeployRef(const std::string& id, bool, int64_t, bool) { return id; }
std::string describeRefSources(const std::set<std::string>&, const deployIndexTable&, const std::string&) {
    return "";
}

// The cleaners leave the disk as it is, whichever DryRun value they get.
void cleanOverlayGarbageDirs(DryRun) {}
void forEachOverlaySubEntry(const std::string&, const std::function<void(const std::string&, const std::string&)>&) {}
void cleanTrashDirs(const std::string&, DryRun) {}
void cleanParentLevelBakDirs(const std::string&, DryRun) {}
void cleanSubDirBakDirs(const std::string&, DryRun) {}
void removeChildlessOverlaySubDirs(const std::string&, DryRun) {}
void cleanLegacyTempUpperDirs(const std::string&, DryRun) {}

// No ref is touched, and the empty lists and the false below say so to the caller.
std::vector<std::string> cleanStaleBootedRefs() { return {}; }
bool cleanStaleBootedRefsInRepo(const std::string&, const std::string&) { return false; }
std::vector<std::string> cleanStaleMergeCacheRefs() { return {}; }
std::vector<std::string> deleteMergeCacheRefs() { return {}; }
void removeMergeCacheFile() {}
std::vector<std::string> cleanStaleRefs() { return {}; }
void pruneRefsOnly(const std::vector<std::string>&) {}
void cleanStaleRefsAndPrune() {}

}  // namespace vt::admin
