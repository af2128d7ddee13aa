/*
 * Creates, changes and deletes snapshots by keeping three stores in step: refs in two OSTree
 * repositories, a data directory for each ID and the list file that names them. Changes start from
 * the list that listToChange gives, and the list decides: what it does not name is an orphan that
 * the clean-up may remove. Create therefore writes its entry last and a delete removes its entries
 * first, so a run stopped halfway leaves orphans and no entry without refs. Both set a guard that
 * runs the clean-up when they leave, on success and on failure.
 */
#include "internal/subcmd/snapshot/manager/manager.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "internal/filelock/filelock.h"
#include "internal/global/global.h"
#include "internal/subcmd/admin/engine/progress.h"
#include "internal/subcmd/admin/gc/stale_refs.h"
#include "internal/subcmd/admin/lifecycle/manager.h"
#include "internal/subcmd/cmdutil/history.h"
#include "internal/subcmd/snapshot/manager/config.h"
#include "internal/subcmd/snapshot/manager/errors.h"
#include "internal/subcmd/snapshot/manager/logger.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/base/timefmt.h"
#include "pkg/file/file.h"
#include "pkg/ostree/lib.h"
#include "pkg/utils/extra_backup.h"
#include "pkg/utils/utils.h"

namespace vt::snapshot {

using interfaces::Config2;
using interfaces::Snapshot2;

namespace {

// An ID read from the list names a directory below snapDir only when it is one path element.
bool isPathElement(const std::string& id) {
    // A NUL is refused as well, because system calls end a path there: the ID "a\0b" would name
    // the directory "a".
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
           id.find('\0') == std::string::npos;
}

// The temporary directories of an export and of an import in the snapshot data directory.
bool isTemporaryDirName(const std::string& name) {
    for (std::string_view pattern : {kExportTempPattern, std::string_view("snapshot-extract-*")}) {
        // The closing star is cut off and the rest compared as a prefix, so
        // "tmp-snapshot-export-*" matches "tmp-snapshot-export-x1".
        if (name.starts_with(pattern.substr(0, pattern.size() - 1))) return true;
    }
    return false;
}

}  // namespace

AdminManagerFactory defaultAdminManagerFactory() {
    return [] { return std::unique_ptr<interfaces::AbstractAdminManager>(new admin::Manager(admin::NewManager())); };
}

OSTreeManager::OSTreeManager(AdminManagerFactory admin) : admin_(std::move(admin)) {}

std::string OSTreeManager::snapshotRef(const std::string& id) const { return snapBranchPrefix + "/" + id; }

std::string OSTreeManager::incrementRef(const std::string& id) const {
    return snapshotRef(id) + std::string(kIncrementSuffix);
}

std::string OSTreeManager::snapshotDataDir(const std::string& id) const {
    // Callers have to test for the empty result before they build on it: "../x" gives "" here, not
    // a path outside snapDir.
    if (!isPathElement(id)) return "";
    return path::join(snapDir, id);
}

Result<Config2> OSTreeManager::listToChange() {
    ListFile f = TRY(readSnapShotConfigFile(configFile));
    // Only a blank file leads to the scan below; any other list is taken as it was read.
    if (!f.blank) return std::move(f.list);
    // A blank list is an empty list, unless snapshots are stored: then the list that named
    // them was lost, and a change (create or delete writes a list without them, the clean-up
    // deletes what no entry names) would drop them for good.
    std::set<std::string> stored;
    const std::string prefix = snapBranchPrefix + "/";
    const std::string tmpPrefix = std::string(kTmpRollbackRefPrefix) + "/";
    for (const std::string& repo : {sysRepo, extRepo}) {
        // A repository that cannot be listed fails the change, for without its refs it stays
        // unknown whether snapshots are stored.
        auto refs = TRY_WRAP(ostree::lib::ListRefs(repo, snapBranchPrefix),
                             "failed to read snapshot config: %s, err: %w", configFile);
        for (const auto& raw : refs) {
            std::string ref(strings::trimSpace(raw));
            // The temporary refs of a rollback lie under the same prefix but belong to no list
            // entry, so they are no sign of a lost list.
            if (!ref.starts_with(prefix) || ref.starts_with(tmpPrefix)) continue;
            std::string id = ref.substr(prefix.size());
            // Both refs of one snapshot fold into one ID: "snapshot/ab" and
            // "snapshot/ab-increment" each give "ab", which the set holds once.
            if (id.ends_with(kIncrementSuffix)) id.resize(id.size() - kIncrementSuffix.size());
            stored.insert(id);
        }
    }
    auto snapFd = file::openFixedDir(snapDir);
    // Unlike a failed ref listing, a snapshot directory that cannot be opened or read is passed
    // over; the refs alone then decide.
    if (auto entries = snapFd ? file::readDirFd(snapFd->get(), snapDir) : Unexpected(snapFd.error()); entries) {
        for (const auto& e : *entries) {
            // The list file itself lies in this directory by default, so plain files must not
            // count as snapshots.
            if (!e.isDir() || isTemporaryDirName(e.name)) continue;
            stored.insert(e.name);
        }
    }
    if (stored.empty()) return std::move(f.list);
    std::vector<std::string> ids(stored.begin(), stored.end());
    // The EmptyConfigFile value goes along with the text, so that a caller can tell this refusal
    // from other failures without comparing messages.
    return typedError(vt::sprintf("snapshot list %s is empty, but snapshots are stored: %s; nothing is changed. "
                                  "Restore the list, or delete the refs %s/<ID> in %s and %s and the directories "
                                  "<ID> in %s to drop them",
                                  configFile, strings::join(ids, " "), snapBranchPrefix, sysRepo, extRepo, snapDir),
                      EmptyConfigFile{configFile});
}

// By the time this runs, the result of the calling operation is settled, so a failure is logged
// and does not replace it.
void OSTreeManager::autoClear() {
    if (auto r = autoClearInvalidSnapshotsData(); !r)
        logger().warningf("Failed to auto clear invalid snapshots data: %v, ignore it!", r.error());
}

Result<std::string> OSTreeManager::prepareNewSnapshotID(Config2& list) {
    // Draws again while the ID is taken, since Create assigns to list.Snapshots[id] and a clash
    // would overwrite another snapshot's entry.
    for (;;) {
        std::string id = TRY(utils::GenerateRandHash(16));
        if (!list.Snapshots.contains(id)) return id;
    }
}

Result<void> OSTreeManager::backupExtraVarFiles(const std::string& id) {
    std::string dir = snapshotDataDir(id);
    // Without this stop the joined path below would be a bare "extra/var", which no longer lies in
    // snapDir.
    if (dir.empty()) return errorf("invalid snapshot ID %q", id);
    // The copy goes beneath a destination that exists: make it first, below the snapshot
    // directory as it is opened now, and copy through its descriptor.
    std::string dst = path::join(dir, "extra", "var");
    UniqueFd snap = TRY_WRAP(file::ensureFixedDir(snapDir, 0755), "failed to backup data from /var: %w");
    UniqueFd dstFd = TRY_WRAP(file::ensureDirAt(snap.get(), snapDir, path::join(id, "extra", "var"), 0755),
                              "failed to backup data from /var: %w");
    TRY_WRAP(utils::CopyExtraFilesAt("/", dstFd.get(), dst), "failed to backup data from /var: %w");
    return {};
}

Result<std::string> OSTreeManager::Create(const std::string& name, const std::string& desc) {
    // Set before the first step that can fail. After a failed backup the clean-up finds refs under
    // an ID that no entry names and removes them; after a success the ID is listed and its refs
    // stay.
    ScopeGuard clear("clear invalid snapshots", [this] { autoClear(); });
    Config2 list = TRY(listToChange());
    std::string id = TRY(prepareNewSnapshotID(list));

    logger().debugf("Begin backup OS...");
    std::unique_ptr<interfaces::AbstractAdminManager> admin = admin_();
    interfaces::OSVersionState st =
        TRY_WRAP(admin->BackupOS(snapshotRef(id), interfaces::BackupExtraFiles::Yes, interfaces::ExcludeOpt::No),
                 "failed to backup current system: %w");
    logger().debugf("Backup success, sys commit: %s, data commit: %s", st.SysCommit, st.DataCommit);
    cmdutil::SetLogInfo(st.DataIncrementCommit, "");

    admin::EmitProgress(85, "Backing up extra var files");
    TRY(backupExtraVarFiles(id));

    int64_t serial = 0;
    // The next serial is the highest listed one plus one, not a count: 1 and 3 give 4, and an
    // empty list gives 1. Once the highest is deleted its number is used again.
    for (const auto& [_, s] : list.Snapshots) serial = std::max(serial, s.Serial);
    Snapshot2 entry;
    entry.Serial = serial + 1;
    entry.Name = name;
    entry.Desc = desc;
    // This flag later decides whether snapValidate asks for the "-increment" ref. Set without such
    // a ref, it would make the clean-up drop the new snapshot as invalid.
    entry.IsIncremental = !st.DataIncrementCommit.empty();
    entry.SupportsOptShared = true;
    entry.Time = Time::now().unix();

    admin::EmitProgress(90, "Writing snapshot config");
    list.Snapshots[id] = entry;
    // Until this write succeeds, the refs and the data directory made above count as orphans.
    if (auto r = writeSnapShotConfig(configFile, list); !r)
        return errorf("failed to update snapshot config: %s, new snap: %v: %w", configFile, entry, r.error());
    logger().debugf("Update snapshot config, done");
    return id;
}

// Reads the list without the check for stored snapshots in listToChange, so a blank list gives
// 010005 here and not a refusal.
Result<Snapshot2> OSTreeManager::Get(const std::string& id) {
    Config2 list = TRY(readSnapShotConfig(configFile));
    auto it = list.Snapshots.find(id);
    if (it == list.Snapshots.end()) return Unexpected(newSnapshotError("010005", id));
    return it->second;
}

Result<Config2> OSTreeManager::GetAll() { return readSnapShotConfig(configFile); }

Result<void> OSTreeManager::Modify(const std::string& id, const std::string& name, const std::string& desc) {
    TRY(filelock::LockGlobal(global::runSettings().lockWait));
    Config2 list = TRY(listToChange());
    auto it = list.Snapshots.find(id);
    if (it == list.Snapshots.end()) {
        logger().warningf("Snapshot ID not exists: %v", id);
        return Unexpected(newSnapshotError("010005", id));
    }
    // An entry whose refs are missing is not renamed. It stays in the list, as no clean-up runs
    // here, until a later create, delete or clean-up drops it.
    if (auto v = snapValidate(id, it->second.IsIncremental); !v) {
        logger().warningf("Snapshot is invalid: %s, error: %v", id, v.error());
        return Unexpected(newSnapshotError("010004", id));
    }
    it->second.Name = name;
    it->second.Desc = desc;
    return writeSnapShotConfig(configFile, list);
}

Result<void> OSTreeManager::Delete(const std::string& id) { return deleteSnapshots({id}); }

// Stops at the first missing ref, so the error names one even when several are gone. The data
// directory plays no part: a snapshot without its saved /var files still counts as valid.
Result<void> OSTreeManager::snapValidate(const std::string& id, bool incremental) {
    std::string ref = snapshotRef(id);
    if (!ostree::lib::RefExists(sysRepo, ref)) return errorf("system repo ref not exist: %s", ref);
    if (!ostree::lib::RefExists(extRepo, ref)) return errorf("extension repo ref not exist: %s", ref);
    if (incremental) {
        std::string inc = incrementRef(id);
        if (!ostree::lib::RefExists(extRepo, inc)) return errorf("extension repo ref not exist: %s", inc);
    }
    return {};
}

Result<std::vector<std::string>> OSTreeManager::deleteInvalidSnapRefs(
    const std::string& repo, const std::function<bool(const std::string&)>& listed, std::set<std::string>* kept) {
    std::vector<std::string> refs = TRY(ostree::lib::ListRefs(repo, snapBranchPrefix));
    std::vector<std::string> selected;
    const std::string prefix = snapBranchPrefix + "/";
    for (const auto& raw : refs) {
        std::string ref(strings::trimSpace(raw));
        if (ref.empty()) continue;
        std::string id = ref;
        if (id.starts_with(prefix)) id = id.substr(prefix.size());
        if (id.ends_with(kIncrementSuffix)) id.resize(id.size() - kIncrementSuffix.size());
        // The ID may still hold a slash: "snapshot/tmp-rollback/data" becomes "tmp-rollback/data",
        // which names no snapshot, so leftover rollback refs go too.
        if (listed(id)) {
            if (kept) kept->insert(ref);
            continue;
        }
        selected.push_back(ref);
        // A failed delete is logged and the loop goes on, so one stuck ref does not hold up the
        // others.
        if (auto r = ostree::lib::DeleteRefs(repo, {ref}); !r)
            logger().warningf("Failed to delete snapshot branch: %s, err: %v, ignore it!", ref, r.error());
    }
    return selected;
}

// Works in three passes: refs without an entry, directories without an entry, then entries without
// their refs. An entry dropped in the last pass was still listed during the second, so its data
// directory goes at the next run.
Result<void> OSTreeManager::autoClearInvalidSnapshotsData() {
    auto read = TRY_WRAP(listToChange(), "failed to read snapshot config: %s, err: %w", configFile);
    Config2 list = std::move(read);
    auto listed = [&](const std::string& id) { return list.Snapshots.contains(id); };

    // The refs of listed snapshots that the listings show: such a ref resolves, and a snapshot
    // whose refs are all shown needs no query of its own.
    std::set<std::string> sysKept, extKept;
    std::vector<std::string> sys = TRY(deleteInvalidSnapRefs(sysRepo, listed, &sysKept));
    if (!sys.empty()) logger().infof("System snapshot branch deleted: %s", "[" + strings::join(sys, " ") + "]");
    std::vector<std::string> ext = TRY(deleteInvalidSnapRefs(extRepo, listed, &extKept));
    if (!ext.empty()) logger().infof("Ext snapshot branch deleted: %s", "[" + strings::join(ext, " ") + "]");

    // Only entries of the directory opened here go: a link planted at it is refused.
    auto snapFd = TRY_WRAP(file::openFixedDir(snapDir), "failed to read snapshot data directory: %s, err: %w", snapDir);
    auto entries = TRY_WRAP(file::readDirFd(snapFd.get(), snapDir),
                            "failed to read snapshot data directory: %s, err: %w", snapDir);
    for (const auto& e : entries) {
        // Plain files stay, the list among them. Temporary directories are in no list and so go
        // like any other unlisted directory.
        if (!e.isDir() || listed(e.name)) continue;
        std::string dir = path::join(snapDir, e.name);
        // A directory that cannot be removed ends the run here, before the entries are checked.
        if (auto r = file::removeAllAt(snapFd.get(), e.name, dir); !r)
            return errorf("failed to remove snapshot data: %s, err: %w", dir, r.error());
        logger().infof("Snapshot backup data deleted: %s", e.name);
    }

    std::vector<std::string> invalid;
    for (const auto& [id, s] : list.Snapshots) {
        // An incremental snapshot "ab" is done here when sysKept holds "snapshot/ab" and extKept
        // holds "snapshot/ab" and "snapshot/ab-increment". If one is absent, snapValidate asks the
        // repository, so a gap in the listing alone drops no entry.
        if (sysKept.contains(snapshotRef(id)) && extKept.contains(snapshotRef(id)) &&
            (!s.IsIncremental || extKept.contains(incrementRef(id))))
            continue;
        auto v = snapValidate(id, s.IsIncremental);
        if (v) continue;
        logger().warningf("Snapshot is invalid: %s, error: %v", id, v.error());
        invalid.push_back(id);
        if (auto r = ostree::lib::DeleteRefs(sysRepo, {snapshotRef(id)}); !r)
            logger().warningf("Failed to delete system snapshot branch: %s, err: %v, ignore it!", snapshotRef(id),
                              r.error());
        // Failures are only logged, because once the entry is gone the remaining refs are orphans
        // that the next run finds.
        for (const std::string& ref : {snapshotRef(id), incrementRef(id)}) {
            if (auto r = ostree::lib::DeleteRefs(extRepo, {ref}); !r)
                logger().warningf("Failed to delete extension snapshot branch: %s, err: %v, ignore it!", ref,
                                  r.error());
        }
    }
    // A run that drops no entry leaves the list file untouched.
    if (invalid.empty()) return {};
    for (const auto& id : invalid) list.Snapshots.erase(id);
    return writeSnapShotConfig(configFile, list);
}

Result<void> OSTreeManager::deleteSnapshots(const std::vector<std::string>& ids) {
    // Returns before the guard is set, so an empty request does not even start a clean-up.
    if (ids.empty()) {
        logger().debugf("No snapshots to delete");
        return {};
    }
    ScopeGuard clear("clear invalid snapshots", [this] { autoClear(); });
    auto read = TRY_WRAP(listToChange(), "failed to read snapshot config: %s, err: %w", configFile);
    Config2 list = std::move(read);

    logger().infof("Removing %d snapshots: %v", ids.size(), ids);
    // The IDs are checked and erased in memory before anything is written, so one unknown ID keeps
    // the others from being deleted. An ID given twice fails as well: its first turn erases it and
    // the second returns 010005.
    for (const auto& id : ids) {
        if (!list.Snapshots.contains(id)) return Unexpected(newSnapshotError("010005", id));
        list.Snapshots.erase(id);
    }
    // The list goes first: a run stopped in between leaves refs and data that no entry names,
    // which the clean-up removes, and never an entry whose refs are already gone.
    TRY_WRAP(writeSnapShotConfig(configFile, list), "failed to write updated snapshot config: %w");
    for (const auto& id : ids) {
        logger().debugf("Removing snapshot: %s", id);
        if (auto r = deleteSnapshotBranchesAndData(id); !r)
            return errorf("Failed to delete branches and data for snapshot: %s, err: %w", id, r.error());
    }
    // Commits become unreachable only once their refs are gone, so one prune after the loop serves
    // all the IDs.
    pruneOSTreeRepos();
    logger().infof("Successfully removed %d snapshots", ids.size());
    return {};
}

// A failed ref delete ends the call, while trouble with the data directory is only logged.
Result<void> OSTreeManager::deleteSnapshotBranchesAndData(const std::string& id) {
    std::string ref = snapshotRef(id);
    std::string inc = incrementRef(id);
    logger().debugf("Deleting snapshot branch: %s from repo: %s", ref, sysRepo);
    TRY_WRAP(ostree::lib::DeleteRefs(sysRepo, {ref}), "failed to delete system branch: %s, err: %w", ref);
    logger().debugf("Deleting snapshot branch: %s from repo: %s", ref, extRepo);
    TRY_WRAP(ostree::lib::DeleteRefs(extRepo, {ref}), "failed to delete data branch: %s, err: %w", ref);
    logger().debugf("Deleting snapshot branch: %s from repo: %s", inc, extRepo);
    // Done for a snapshot without an incremental layer too: only the ID is known here, not the
    // entry's flag.
    TRY_WRAP(ostree::lib::DeleteRefs(extRepo, {inc}), "failed to delete data incremental branch: %s, err: %w", inc);

    std::string dir = snapshotDataDir(id);
    if (dir.empty()) {
        // An ID from the list that would lead out of snapDir names no data directory.
        logger().warningf("Error removing %s: %s\n", id, "not a snapshot data directory name");
        return {};
    }
    logger().debugf("Deleting backup data: %s", dir);
    // Through the snapshot directory as it is opened now: a link there is refused.
    auto snapFd = file::openFixedDir(snapDir);
    auto removed = snapFd ? file::removeAllAt(snapFd->get(), id, dir) : Unexpected(snapFd.error());
    // A directory that is already gone is the state wanted, so ENOENT passes without a warning.
    if (!removed && !isErrno(removed.error(), ENOENT))
        logger().warningf("Error removing %s: %s\n", dir, removed.error().text());
    return {};
}

void OSTreeManager::pruneOSTreeRepos() {
    // Inside a rollback the prunes wait for the garbage collection at its end.
    auto sysWarn = [](const std::string&, const Error& e) {
        logger().warningf("failed to prune refs only in system repo: %s", e.text());
    };
    auto extWarn = [](const std::string&, const Error& e) {
        logger().warningf("failed to prune refs only in data repo: %s", e.text());
    };
    logger().debugf("Removes unreachable commits in system repo: %s", sysRepo);
    // The same warning function serves both ways: handed to deferPrune for a prune that is put
    // off, called directly for one that fails at once. A failed prune does not fail the delete,
    // whose refs are already gone.
    if (!admin::deferPrune(sysRepo, sysWarn))
        if (auto r = ostree::lib::PruneRefsOnly(sysRepo); !r) sysWarn(sysRepo, r.error());
    logger().debugf("Removes unreachable commits in data repo: %s", extRepo);
    if (!admin::deferPrune(extRepo, extWarn))
        if (auto r = ostree::lib::PruneRefsOnly(extRepo); !r) extWarn(extRepo, r.error());
}

}  // namespace vt::snapshot
