/*
 * Decides which /opt layers a new deployment's configuration names and, where sharing alone is not
 * enough, builds those layers on disk. The build functions read the source or booted deployment at
 * once and return a callback that captures the results and fills in a configuration when the new
 * layer ID and time are known. Merged trees are assembled from a checkout's opt, then a lower
 * layer, then an upper one, each later layer applied over the earlier. The push-front and refresh
 * paths assemble them in a temporary directory and rename the finished tree into place, while
 * snapshot rollback works in the new deployment's own checkout.
 */
#include "internal/subcmd/admin/deploy/opt_factories.h"

#include <cerrno>

#include "internal/global/global.h"
#include "internal/overlay/overlay.h"
#include "internal/subcmd/admin/deploy/checkout.h"
#include "internal/subcmd/admin/engine/config.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/path.h"
#include "pkg/deployid/deployid.h"
#include "pkg/file/copy.h"
#include "pkg/file/file.h"
#include "pkg/ostree/ostree.h"

namespace vt::admin {

namespace {

constexpr std::string_view kTmpOptPattern = "tmp-opt-*";

// Joins the ID into the path unchecked, so functions that go on to touch the directory call
// checkDeployID first.
std::string checkoutOptDir(const std::string& id) { return path::join(kDataDir, id, kCheckoutName, "opt"); }
std::string ownOptUpperDir(const std::string& id) { return path::join(kOverlayDataDir, id, "opt-upper"); }

// A deploy ID that names a directory: it comes from lists and configurations on disk.
Result<void> checkDeployID(const std::string& id) {
    if (!deployid::isValidDeployID(id)) return errorf("invalid data deploy ID: %s", id);
    return ok();
}

constexpr file::RemovalReport kTmpOptReport{.failed = "Failed to remove tmp opt dir %s: %v"};

// Applies `upper` onto `tree` (no lowest layer).
Result<void> applyLayer(const std::string& tree, const std::string& upper, overlay::MergeMode mode,
                        std::string_view createText, std::string_view mergeText) {
    // The result is written into tree itself, with an empty string standing for the absent lowest
    // layer. Both texts are format strings that must hold one placeholder for the wrapped error.
    auto merger = TRY_WRAP(overlay::Merger::NewMerger("", tree, upper, mode), createText);
    if (auto r = merger.Merge(); !r) return errorf(mergeText, r.error());
    return ok();
}

// Leaves OptUpper and OptLower unset. Callers that keep sharing another deployment's layers fill
// them in afterwards; the transition and rollback paths leave them unset because they prepare the
// new deployment's own opt-upper directory.
deploycfg::Config freshOwnOptConfig(const std::string& newLayerID, int64_t time) {
    deploycfg::Config c;
    c.Upper = newLayerID;
    c.Lower = std::string(deploycfg::kRefDefault);
    c.Time = time;
    c.OptSharedAcrossDeploys = true;
    return c;
}

}  // namespace

// The copy is made of hard links, so the files in dest are the same inodes as those in the
// checkout, and writing to one in place would change both.
Result<void> checkoutOptFromDeploy(const std::string& id, const std::string& dest) {
    TRY(checkDeployID(id));
    std::string src = checkoutOptDir(id);
    TRY_WRAP(file::ensureFixedDir(dest, 0755), "failed to create %s: %w", dest);
    TRY_WRAP(file::hardLinkTree(src, dest), "failed to copy %s with hard links: %w", src);
    return ok();
}

Result<bool> hasOptInDataCommit(const std::string& commit) {
    auto entries = TRY_WRAP(ostree::Ls(std::string(kDataRepo), commit, "/"), "failed to list data commit entries: %w");
    // Only a real directory counts; an /opt entry of another type, such as a symlink, gives false.
    for (const auto& e : entries)
        if (e.IsDir() && e.Path == "/opt") return true;
    return false;
}

Result<bool> hasOptInDeployCheckout(const std::string& id) {
    auto parts = TRY_WRAP(deployid::SplitDeployID(id), "failed to split data deploy ID %s: %w", id);
    auto has = hasOptInDataCommit(parts.commitID);
    // The commit listing decides whenever it can be read. The checkout is consulted only on
    // failure, because its opt may have been emptied since, as mergeIntoOptLowerModDirFromCheckout
    // does.
    if (has) return *has;
    logger().warningf("failed to check /opt in data commit %s, falling back to reading on-disk checkout dir: %v",
                      parts.commitID, has.error());
    TRY(checkDeployID(id));
    auto entries = file::readDir(checkoutOptDir(id));
    if (!entries) {
        // A missing directory is a plain "no /opt" answer, but any other read error is returned,
        // since guessing false would drop the content of /opt from the new layers.
        if (isErrno(entries.error(), ENOENT)) {
            logger().debugf("on-disk checkout dir fallback: no opt dir for deploy %s, hasOpt=false", id);
            return false;
        }
        return errorf("failed to read opt dir for deploy %s: %w", id, entries.error());
    }
    // An empty opt directory counts as none here, unlike in the commit listing, where the
    // directory entry alone is enough.
    bool hasOpt = !entries->empty();
    logger().debugf("on-disk checkout dir fallback: deploy=%s hasOpt=%v", id, hasOpt);
    return hasOpt;
}

// The merge happens inside checkoutOpt and the result then takes the place of lowerDir, whose
// entries win. With a=1 and b=1 in the checkout and a=2 in lowerDir, lowerDir ends up with a=2 and
// b=1, and checkoutOpt is empty. Both directories must exist beforehand.
Result<void> mergeIntoOptLowerModDirFromCheckout(const std::string& lowerDir, const std::string& checkoutOpt) {
    if (lowerDir.empty() || checkoutOpt.empty())
        return errorf("merge args must be non-empty: optLowerModDir=%q checkoutOptDir=%q", lowerDir, checkoutOpt);
    TRY_WRAP(file::statPath(checkoutOpt), "checkout opt dir not accessible %s: %w", checkoutOpt);
    TRY_WRAP(file::statPath(lowerDir), "opt-lower-mod dir not accessible %s: %w", lowerDir);
    TRY(applyLayer(checkoutOpt, lowerDir, overlay::MergeMode::HardLink, "failed to create opt overlay merger: %w",
                   "failed to merge opt layers: %w"));
    // The old directory goes only after the merge has succeeded, and must go before the rename so
    // that the merged tree takes its name instead of meeting a populated directory.
    TRY_WRAP(file::removeAllFixed(lowerDir), "failed to remove old opt-lower-mod dir %s: %w", lowerDir);
    TRY_WRAP(file::renameFolderFixed(checkoutOpt, lowerDir), "failed to install merged opt-lower-mod dir: %w");
    TRY_WRAP(file::ensureFixedDir(checkoutOpt, 0755), "failed to recreate checkout opt dir %s: %w", checkoutOpt);
    return ok();
}

Result<CfgFactory> buildPushFrontOptAwareCfgFactory(const std::string& sourceID) {
    deploycfg::Config src = TRY_WRAP(GetDeployConfig(sourceID), "failed to load booted deploy config: %w");
    if (!src.OptSharedAcrossDeploys) return buildPushFrontTransitionCfgFactory(sourceID, src);
    // A default reference is relative to the deployment whose configuration holds it. It is tied
    // to sourceID here, because copied unchanged into the new configuration it would mean the new
    // deployment's own layers.
    std::string optUpper = deploycfg::qualifyDefaultRef(src.OptUpperRef(), sourceID);
    std::string optLower = deploycfg::qualifyDefaultRef(src.OptLowerRef(), sourceID);
    return CfgFactory([optUpper, optLower](const std::string&, const std::string& layerID, int64_t time)
                          -> Result<deploycfg::Config> {
        deploycfg::Config c = freshOwnOptConfig(layerID, time);
        c.OptUpper = optUpper;
        c.OptLower = optLower;
        return c;
    });
}

Result<CfgFactory> buildPushFrontTransitionCfgFactory(const std::string& sourceID, const deploycfg::Config& sourceCfg) {
    TRY(checkDeployID(sourceID));
    auto refs = TRY_WRAP(deploycfg::ResolveOptRefs(sourceID, {}, sourceCfg), "failed to resolve opt refs: %w");
    bool hasOpt = TRY_WRAP(hasOptInDeployCheckout(sourceID), "failed to check /opt in data commit: %w");
    // The upper layer is required since it is always applied below; an empty lower directory just
    // means that step is skipped.
    if (refs.Upper.Dir.empty()) return errorf("opt upper dir is empty");
    std::string upperDir = refs.Upper.Dir, lowerDir = refs.Lower.Dir;
    return CfgFactory([sourceID, hasOpt, upperDir, lowerDir](const std::string& newID, const std::string& layerID,
                                                             int64_t time) -> Result<deploycfg::Config> {
        TRY(checkDeployID(newID));
        std::string target = ownOptUpperDir(newID);
        TRY_WRAP(file::ensureFixedDir(path::dir(target), 0755), "failed to create opt-upper parent dir: %w");
        auto tmp = TRY_WRAP(file::TempDir::createFixed(std::string(kDataDir), std::string(kTmpOptPattern)),
                            "failed to create tmp dir: %w");
        tmp.reportTo(logger(), kTmpOptReport);
        std::string work = path::join(tmp.path(), kCheckoutName);
        // Without an /opt in the source, the layers are applied to an empty directory instead, so
        // the later steps are the same in both cases.
        if (hasOpt) {
            TRY_WRAP(checkoutOptFromDeploy(sourceID, work), "failed to copy data commit /opt: %w");
        } else if (auto r = file::ensureFixedDir(work, 0755); !r) {
            return errorf("failed to create checkout dir: %w", r.error());
        }
        if (!lowerDir.empty())
            TRY(applyLayer(work, lowerDir, overlay::MergeMode::HardLink, "failed to create lower merger: %w",
                           "failed to merge lower into checkout: %w"));
        // The upper layer comes last so that its changes override both the lower layer and the
        // checkout. It is applied in Copy mode, while the lower layer uses HardLink.
        TRY(applyLayer(work, upperDir, overlay::MergeMode::Copy, "failed to create upper merger: %w",
                       "failed to merge upper into checkout: %w"));
        // The target appears only once every layer has been applied; a failure earlier leaves just
        // the temporary directory, which is cleaned up when tmp goes out of scope.
        TRY_WRAP(file::renameFolderFixed(work, target), "failed to rename merged opt to %s: %w", target);
        return freshOwnOptConfig(layerID, time);
    });
}

Result<CfgFactory> buildOptAwareConfigFactory(const std::string& bootedID, const std::string& lowerRef) {
    TRY(checkDeployID(bootedID));
    deploycfg::Config booted = TRY_WRAP(deploycfg::Load(deployConfigPath(bootedID)),
                                        "failed to load booted deploy config: %w");
    auto refs = TRY_WRAP(deploycfg::ResolveOptRefs(bootedID, {}, booted), "failed to resolve opt refs: %w");
    std::string optUpper = deploycfg::qualifyDefaultRef(booted.OptUpperRef(), bootedID);
    std::string optLower = deploycfg::qualifyDefaultRef(booted.OptLowerRef(), bootedID);
    bool hasOpt = TRY_WRAP(hasOptInDeployCheckout(bootedID), "failed to check /opt in data commit: %w");
    // The new lower layer is built now, not in the callback, which then merely names it. The
    // booted upper layer is not merged in, as the new configuration still refers to it through
    // optUpper. Without an /opt in the booted commit, the booted lower reference is kept.
    if (hasOpt) {
        std::string layerID = TRY_WRAP(deploycfg::generateNewLayerID(), "failed to generate new opt layer ID: %w");
        // The directory name carries a prefix that the configuration omits: for a layer ID "abc"
        // the tree is stored under "layer-abc/opt", while optLower becomes "abc".
        std::string target = path::join(kOverlayDataDir, "layer-" + layerID, "opt");
        auto tmp = TRY_WRAP(file::TempDir::createFixed(std::string(kDataDir), std::string(kTmpOptPattern)),
                            "failed to create temp dir for opt checkout: %w");
        tmp.reportTo(logger(), kTmpOptReport);
        std::string work = path::join(tmp.path(), kCheckoutName);
        TRY_WRAP(checkoutOptFromDeploy(bootedID, work), "failed to copy data commit for opt: %w");
        if (!refs.Lower.Dir.empty())
            TRY(applyLayer(work, refs.Lower.Dir, overlay::MergeMode::HardLink, "failed to create opt lower merger: %w",
                           "failed to merge opt lower layers: %w"));
        TRY_WRAP(file::ensureFixedDir(path::dir(target), 0755), "failed to create opt lower parent dir: %w");
        TRY_WRAP(file::renameFolderFixed(work, target), "failed to rename merged opt lower to %s: %w", target);
        optLower = layerID;
    }
    return CfgFactory([bootedID, lowerRef, optUpper, optLower](const std::string&, const std::string& layerID,
                                                               int64_t time) -> Result<deploycfg::Config> {
        deploycfg::Config c;
        c.Upper = layerID;
        c.Lower = lowerRef;
        c.OptUpper = optUpper;
        c.OptLower = optLower;
        c.Replace = bootedID;
        c.Time = time;
        // Read when the callback runs, so it follows the global setting at deploy time, where the
        // other factories always set it to true.
        c.OptSharedAcrossDeploys = global::config().optSharedAcrossDeploys;
        return c;
    });
}

CfgFactory buildInsertSecondCfgFactory(const deploycfg::Config& b, const std::string& bootedID) {
    // An unset opt reference falls back to the matching general layer before it is qualified: with
    // Upper "u1" and OptUpper empty, optUpper is derived from "u1".
    std::string optUpper = deploycfg::qualifyDefaultRef(b.OptUpper.empty() ? b.Upper : b.OptUpper, bootedID);
    std::string optLower = deploycfg::qualifyDefaultRef(b.OptLower.empty() ? b.Lower : b.OptLower, bootedID);
    return [optUpper, optLower](const std::string&, const std::string& layerID, int64_t time) -> Result<deploycfg::Config> {
        deploycfg::Config c = freshOwnOptConfig(layerID, time);
        c.OptUpper = optUpper;
        c.OptLower = optLower;
        return c;
    };
}

Result<deploycfg::Config> prepareSnapshotRollbackOptLayers(const std::string& newID, const std::string& layerID, int64_t time) {
    TRY(checkDeployID(newID));
    // The new deployment's opt-upper directory is what gets passed as the lower-mod argument of
    // the merge below, so it must already exist when the commit has /opt, and its entries override
    // those of the commit.
    std::string lowerDir = ownOptUpperDir(newID);
    std::string checkoutOpt = checkoutOptDir(newID);
    auto has = TRY_WRAP(hasOptInDeployCheckout(newID), "failed to check /opt in data commit for deploy %s: %w", newID);
    logger().debugf("snapshot rollback prepare opt: deploy=%s hasOptInDataCommit=%v", newID, has);
    if (has) {
        // The checkout's /opt shares its files with the repository's objects, and the merged
        // tree becomes the live upper directory of /opt: copy it first.
        if (auto r = dehardlinkEtcDir(checkoutOpt); !r)
            return errorf("failed to copy opt of new deploy %s: %w", newID, r.error());
        if (auto r = mergeIntoOptLowerModDirFromCheckout(lowerDir, checkoutOpt); !r)
            return errorf("failed to merge opt for new deploy %s: %w", newID, r.error());
    } else if (auto r = file::removeAllFilesInDir(checkoutOpt); !r && !isErrno(r.error(), ENOENT)) {
        logger().warningf("case B: failed to clean %s: %v", checkoutOpt, r.error());
    }
    return freshOwnOptConfig(layerID, time);
}

}  // namespace vt::admin
