/*
 * Rewrites the /opt references of data deployments when the mainline changes, builds the /opt part
 * of a snapshot and selects the next GRUB entry. The two mainline functions follow one pattern:
 * load the new mainline's configuration, walk the status list plus the expired ID, and change the
 * configuration files of other opt-sharing deployments. One copies the mainline's references into
 * them, the other moves them to a fresh copy of a layer. All state is in files on disk. The
 * variants ending in In take their roots as arguments, and the plain ones pass the installed
 * paths.
 */
#include "internal/subcmd/admin/deploy/shared_opt.h"

#include <vector>

#include "internal/overlay/overlay.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/path.h"
#include "pkg/deployid/deployid.h"
#include "pkg/executil/executil.h"
#include "pkg/file/copy.h"
#include "pkg/file/file.h"

namespace vt::admin {

// Compares the references stored in each configuration with the mainline's and rewrites both when
// either differs. Files written before a later deployment fails keep their new content.
Result<void> updateSharedOptRefsForNewMainlineIn(const std::string& dataRoot, const std::string& listPath,
                                                 const std::string& newID) {
    auto configOf = [&](const std::string& id) { return path::join(dataRoot, id, kConfigName); };
    // Checked before configOf makes a path of the ID, so a malformed ID is never joined to the
    // data root.
    if (!deployid::isValidDeployID(newID)) return errorf("failed to load new mainline config %s: %w", newID, newError("invalid data deploy ID: %s", newID));
    deploycfg::Config mainline =
        TRY_WRAP(deploycfg::Load(configOf(newID)), "failed to load new mainline config %s: %w", newID);
    // Both references are tied to newID before they go into another deployment's file, where a
    // default would otherwise be read relative to that deployment.
    std::string optUpper = deploycfg::qualifyDefaultRef(mainline.OptUpperRef(), newID);
    std::string optLower = deploycfg::qualifyDefaultRef(mainline.OptLowerRef(), newID);
    deployid::StatusList list = TRY_WRAP(deployid::ReadStatusList(listPath), "failed to read status list: %w");
    std::vector<std::string> ids = list.deployIDs;
    // The expired ID may be empty; the loop skips it then. An ID that appears twice does no harm,
    // because the second visit finds the references already equal.
    ids.push_back(list.expiredID);

    int updated = 0;
    for (const auto& id : ids) {
        if (id.empty() || id == newID) continue;
        if (!deployid::isValidDeployID(id)) {
            logger().warningf("updateSharedOptRefs: failed to load config for %s: %v", id, newError("invalid data deploy ID: %s", id));
            continue;
        }
        auto cfg = deploycfg::Load(configOf(id));
        if (!cfg) {
            logger().warningf("updateSharedOptRefs: failed to load config for %s: %v", id, cfg.error());
            continue;
        }
        if (!cfg->OptSharedAcrossDeploys) continue;
        // A deployment that already follows the mainline is not written, so running this again
        // leaves its file untouched.
        if (cfg->OptUpper == optUpper && cfg->OptLower == optLower) continue;
        cfg->OptUpper = optUpper;
        cfg->OptLower = optLower;
        if (auto r = deploycfg::Write(configOf(id), *cfg); !r) {
            logger().warningf("updateSharedOptRefs: failed to write config for %s: %v", id, r.error());
            continue;
        }
        logger().infof("updateSharedOptRefs: updated deploy %s to follow new mainline %s", id, newID);
        ++updated;
    }
    if (updated == 0) logger().debugf("updateSharedOptRefs: no deploys needed update");
    return ok();
}

Result<void> updateSharedOptRefsForNewMainline(const std::string& newID) {
    return updateSharedOptRefsForNewMainlineIn(std::string(kDataDir), std::string(kStatusListFile), newID);
}

// Works in three phases: find the deployments whose upper layer is the mainline's lower one, copy
// that layer once, then rewrite their configurations. Problems during the search are warnings and
// skip one deployment. Whether the mainline shares /opt is not tested here; the caller has to
// decide that before calling.
Result<void> decoupleOptUpperForNonSharedMainlineIn(const std::string& dataRoot, const std::string& overlayRoot,
                                                    const std::string& listPath, const std::string& newID) {
    auto configOf = [&](const std::string& id) { return path::join(dataRoot, id, kConfigName); };
    if (!deployid::isValidDeployID(newID))
        return errorf("failed to load new mainline config %s: %w", newID, newError("invalid data deploy ID: %s", newID));
    deploycfg::Config mainline =
        TRY_WRAP(deploycfg::Load(configOf(newID)), "failed to load new mainline config %s: %w", newID);
    // References resolve below the same roots the configurations are read from, so another data
    // root never mixes with the installed paths.
    const deploycfg::ResolveOptions roots{.OverlayDataDir = overlayRoot, .OstreeDataDir = dataRoot};
    deploycfg::OptRefsResolution mainRefs = TRY_WRAP(deploycfg::ResolveOptRefs(newID, roots, mainline),
                                                     "failed to resolve new mainline opt refs: %w");
    // Both sides are cleaned before they are compared, so "/a/opt/" and "/a/opt" count as the same
    // directory.
    const std::string mainLower = path::clean(mainRefs.Lower.Dir);
    deployid::StatusList list = TRY_WRAP(deployid::ReadStatusList(listPath), "failed to read status list: %w");
    std::vector<std::string> ids = list.deployIDs;
    ids.push_back(list.expiredID);

    std::vector<std::string> conflicts;
    std::string source;
    for (const auto& id : ids) {
        if (id.empty() || id == newID) continue;
        if (!deployid::isValidDeployID(id)) {
            logger().warningf("decoupleOptUpper: failed to load config for %s: %v", id, newError("invalid data deploy ID: %s", id));
            continue;
        }
        auto cfg = deploycfg::Load(configOf(id));
        if (!cfg) {
            logger().warningf("decoupleOptUpper: failed to load config for %s: %v", id, cfg.error());
            continue;
        }
        if (!cfg->OptSharedAcrossDeploys) continue;
        auto refs = deploycfg::ResolveOptRefs(id, roots, *cfg);
        if (!refs) {
            logger().warningf("decoupleOptUpper: failed to resolve opt refs for %s: %v", id, refs.error());
            continue;
        }
        // A lower layer of "none" resolves to no directory and conflicts with nothing.
        if (refs->Upper.Dir.empty() || mainLower.empty() || path::clean(refs->Upper.Dir) != mainLower) continue;
        logger().debugf("decoupleOptUpper: conflict detected - deploy %s", id);
        // Every conflicting directory equals the mainline's lower one once cleaned, so the first
        // can stand as the source for all of them.
        if (conflicts.empty()) source = refs->Upper.Dir;
        conflicts.push_back(id);
    }
    // Leaves before a layer ID or directory is made, so a run without conflicts changes nothing on
    // disk.
    if (conflicts.empty()) {
        logger().debugf("decoupleOptUpper: no conflict detected");
        return ok();
    }

    // One ID serves all conflicts. If deployments A and B both write to layer X and the mainline
    // reads X, both move to the same new layer and go on sharing it, while the mainline keeps X.
    std::string layerID = TRY_WRAP(deploycfg::generateNewLayerID(overlayRoot),
                                   "decoupleOptUpper: failed to generate new layer ID: %w");
    std::string layerDir = path::join(overlayRoot, "layer-" + layerID);
    std::string dest = path::join(layerDir, "opt");
    // Made, and later removed, without following a link on the way to it.
    if (auto r = file::ensureFixedDir(layerDir, 0755); !r)
        return errorf("decoupleOptUpper: failed to create new opt upper parent dir: %w", r.error());
    logger().debugf("decoupleOptUpper: copying %s to layer %s", source, layerID);
    // Trailing slashes are stripped so that exactly one can be added for rsync: "/x/opt//" becomes
    // "/x/opt/". With the slash rsync copies the directory's contents; without it the result would
    // be nested as opt/opt.
    std::string from = source;
    while (from.size() > 1 && from.ends_with('/')) from.pop_back();
    std::string to = dest;
    while (to.size() > 1 && to.ends_with('/')) to.pop_back();
    // An overlay upper layer holds whiteouts as character devices and opaque marks as extended
    // attributes. -a and -X carry these over, and -A the ACLs; without them, deleted files would
    // show again.
    executil::Cmd cmd{.path = std::string(kRsyncProgram),
                      .args = {"-aAX", "--stats", path::operand(from) + "/", path::operand(to)}};
    // rsync writes by the path: it must still lead to the directory made above.
    TRY_WRAP(file::checkFixedDir(layerDir), "decoupleOptUpper: failed to create new opt upper parent dir: %w");
    executil::Combined out = executil::combinedOutput(cmd);
    if (!out.status) {
        // No configuration names the new layer yet, so it can be removed whole. A failed removal
        // is only logged, and the caller still gets the rsync error.
        if (auto r = file::removeAllFixed(layerDir); !r)
            logger().warningf("decoupleOptUpper: failed to remove partial layer %s: %v", dest, r.error());
        return errorf("decoupleOptUpper: rsync failed: %w, output: %s", out.status.error(), out.output);
    }
    // Configurations change only after a complete copy, so none of them ever points at a partial
    // layer.
    for (const auto& id : conflicts) {
        // Loaded again, because the copy may take long and writing back the version from the
        // search would undo changes made meanwhile. Only the upper reference is replaced.
        deploycfg::Config cfg =
            TRY_WRAP(deploycfg::Load(configOf(id)), "decoupleOptUpper: failed to load config for %s: %w", id);
        cfg.OptUpper = layerID;
        TRY_WRAP(deploycfg::Write(configOf(id), cfg), "decoupleOptUpper: failed to write config for %s: %w", id);
        logger().debugf("decoupleOptUpper: updated deploy %s opt_upper to %s", id, layerID);
    }
    logger().debugf("decoupleOptUpper: decoupled %d deploys", static_cast<int64_t>(conflicts.size()));
    return ok();
}

Result<void> decoupleOptUpperForNonSharedMainline(const std::string& newID) {
    return decoupleOptUpperForNonSharedMainlineIn(std::string(kDataDir), std::string(kOverlayDataDir),
                                                  std::string(kStatusListFile), newID);
}

// Fills layerB with hard links to the lower layer, if there is one, then merges the upper layer
// layerC into it with the base tree's layerA beneath. A failure leaves the partly built directory
// for the caller.
Result<void> prepareOptForSnapshot(const std::string& incrementDir, const std::string& layerA,
                                   const std::string& freeSpacePath, const deploycfg::OptRefsResolution& refs) {
    const std::string& layerC = refs.Upper.Dir;
    if (layerC.empty()) return errorf("opt upper resolved dir is empty");
    std::string layerB = path::join(incrementDir, "opt");
    logger().debugf("prepareOptForSnapshot: layerA=%s layerB=%s layerC=%s lowerRef=%s upperRef=%s", layerA, layerB, layerC,
                    refs.Lower.Ref, refs.Upper.Ref);
    // The hard links and the merge go by the path below the increment directory, which must
    // still be reached without a link.
    TRY_WRAP(file::ensureFixedDir(layerB, 0755), "failed to create opt layerB dir: %w");
    // "none" means layerB starts empty. Any other reference has to resolve to a directory; an
    // empty one is an error, since skipping it would silently lose the lower layer's files.
    if (refs.Lower.Ref != deploycfg::kRefNone) {
        const std::string& lower = refs.Lower.Dir;
        if (lower.empty()) return errorf("opt lower ref is %q but resolved dir is empty", refs.Lower.Ref);
        // The links share their inodes with the lower layer. They take no space for file data, but
        // a write in place below layerB would change that layer too.
        TRY_WRAP(file::hardLinkTree(lower, layerB), "failed to copy opt lower %s to %s with hard links: %w", lower, layerB);
    }
    auto merger = TRY_WRAP(overlay::Merger::NewMerger(layerA, layerB, layerC, overlay::MergeMode::Copy),
                           "failed to create overlay merger for opt: %w");
    // Comes before the merge, so that a lack of space is noticed before file data is copied.
    TRY_WRAP(merger.CheckFreeSpace(freeSpacePath), "failed to check free space for opt: %w");
    TRY_WRAP(merger.Merge(), "failed to merge opt layers (%s, %s, %s): %w", layerA, layerB, layerC);
    return ok();
}

// "0" or an entry ID is passed on, while "" and "-x" are refused before the program is started.
Result<void> setNextBootEntry(const std::string& entry) {
    logger().debugf("Running grub-reboot %s to set next boot entry", entry);
    // An entry is a menu index or an entry ID, never an option.
    if (entry.empty() || entry.starts_with("-")) return errorf("invalid boot entry %q", entry);
    executil::Cmd cmd{.path = std::string(kGrubReboot), .args = {entry}};
    TRY_WRAP(executil::run(cmd), "failed to run grub-reboot %s: %w", entry);
    return ok();
}

}  // namespace vt::admin
