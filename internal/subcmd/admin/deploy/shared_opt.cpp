#include "internal/subcmd/admin/deploy/shared_opt.h"

#include <vector>

#include "internal/overlay/overlay.h"
#include "internal/subcmd/admin/engine/helpers.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/path.h"
#include "pkg/deployid/deployid.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"

namespace vt::admin {

Result<void> updateSharedOptRefsForNewMainlineIn(const std::string& dataRoot, const std::string& listPath,
                                                 const std::string& newID) {
    auto configOf = [&](const std::string& id) { return path::join(dataRoot, id, kConfigName); };
    if (!isValidDeployID(newID)) return errorf("failed to load new mainline config %s: %w", newID, newError("invalid data deploy ID: %s", newID));
    deploycfg::Config mainline =
        TRY_WRAP(deploycfg::Load(configOf(newID)), "failed to load new mainline config %s: %w", newID);
    std::string optUpper = deploycfg::qualifyDefaultRef(mainline.OptUpperRef(), newID);
    std::string optLower = deploycfg::qualifyDefaultRef(mainline.OptLowerRef(), newID);
    deployid::StatusList list = TRY_WRAP(deployid::ReadStatusList(listPath), "failed to read status list: %w");
    std::vector<std::string> ids = list.deployIDs;
    ids.push_back(list.expiredID);

    int updated = 0;
    for (const auto& id : ids) {
        if (id.empty() || id == newID) continue;
        if (!isValidDeployID(id)) {
            logger().warningf("updateSharedOptRefs: failed to load config for %s: %v", id, newError("invalid data deploy ID: %s", id));
            continue;
        }
        auto cfg = deploycfg::Load(configOf(id));
        if (!cfg) {
            logger().warningf("updateSharedOptRefs: failed to load config for %s: %v", id, cfg.error());
            continue;
        }
        if (!cfg->OptSharedAcrossDeploys) continue;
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

Result<void> prepareOptForSnapshot(const std::string& incrementDir, const std::string& layerA,
                                   const std::string& freeSpacePath, const deploycfg::OptRefsResolution& refs) {
    const std::string& layerC = refs.Upper.Dir;
    if (layerC.empty()) return errorf("opt upper resolved dir is empty");
    std::string layerB = path::join(incrementDir, "opt");
    logger().debugf("prepareOptForSnapshot: layerA=%s layerB=%s layerC=%s lowerRef=%s upperRef=%s", layerA, layerB, layerC,
                    refs.Lower.Ref, refs.Upper.Ref);
    if (auto r = file::mkdirAll(layerB, 0755); !r) return errorf("failed to create opt layerB dir: %w", r.error());
    if (refs.Lower.Ref != deploycfg::kRefNone) {
        const std::string& lower = refs.Lower.Dir;
        if (lower.empty()) return errorf("opt lower ref is %q but resolved dir is empty", refs.Lower.Ref);
        executil::Cmd cmd{.path = std::string(kRsyncProgram),
                          .args = {"-aAX", "--link-dest=" + lower + "/", path::operand(lower) + "/", path::operand(layerB) + "/"}};
        if (auto r = executil::run(cmd); !r) return errorf("failed to rsync opt lower %s to %s: %w", lower, layerB, r.error());
    }
    auto merger = overlay::Merger::NewMerger(layerA, layerB, layerC, overlay::MergeMode::Copy);
    if (!merger) return errorf("failed to create overlay merger for opt: %w", merger.error());
    if (auto r = merger->CheckFreeSpace(freeSpacePath); !r) return errorf("failed to check free space for opt: %w", r.error());
    if (auto r = merger->Merge(); !r) return errorf("failed to merge opt layers (%s, %s, %s): %w", layerA, layerB, layerC, r.error());
    return ok();
}

Result<void> setNextBootEntry(const std::string& entry) {
    logger().debugf("Running grub-reboot %s to set next boot entry", entry);
    // An entry is a menu index or an entry ID, never an option.
    if (entry.empty() || entry.starts_with("-")) return errorf("invalid boot entry %q", entry);
    executil::Cmd cmd{.path = std::string(kGrubReboot), .args = {entry}};
    if (auto r = executil::run(cmd); !r) return errorf("failed to run grub-reboot %s: %w", entry, r.error());
    return ok();
}

}  // namespace vt::admin
