/*
 * Removes deployments, overlay directories, layers and boot files that nothing uses any more, and
 * prunes the repositories behind them. A run reads the status list and the booted ID, derives the
 * sets to keep, and builds a table of which deployment refers to which overlay directory. The data
 * deployments are cleaned first, since that step yields the table and the system deployment IDs
 * the later steps compare against. A shared guard records unreadable deployments and live overlay
 * directories, and holds back removals on their account. Failed removals are logged and the run
 * goes on; a dry run logs what it would do.
 */
#include "internal/subcmd/admin/gc/cascade.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "pkg/paths/paths.h"
#include "internal/subcmd/admin/engine/engine.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/gc/cleaners.h"
#include "internal/subcmd/admin/gc/detail.h"
#include "internal/subcmd/admin/gc/remove.h"
#include "internal/subcmd/admin/gc/stale_refs.h"
#include "pkg/base/base.h"
#include "pkg/booted/booted.h"
#include "pkg/deployid/deployid.h"
#include "pkg/file/file.h"
#include "pkg/ostree/lib.h"
#include "pkg/ostree/ostree.h"

namespace vt::admin {

namespace {

// Lookups that find nothing return a reference to this set, so it has to outlive each caller's use
// of the result.
const std::set<std::string> kNoRefs;

// These are the only subdirectories the overlay cleanup may remove from a deployment; other names
// are reported and left alone, so a new kind of subdirectory has to be added here before it is
// collected.
const std::vector<std::string>& knownDeploySubDirs() {
    static const std::vector<std::string> names = {"usr-upper", "etc-upper", "opt-upper", "var-upper",
                                                   "usr-work",  "etc-work",  "opt-work",  "var-work"};
    return names;
}

bool isKnownDeploySubDir(const std::string& name) {
    const auto& k = knownDeploySubDirs();
    return std::find(k.begin(), k.end(), name) != k.end();
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// The explicit empty test keeps an empty string from counting as a layer, whatever the hex check
// says of it.
bool isLayerID(const std::string& s) { return !s.empty() && deployid::IsHexString(s); }

// The reference table rule: `pair` for the /usr and /etc rule, {"opt-upper"} / {"opt"} for /opt.
void applyRef(overlayDirRefs& out, const std::string& ref, const std::string& referrer,
              const std::vector<std::string>& deploySubs, const std::vector<std::string>& layerSubs) {
    // An absent reference and an explicit "none" both add nothing, so they keep no directory
    // alive.
    if (ref.empty() || ref == deploycfg::kRefNone) return;
    // The default reference means the deployment's own directories, so owner and referrer are the
    // same ID.
    if (ref == deploycfg::kRefDefault) {
        for (const auto& s : deploySubs) out.deploys.add(referrer, s, referrer);
        return;
    }
    // The rest after the prefix names another deployment. If A refers to B this way under the /usr
    // and /etc rule, B's usr-upper and etc-upper gain A as a user, which keeps them even after B
    // has left the list.
    if (ref.starts_with(deploycfg::kRefDefaultPrefix)) {
        std::string owner = ref.substr(deploycfg::kRefDefaultPrefix.size());
        if (!deployid::isValidDeployID(owner)) return;
        for (const auto& s : deploySubs) out.deploys.add(owner, s, referrer);
        return;
    }
    // What is left counts only as a layer ID. A string that is not hex is dropped without a
    // message and protects nothing.
    if (isLayerID(ref))
        for (const auto& s : layerSubs) out.layers.add(ref, s, referrer);
}

void mergeRefs(overlayDirRefs& into, const overlayDirRefs& from) {
    into.deploys.merge(from.deploys);
    into.layers.merge(from.layers);
}

// Everything that keeps the collection from removing what the running system or a kept
// deployment whose files could not be read may still use.
struct Guard {
    // Kept deployments whose configuration or ostree-parent could not be read: the removals
    // of overlay subdirectories, layers and system deployments are skipped in this run.
    std::vector<std::string> unreadable;
    // Directories the live overlays of the running system use.
    std::vector<std::string> live;

    // Whether removing `p` would take a directory the running system uses (a warning).
    bool protects(const std::string& p) const {
        for (const auto& l : live) {
            if (path::within(p, l)) {
                logger().warningf("keep %s: the running system uses %s", p, l);
                return true;
            }
        }
        return false;
    }
};

// Maps a path seen under /root to the path used on the running system: "/root/ostree/x" becomes
// "/ostree/x", because cutting five characters leaves the second slash in place. A path that
// merely begins with "/root", such as "/rootfs", is not changed.
std::string stripBootRoot(const std::string& dir) {
    std::string c = path::clean(dir);
    if (c.starts_with("/root/")) return c.substr(5);
    return c;
}

// The upper, work and lower directories of the overlays on /usr, /opt, /etc and /; an overlay
// that cannot be read contributes nothing.
std::vector<std::string> liveOverlayDirs() {
    std::vector<std::string> dirs;
    for (const char* mp : {"/usr", "/opt", "/etc", "/"}) {
        auto opts = booted::GetOverlayOptions(mp);
        if (!opts) continue;
        for (const auto& o : *opts) {
            for (std::string_view key : {"upperdir=", "workdir="})
                if (o.starts_with(key)) dirs.push_back(stripBootRoot(o.substr(key.size())));
            if (!o.starts_with("lowerdir=")) continue;
            // Nine is the length of "lowerdir=". The value can hold several directories, so
            // "lowerdir=/a:/b" adds both /a and /b, and empty pieces are dropped.
            const std::string lower = o.substr(9);
            for (const auto& l : strings::split(lower, ':'))
                if (!l.empty()) dirs.push_back(stripBootRoot(std::string(l)));
        }
    }
    return dirs;
}

// Whether the boot repository is to be pruned now that its refs are final.
bool cleanUnusedImmutableBootDirs(const std::vector<std::string>& keep, DryRun dryRun) {
    const std::string bootDir(paths::kBootImmutableDir);
    auto entries = file::readDir(bootDir);
    if (!entries) {
        if (!isErrno(entries.error(), ENOENT)) logger().warningf("failed to read immutable boot dir: %s", entries.error());
        // Without a listing nothing was decided about the refs, so no prune is asked for. A
        // missing directory is an ordinary case and gives no warning.
        return false;
    }
    const std::string repoName = path::base(paths::kBootRepo);
    std::vector<std::string> refs;
    for (const auto& e : *entries) {
        // An entry with the repository's own base name is passed over, since it is no deployment
        // and removing it would take the refs and kernels along.
        if (!e.isDir() || e.name == repoName || contains(keep, e.name)) continue;
        std::string ref = "boot/" + e.name;
        // The dry run leaves the list of refs empty, so the deletion further down has nothing to
        // act on.
        if (dryRun == DryRun::Yes) {
            logger().debugf("[dry-run] would remove unused immutable boot dir: %s", e.name);
            logger().debugf("[dry-run] would delete ref %s in boot repo", ref);
            continue;
        }
        logger().infof("Remove unused immutable boot dir: %s", e.name);
        if (auto r = removeTree(path::join(bootDir, e.name)); !r)
            logger().warningf("failed to remove unused immutable boot dir %s: %s", e.name, r.error());
        logger().debugf("Delete ref %s in boot repo", ref);
        refs.push_back(ref);
    }
    // A run that ended between the kernel commit and the checkout of its directory left a ref
    // without a directory: it goes too, or its kernels would stay in the repository for good.
    // The ref of a kept deployment stays, since its directory is restored from it.
    if (auto all = ostree::lib::ListRefs(std::string(paths::kBootRepo), "boot"); !all) {
        logger().warningf("failed to list refs in boot repo: %s", all.error());
    } else {
        for (const auto& ref : *all) {
            // Turns "boot/abc" into "abc". A ref without a slash is taken whole, since adding one
            // to npos wraps round to zero.
            std::string id = ref.substr(ref.find('/') + 1);
            if (contains(keep, id) || contains(refs, ref)) continue;
            // A ref whose directory still exists is not an orphan. In a dry run this also stops
            // the directories reported above from being reported a second time.
            if (auto st = file::statPath(path::join(bootDir, id)); st && S_ISDIR(st->st_mode)) continue;
            if (dryRun == DryRun::Yes) {
                logger().debugf("[dry-run] would delete ref %s in boot repo", ref);
                continue;
            }
            logger().debugf("Delete ref %s in boot repo", ref);
            refs.push_back(ref);
        }
    }
    // All of them in one go; when that fails, one a ref, so that each failure is
    // told with its ref.
    if (!refs.empty() && !ostree::lib::DeleteRefs(std::string(paths::kBootRepo), refs)) {
        for (const auto& ref : refs)
            if (auto r = ostree::lib::DeleteRefs(std::string(paths::kBootRepo), {ref}); !r)
                logger().warningf("failed to delete ref %s in boot repo: %s", ref, r.error());
    }
    // Returning false keeps the caller from starting the prune thread in a dry run.
    if (dryRun == DryRun::Yes) {
        logger().debugf("[dry-run] would prune refs in boot repo");
        return false;
    }
    return true;
}

// Offers the prune to deferPrune first and does it here only when that returns false. Both ways
// report through the same warning, so a failed prune never fails the collection.
void pruneBootRepo() {
    auto warn = [](const std::string&, const Error& e) { logger().warningf("failed to prune refs in boot repo: %s", e); };
    if (deferPrune(std::string(paths::kBootRepo), warn)) return;
    if (auto r = ostree::lib::PruneRefsOnly(std::string(paths::kBootRepo)); !r) warn("", r.error());
}

// What the data deployments in use still need: usedSys holds the system deployment IDs from their
// ostree-parent files, and refs says which overlay directories they use.
struct DataDeploysResult {
    std::vector<std::string> usedSys;
    overlayDirRefs refs;
};

// Merges the references of the booted deployment and of each listed one. The booted configuration
// comes in ready loaded; if its ID is also in ids, the stored configuration is read as well and
// the references of both are kept. A configuration that cannot be read leaves a gap in the table,
// which is why its ID goes to unreadable when the caller passes a list.
overlayDirRefs collectRefsGuarded(const std::string& dataDir, const std::vector<std::string>& ids,
                                  const std::string& bootedID, const std::optional<deploycfg::Config>& bootedConfig,
                                  std::vector<std::string>* unreadable) {
    overlayDirRefs out;
    if (bootedConfig) mergeRefs(out, collectAllRefs(bootedID, *bootedConfig));
    else if (unreadable) unreadable->push_back(bootedID);
    for (const auto& id : ids) {
        auto cfg = deploycfg::Load(path::join(dataDir, id, kConfigName));
        if (!cfg) {
            logger().warningf("failed to load deploy config for %s: %s", id, cfg.error());
            if (unreadable) unreadable->push_back(id);
            continue;
        }
        mergeRefs(out, collectAllRefs(id, *cfg));
    }
    return out;
}

// Removes the data deployments that are not in use and gathers what the others depend on. The
// references are collected before any directory goes, so the configurations are read while they
// still exist.
DataDeploysResult cleanUnusedDataDeploys(const std::string& dataDir, const std::vector<std::string>& ids,
                                         const std::string& bootedID,
                                         const std::optional<deploycfg::Config>& bootedConfig, DryRun dryRun,
                                         Guard& guard) {
    DataDeploysResult res;
    res.refs = collectRefsGuarded(dataDir, ids, bootedID, bootedConfig, &guard.unreadable);
    auto entries = file::readDir(dataDir);
    if (!entries) {
        if (!isErrno(entries.error(), ENOENT)) logger().warningf("failed to read data dir: %s", entries.error());
        return res;
    }
    for (const auto& e : *entries) {
        if (!e.isDir()) continue;
        // A directory whose name is not a deployment ID is reported and stays, as nothing here
        // shows who owns it.
        if (!deployid::isValidDeployID(e.name)) {
            logger().warningf("Invalid deploy ID: %s", e.name);
            continue;
        }
        std::string dir = path::join(dataDir, e.name);
        std::string checkout = path::join(dir, kCheckoutName);
        struct stat st {};
        // The booted ID is tested separately because the list of IDs need not contain it.
        bool inUse = contains(ids, e.name) || e.name == bootedID;
        if (::stat(checkout.c_str(), &st) == 0) {
            if (inUse) {
                auto sys = deployid::ReadOstreeParentFile(checkout);
                if (!sys) {
                    logger().warningf("failed to read ostree parent file: %s", sys.error());
                    // Its system deployment is unknown, so it is missing from usedSys and would
                    // look unused. Recording the ID makes the caller skip those removals.
                    guard.unreadable.push_back(e.name);
                } else {
                    res.usedSys.push_back(*sys);
                }
                continue;
            }
            if (dryRun == DryRun::Yes) {
                logger().debugf("[dry-run] would remove unused data deploy: %s", e.name);
                continue;
            }
            logger().infof("Remove unused data deploy: %s", e.name);
        } else if (errno == ENOENT) {
            // The booted deployment's own directory stays whatever its checkout looks like.
            if (e.name == bootedID || guard.protects(dir)) continue;
            if (dryRun == DryRun::Yes) {
                logger().debugf("[dry-run] would remove invalid data deploy: %s", e.name);
                continue;
            }
            // Being listed does not save a directory at this point: without a checkout, only the
            // booted deployment and directories the live overlays use are kept.
            logger().infof("Remove invalid data deploy: %s", e.name);
        } else {
            // Any other stat error leaves it open whether the checkout exists, so the directory is
            // kept.
            logger().warningf("failed to stat root dir: %s", sysErr("stat", checkout, errno).error());
            continue;
        }
        if (auto r = removeTree(dir); !r) logger().warningf("failed to remove unused data deploy %s: %s", e.name, r.error());
    }
    // Several data deployments can name the same system deployment, so duplicates are dropped.
    res.usedSys = deployid::UniqueSliceString(res.usedSys);
    return res;
}

// Removes the persistent deployment directories that are not in keep, each with its ".cfg.json"
// and ".origin" files. The walk goes by directory, so such a file without its directory is not
// visited.
void cleanUnusedExtDeploys(const std::vector<std::string>& keep, DryRun dryRun) {
    const std::string extDir(paths::kPersistentSystemDeployDir);
    auto entries = file::readDir(extDir);
    if (!entries) {
        if (!isErrno(entries.error(), ENOENT)) logger().warningf("failed to read persistent deploy dir: %s", entries.error());
        return;
    }
    for (const auto& e : *entries) {
        if (!e.isDir() || !deployid::isValidDeployID(e.name) || contains(keep, e.name)) continue;
        std::string p = path::join(extDir, e.name);
        std::string cfg = path::join(extDir, e.name + ".cfg.json");
        std::string origin = path::join(extDir, e.name + ".origin");
        if (dryRun == DryRun::Yes) {
            logger().debugf("[dry-run] would remove unused extension deploy: %s", e.name);
            logger().debugf("[dry-run] would remove immutable attribute from %s", p);
            logger().debugf("[dry-run] would remove extension deploy dir %s", p);
            logger().debugf("[dry-run] would remove extension deploy config %s", cfg);
            logger().debugf("[dry-run] would remove extension deploy origin %s", origin);
            continue;
        }
        logger().infof("Remove unused extension deploy: %s", e.name);
        // The attribute has to be cleared first, because the kernel refuses to delete a directory
        // marked immutable. A failure in any of these four steps is logged and the next one is
        // still tried.
        if (auto r = file::removeImmutableAttribute(p); !r)
            logger().warningf("failed to remove immutable attribute from directory %s: %s", p, r.error());
        if (auto r = removeTree(p); !r) logger().warningf("failed to remove unused extension deploy dir %s: %s", p, r.error());
        if (auto r = file::removeFixedFile(cfg); !r)
            logger().warningf("failed to remove unused extension deploy config json file %s: %s", cfg, r.error());
        if (auto r = file::removeFixedFile(origin); !r)
            logger().warningf("failed to remove unused extension deploy origin file %s: %s", origin, r.error());
    }
}

// Decides for each subdirectory by its users and not by whether its owner is still listed, so a
// kept deployment can go on using the files of one that is gone. The owner's directory itself is
// not removed here, even when it ends up empty.
void cleanDeployOverlaySubDirs(const std::string& overlayDataDir, const deploySubDirRefs& refs, DryRun dryRun,
                               const deployIndexTable& index, const std::string& bootedID, const Guard& guard) {
    auto entries = file::readDir(overlayDataDir);
    if (!entries) {
        if (!isErrno(entries.error(), ENOENT)) logger().warningf("failed to read overlay data dir: %s", entries.error());
        return;
    }
    for (const auto& e : *entries) {
        // Layers have their own pass, and backups are left alone at this level as well as one
        // level down.
        if (!e.isDir() || e.name.starts_with("layer-") || e.name.ends_with(".bak") || !deployid::isValidDeployID(e.name)) continue;
        std::string owner = path::join(overlayDataDir, e.name);
        auto subs = file::readDir(owner);
        if (!subs) {
            if (!isErrno(subs.error(), ENOENT))
                logger().warningf("failed to read deploy overlay dir %s: %v", e.name, subs.error());
            continue;
        }
        for (const auto& s : *subs) {
            if (!s.isDir() || s.name.ends_with(".bak") || s.name.ends_with(".trash")) continue;
            if (!isKnownDeploySubDir(s.name)) {
                logger().warningf("unknown subdir in deploy overlay %s: %s, skipping", e.name, s.name);
                continue;
            }
            // The set holds the IDs of the referring deployments; one entry is enough to keep the
            // subdirectory, and the log names them all.
            const auto& users = refs.refs(e.name, s.name);
            if (!users.empty()) {
                logger().debugf("keep deploy %s overlay subdir %s: referenced by %s", e.name, s.name,
                                describeRefSources(users, index, bootedID));
                continue;
            }
            std::string p = path::join(owner, s.name);
            // The table reflects configurations, while this check reflects the actual mounts; a
            // directory still mounted stays even when no configuration names it.
            if (guard.protects(p)) continue;
            if (dryRun == DryRun::Yes) {
                logger().debugf("[dry-run] would remove deploy %s overlay subdir %s", e.name, s.name);
                continue;
            }
            logger().infof("Remove deploy %s overlay subdir %s", e.name, s.name);
            if (auto r = removeTree(p); !r) logger().warningf("failed to remove %s/%s: %v", e.name, s.name, r.error());
        }
    }
}

// Treats layers in two ways: one with some reference loses only the subdirectories nobody uses,
// and one without any is removed whole.
void cleanUnusedLayerDirsInDir(const std::string& overlayDataDir, const layerSubDirRefs& refs, DryRun dryRun,
                               const deployIndexTable& index, const std::string& bootedID, const Guard& guard) {
    auto entries = file::readDir(overlayDataDir);
    if (!entries) {
        if (!isErrno(entries.error(), ENOENT)) logger().warningf("failed to read overlay data dir: %s", entries.error());
        return;
    }
    for (const auto& e : *entries) {
        if (!e.isDir() || !e.name.starts_with("layer-")) continue;
        std::string layer = e.name.substr(6);
        std::string dir = path::join(overlayDataDir, e.name);
        // A layer named only for /opt has users for "opt" alone, so its "usr" has an empty set and
        // can go while "opt" stays.
        if (refs.hasOwner(layer)) {
            for (const auto& s : deploycfg::sysOverlayDirs()) {
                const auto& users = refs.refs(layer, s);
                if (!users.empty()) {
                    logger().debugf("keep layer %s subdir %s: referenced by %s", layer, s,
                                    describeRefSources(users, index, bootedID));
                    continue;
                }
                std::string p = path::join(dir, s);
                struct stat st {};
                // A subdirectory the layer never had is passed over, which avoids reporting the
                // removal of something that is not there.
                if (::stat(p.c_str(), &st) != 0 && errno == ENOENT) continue;
                if (guard.protects(p)) continue;
                if (dryRun == DryRun::Yes) {
                    logger().debugf("[dry-run] would remove layer %s subdir %s", layer, s);
                    continue;
                }
                logger().infof("Remove layer %s subdir %s", layer, s);
                if (auto r = removeTree(p); !r) logger().warningf("failed to remove layer %s/%s: %v", layer, s, r.error());
            }
            // The layer's own directory stays as long as anything refers to it.
            continue;
        }
        if (guard.protects(dir)) continue;
        if (dryRun == DryRun::Yes) {
            logger().debugf("[dry-run] would remove unused layer %s (no references)", layer);
            continue;
        }
        logger().infof("Remove unused layer %s", layer);
        if (auto r = removeTree(dir); !r) logger().warningf("failed to remove unused layer %s: %v", layer, r.error());
    }
}

Result<void> cleanUnusedSysDeploys(const std::string& sysDeployDir, const std::vector<std::string>& used,
                                   DryRun dryRun, const Guard& guard) {
    // With an empty list every system deployment would look unused and be removed, so the step is
    // skipped altogether.
    if (used.empty()) {
        logger().warningf("No used sys deploy ID list, skip cleaning unused sys deploys");
        return {};
    }
    // Only a failed listing is returned as an error; the caller turns it into a warning, and
    // single failed removals are logged here.
    auto entries = TRY_WRAP(file::readDir(sysDeployDir), "failed to read sys deploy dir: %w");
    for (const auto& e : entries) {
        if (!e.isDir() || contains(used, e.name)) continue;
        std::string p = path::join(sysDeployDir, e.name);
        if (guard.protects(p)) continue;
        if (dryRun == DryRun::Yes) {
            logger().debugf("[dry-run] would remove unused system deploy: %s", e.name);
            continue;
        }
        logger().infof("Remove unused system deploy: %s", e.name);
        if (auto r = removeTree(p); !r) logger().warningf("failed to remove unused sys deploy %s: %s", e.name, r.error());
    }
    return {};
}

}  // namespace

// Looks up who uses one subdirectory without adding entries to the table. The result refers into
// the table or to the shared empty set, so don't hold it across a change to the table.
const std::set<std::string>& subDirRefs::refs(const std::string& owner, const std::string& subDir) const {
    auto o = table_.find(owner);
    if (o == table_.end()) return kNoRefs;
    auto s = o->second.find(subDir);
    return s == o->second.end() ? kNoRefs : s->second;
}

// An owner entry with no subdirectories counts as having no references.
bool subDirRefs::hasOwner(const std::string& owner) const {
    auto o = table_.find(owner);
    return o != table_.end() && !o->second.empty();
}

// Turns one configuration into table entries. The upper and lower references count alike, since a
// directory is needed in either role. For deployment A with a default upper and a layer ID as
// lower, the result holds A's usr-upper and etc-upper plus that layer's usr and etc, each with A
// as the referrer; the /opt references are worked out separately.
overlayDirRefs collectAllRefs(const std::string& deployID, const deploycfg::Config& cfg) {
    overlayDirRefs out;
    const std::vector<std::string> usrEtc = {"usr-upper", "etc-upper"}, usrEtcLayer = {"usr", "etc"};
    const std::vector<std::string> opt = {"opt-upper"}, optLayer = {"opt"};
    applyRef(out, cfg.Upper, deployID, usrEtc, usrEtcLayer);
    applyRef(out, cfg.Lower, deployID, usrEtc, usrEtcLayer);
    applyRef(out, cfg.OptUpperRef(), deployID, opt, optLayer);
    applyRef(out, cfg.OptLowerRef(), deployID, opt, optLayer);
    // The work directories and var-upper are entered as the deployment's own, whatever the
    // configuration says.
    for (const char* s : {"usr-work", "etc-work", "opt-work", "var-work", "var-upper"}) out.deploys.add(deployID, s, deployID);
    return out;
}

// Passes no list for unreadable deployments: they are only logged, and the caller cannot tell from
// the result that their references are missing.
overlayDirRefs collectDeploySubDirRefs(const std::string& dataDir, const std::vector<std::string>& ids,
                                       const std::string& bootedID,
                                       const std::optional<deploycfg::Config>& bootedConfig) {
    return collectRefsGuarded(dataDir, ids, bootedID, bootedConfig, nullptr);
}

// Builds the same kind of table from the current admin status, including the expired deployment.
// The booted one is passed separately with its own configuration, so the status is asked not to
// add it when hidden.
Result<overlayDirRefs> collectOverlayDirRefs() {
    std::string bootedID = TRY_WRAP(booted::GetBootedDataDeployID(), "get booted deploy ID: %w");
    auto cfg = loadBootedRealConfig(bootedID);
    AdminStatus st = TRY_WRAP(getAdminStatus(std::string(kPersistentRoot), AddHiddenBooted::No),
                              "get admin status: %w");
    std::vector<std::string> ids;
    for (const auto& d : st.deploys) ids.push_back(d.DataDeployID);
    if (!st.expiredID.empty()) ids.push_back(st.expiredID);
    return collectDeploySubDirRefs(std::string(paths::kOstreeDataDir), ids, bootedID, cfg);
}

// Formats an ID for the log, such as "abc (booted, index 0)". The index -2 stands for the expired
// deployment and -1 for a hidden one; indexKnown tells a real index 0 from a missing one.
std::string describeDeployRef(const std::string& id, bool isBooted, int64_t index, bool indexKnown) {
    std::vector<std::string> tags;
    if (isBooted) tags.push_back("booted");
    if (indexKnown) {
        if (index == -2) tags.push_back("expired");
        else if (index == -1) tags.push_back("hidden");
        else tags.push_back(sprintf("index %d", index));
    }
    if (tags.empty()) return id;
    return sprintf("%s (%s)", id, strings::join(tags, ", "));
}

// A referrer without an index is passed as 0 with indexKnown false, so the 0 is never printed.
// Sorting keeps the text in a fixed order.
std::string describeRefSources(const std::set<std::string>& referrers, const deployIndexTable& index,
                               const std::string& bootedID) {
    std::vector<std::string> texts;
    for (const auto& r : referrers) {
        auto it = index.find(r);
        texts.push_back(describeDeployRef(r, r == bootedID, it == index.end() ? 0 : it->second, it != index.end()));
    }
    std::sort(texts.begin(), texts.end());
    return strings::join(texts, ", ");
}

// Runs the whole collection. Everything that can return an error is read before the first file
// removal; from there on problems are only logged.
Result<void> gcDeployCascade(DryRun dryRun) {
    logger().debugf("Starting GC deploy cascade (dryRun=%v)", dryRun == DryRun::Yes);
    std::string checkout =
        TRY_WRAP(booted::GetBootedDataCheckoutDir(), "failed to get booted root upper dir: %w");
    // Data deployments are left untouched in this mode, and the return is a success, so a caller
    // sees no failure.
    if (checkout.find(paths::kPersistentSystemDeployDir) != std::string::npos) {
        logger().debugf("The system is running in the intermediate mode, skip cleaning unused deploys");
        return {};
    }
    // Stale refs go before the prune starts, since commits they still reach would count as in use
    // and stay.
    if (dryRun == DryRun::Yes) logger().debugf("[dry-run] would clean stale booted and merge cache refs before pruning");
    else (void)cleanStaleRefs();  // both repositories are pruned at the end anyway

    auto list = TRY_WRAP(deployid::ReadStatusList(std::string(paths::kStatusListFile)),
                         "failed to read admin status: %w");
    std::string bootedID = TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");

    // The refs of both repositories are final from here on (the steps below change only the
    // boot repository's), so their prune runs beside the removals of the files.
    std::optional<std::jthread> prune;
    // The thread works on its own copies of the names. A jthread joins when destroyed, so leaving
    // the function early would still wait for it.
    if (dryRun == DryRun::No) prune.emplace([] { pruneRefsOnly({std::string(kSystemRepo), std::string(kDataRepo)}); });

    // This set decides about persistent deployments; it always contains the booted ID, even when
    // the status list lacks it.
    std::vector<std::string> keep = list.deployIDs;
    if (!contains(keep, bootedID)) {
        logger().debugf("Current booted data deploy ID %s is not in the deploy list, append to avoid unexpected behavior",
                        bootedID);
        keep.push_back(bootedID);
    }
    // The expired deployment can become a boot entry again (an automatic rollback of a failed
    // upgrade reorders the list), so it keeps its kernels.
    std::vector<std::string> bootKeep = keep;
    if (!list.expiredID.empty()) bootKeep.push_back(list.expiredID);
    // The boot repository's refs are final too: its prune runs beside the rest as well.
    std::optional<std::jthread> bootPrune;
    // Directories and refs are dealt with before the thread starts, so the prune doesn't run
    // beside the deletion of refs in its own repository.
    if (cleanUnusedImmutableBootDirs(bootKeep, dryRun)) bootPrune.emplace(pruneBootRepo);

    deployIndexTable index;
    // The order of these insertions matters, because emplace leaves an existing entry alone. With
    // list {a, b}, expired c and booted b, the result is a=0, b=1, c=-2; the -1 is stored only for
    // a booted ID found in neither place.
    for (size_t i = 0; i < list.deployIDs.size(); ++i) index.emplace(list.deployIDs[i], static_cast<int64_t>(i));
    if (!list.expiredID.empty()) index.emplace(list.expiredID, -2);
    index.emplace(bootedID, -1);

    // The expired deployment is included so that its files and references survive. The booted ID
    // is not appended here, as it travels as a separate argument.
    std::vector<std::string> ids = list.deployIDs;
    if (!list.expiredID.empty()) ids.push_back(list.expiredID);
    Guard guard;
    // Has to be filled before the next step, which already asks the guard about directories
    // without a checkout.
    guard.live = liveOverlayDirs();
    auto data = cleanUnusedDataDeploys(std::string(paths::kOstreeDataDir), ids, bootedID, loadBootedRealConfig(bootedID),
                                       dryRun, guard);
    // This uses keep and not bootKeep, so being the expired deployment does not by itself preserve
    // a persistent deployment.
    cleanUnusedExtDeploys(keep, dryRun);

    const std::string overlayDir(paths::kOverlayDataDir);
    // One unread deployment is enough to skip these steps, because a directory only it refers to
    // would seem to have no users.
    if (!guard.unreadable.empty()) {
        logger().warningf(
            "skip removing overlay subdirs, layers and system deploys: the config or ostree parent of deploy %s "
            "cannot be read",
            strings::join(deployid::UniqueSliceString(guard.unreadable), ", "));
    } else {
        cleanDeployOverlaySubDirs(overlayDir, data.refs.deploys, dryRun, index, bootedID, guard);
        cleanUnusedLayerDirsInDir(overlayDir, data.refs.layers, dryRun, index, bootedID, guard);
    }
    // Runs even when the steps above were skipped, as it takes no reference table.
    cleanOverlayGarbageDirs(dryRun);

    logger().debugf("Used system deploy ID list: %v", data.usedSys);
    if (guard.unreadable.empty()) {
        if (auto r = cleanUnusedSysDeploys(std::string(kSystemDeployDir), data.usedSys, dryRun, guard); !r)
            logger().warningf("failed to clean unused sys deploys: %s", r.error());
    }

    if (dryRun == DryRun::Yes) {
        logger().debugf("[dry-run] would prune unreachable commits in system repo: %s", kSystemRepo);
        logger().debugf("[dry-run] would prune unreachable commits in data repo: %s", kDataRepo);
    } else {
        // The system and data prune thread exists in every run that is not dry, so it is joined
        // unconditionally; the boot one is missing when its directory could not be read.
        prune->join();
        if (bootPrune) bootPrune->join();
    }
    return {};
}

// Goes through the steps with the dry-run flag set in each. Only the cascade's result is returned.
Result<void> dryRunGC() {
    logger().debugf("GC step: cleanup deploy temp files");
    execenv::CleanupDeployTempFiles(DryRun::Yes);
    logger().debugf("GC step: cleanup legacy temp upper dirs");
    cleanLegacyTempUpperDirs(std::string(paths::kOverlayDataDir), DryRun::Yes);
    logger().debugf("GC step: deploy cascade");
    return gcDeployCascade(DryRun::Yes);
}

}  // namespace vt::admin
