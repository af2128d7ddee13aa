/*
 * Reads the deployment list of a persistent root into records, works out the list that results
 * from adding a new deployment, and writes that list to a pending file beside the live one. The
 * two update functions chain these steps: getAdminStatus gives the records, placeDeploy or
 * placeDeployLegacy turns them into IDs without touching a file, and writeAdminStatusTemp
 * validates and stores them. The Hidden flag ties reading to placing: a hidden record takes part
 * in the decisions but is filtered out before the IDs are written. The one state kept between
 * calls is the set of configuration warnings already given, guarded by a mutex.
 */
#include "internal/subcmd/admin/engine/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "internal/deploycfg/deploycfg.h"
#include "internal/global/global.h"
#include "internal/subcmd/admin/engine/config.h"
#include "internal/subcmd/admin/engine/helpers.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/marks.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/fd.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/file/file.h"
#include "pkg/booted/booted.h"
#include "pkg/deployid/deployid.h"

namespace vt::admin {

namespace {

std::string dataDir(const std::string& root) { return path::join(root, kDataDirRel); }
// The configuration and the rollback mark lie beside this directory, under the same <id>, not
// inside it.
std::string checkoutDir(const std::string& root, const std::string& id) {
    return path::join(root, kDataDirRel, id, kCheckoutName);
}

// 0 when the path exists, else the errno of the failed query.
int statErrno(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? 0 : errno;
}

// On standard error, once a run for each file: the status is read several times by one command.
void warnUnreadableConfig(const Error& err) {
    static std::mutex mu;
    static std::set<std::string> warned;
    std::lock_guard lock(mu);
    // The key is the whole error text, so a file that later fails for a different reason is
    // reported again. The insert happens under the lock, so two threads meeting the same error
    // print it once.
    if (!warned.insert(err.text()).second) return;
    logger().warningf("failed to load deploy config: %v", err);
    printErr("Warning: failed to load deploy config: %s\n", err.text());
}

// The record of a deployment whose checkout exists.
Result<DeployInfo> readRecord(const std::string& root, const std::string& id, const std::string& bootedID) {
    std::string checkout = checkoutDir(root, id);
    DeployInfo d;
    d.DataDeployID = id;
    d.SystemDeployID = TRY_WRAP(deployid::ReadOstreeParentFile(checkout), "failed to read ostree parent file: %w");
    // Set before the configuration is loaded, because it decides whether a failed load ends the
    // call or is only a warning.
    d.IsBooted = id == bootedID;
    auto loaded = deploycfg::Load(path::join(root, kDataDirRel, id, kConfigName));
    if (!loaded) {
        if (d.IsBooted) return errorf("failed to load deploy config: %w", loaded.error());
        // One unreadable configuration must lock no command out (the undeploy of that very
        // deployment included): the record goes on without what the file would have told.
        warnUnreadableConfig(loaded.error());
        // Leaves Time at 0 and Replace and SystemVersion empty. The IDs, the booted flag and the
        // rollback mark do not come from this file and stay correct.
        loaded = deploycfg::Config{};
    }
    const deploycfg::Config& cfg = *loaded;
    d.IsRollbackBackup = rollbackBackupMarkFileExists(path::join(root, kDataDirRel, id, kRollbackBackupMark));
    d.Time = cfg.Time;
    d.Replace = cfg.Replace;
    // For the booted deployment the running system is asked, since the version stored in its
    // configuration may be stale.
    d.SystemVersion = d.IsBooted ? getSystemVersion("/") : cfg.SystemVersion;
    return d;
}

// Turns records into the IDs to be written, in the same order. Placement can thus take a
// deployment off the list by setting Hidden, without erasing the record.
std::vector<std::string> visibleIDs(const std::vector<DeployInfo>& list) {
    std::vector<std::string> ids;
    for (const auto& d : list)
        if (!d.Hidden) ids.push_back(d.DataDeployID);
    return ids;
}

}  // namespace

// Linear search that stops at the first match. Having no match is an error result rather than a
// special index, so callers must test it before using the value.
Result<int> findDeploy(const std::vector<DeployInfo>& list, const std::function<bool(const DeployInfo&)>& pred) {
    for (size_t i = 0; i < list.size(); ++i)
        if (pred(list[i])) return static_cast<int>(i);
    return errorf("deploy not found");
}

Result<AdminStatus> getAdminStatus(const std::string& root, AddHiddenBooted addHidden) {
    deployid::StatusList list =
        TRY_WRAP(deployid::ReadStatusList(path::join(root, kStatusListRel)), "failed to read admin status: %w");
    AdminStatus out;
    // An empty list ends here, before the booted ID is asked for: the result has no records and no
    // expired ID, even with AddHiddenBooted::Yes.
    if (list.deployIDs.empty()) return out;
    std::string booted = TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted commit ID idx: %w");
    int index = 0;
    bool bootedListed = false;
    for (const auto& id : list.deployIDs) {
        std::string checkout = checkoutDir(root, id);
        // Whatever makes stat fail counts as a missing checkout here, not just ENOENT.
        if (statErrno(checkout) != 0) {
            logger().warningf("Deploy checkout directory %s not found", checkout);
            continue;
        }
        // A record that cannot be read fails the whole status; only a missing checkout is skipped.
        DeployInfo d = TRY(readRecord(root, id, booted));
        // Counted after the skip, so the numbers have no gaps: for [a, missing, b], a gets 0 and b
        // gets 1.
        d.Index = index++;
        bootedListed = bootedListed || d.IsBooted;
        out.deploys.push_back(std::move(d));
    }
    if (addHidden == AddHiddenBooted::Yes && !bootedListed) {
        std::string checkout = checkoutDir(root, booted);
        if (statErrno(checkout) != 0) {
            logger().warningf("Deploy checkout directory %s not found", checkout);
        } else {
            DeployInfo d = TRY(readRecord(root, booted, booted));
            d.Hidden = true;
            // Shares index 0 with the first listed record, so the listed ones keep their own
            // numbers. Index is therefore not the position in the vector: [a, b] with a hidden h
            // becomes a(0), h(0), b(1).
            d.Index = 0;
            // Behind the first listed record, whose place as the default stays first.
            auto at = out.deploys.empty() ? out.deploys.end() : out.deploys.begin() + 1;
            out.deploys.insert(at, std::move(d));
        }
    }
    out.expiredID = list.expiredID;
    return out;
}

Result<PlacedList> placeDeploy(const std::vector<DeployInfo>& records, const std::string& newID,
                               const DeployPlacement& placement, int64_t maxBackupDeploys,
                               const std::string& oldExpiredID) {
    DeployInfo n;
    n.DataDeployID = newID;
    std::vector<DeployInfo> result;
    switch (placement.type) {
        case interfaces::DeployPushFront: {
            logger().debugf("Deploy type: push front");
            if (records.empty()) {
                result = {n};
                break;
            }
            const DeployInfo& front = records.front();
            // The front entry survives if it is booted, or if the deployment named by its Replace
            // is. A hidden booted record counts as well, which is why the caller must pass it in.
            // With A in front, not booted, and A.Replace naming the booted H, [A, H] becomes [n,
            // A, H]; were neither booted, it would become [n, H].
            bool keep = front.IsBooted;
            if (!keep) {
                auto replaced = findDeploy(records, [&](const DeployInfo& d) { return d.DataDeployID == front.Replace; });
                keep = replaced && records[static_cast<size_t>(*replaced)].IsBooted;
            }
            logger().debugf("Should keep first item: %t", keep);
            result = {n};
            if (keep) {
                result.insert(result.end(), records.begin(), records.end());
            } else {
                logger().debugf("Replace the first item");
                result.insert(result.end(), records.begin() + 1, records.end());
            }
            break;
        }
        case interfaces::DeployReplaceFront: {
            logger().debugf("Deploy type: replace front");
            // Works on a copy, since entries leave by being marked Hidden: [A, B] becomes [n, A
            // hidden, B], written as n, B. This holds for a booted A too. A replacedID that
            // matches no record removes nothing.
            std::vector<DeployInfo> rest = records;
            if (!placement.replacedID.empty()) {
                // A refresh: the deployment it replaces leaves the list wherever it stands.
                for (auto& d : rest) {
                    if (d.DataDeployID == placement.replacedID) {
                        d.Hidden = true;
                        break;
                    }
                }
            } else if (!rest.empty()) {
                rest.front().Hidden = true;
            }
            result = {n};
            result.insert(result.end(), rest.begin(), rest.end());
            break;
        }
        case interfaces::DeployInsertSecond: {
            logger().debugf("Deploy type: insert at second");
            result = records;
            auto at = result.end();
            for (auto it = result.begin(); it != result.end(); ++it) {
                // Searches by Index, not by position, because a hidden record may stand second.
                // For a(0), h(0, hidden), b(1) the new one goes before b, and the visible list is
                // a, n, b. With no record of index 1 it goes to the end, so an empty list gives
                // just n.
                if (it->Index == 1) {
                    at = it;
                    break;
                }
            }
            result.insert(at, n);
            break;
        }
        case interfaces::DeployDeleteOthers:
            logger().debugf("Deploy type: delete other snapshots and deployments");
            // The booted deployment leaves the list as well. The expired ID passed in is kept, as
            // nothing is trimmed from a single entry.
            result = {n};
            break;
        default:
            return errorf("invalid deploy type: %d", static_cast<int64_t>(placement.type));
    }
    // Hidden records are dropped before trimming, so they take up no backup slot and cannot become
    // the expired ID.
    PlacedList out{visibleIDs(result), oldExpiredID};
    if (maxBackupDeploys < 0) maxBackupDeploys = 0;
    // One place for the default plus the backups; a negative setting counts as 0. With a maximum
    // of 1, [n, A, B, C] is cut to [n, A] and B becomes the expired ID, while C appears in
    // neither.
    size_t keep = static_cast<size_t>(maxBackupDeploys) + 1;
    if (out.ids.size() > keep) {
        out.expiredID = out.ids[keep];
        out.ids.resize(keep);
    }
    return out;
}

// Does not look at Hidden, so a hidden record would be written out like a listed one.
PlacedList placeDeployLegacy(const std::vector<DeployInfo>& records, const std::string& newID, LegacyAppend append,
                             const std::string& oldExpiredID) {
    PlacedList out{{newID}, oldExpiredID};
    auto add = [&](size_t from) {
        for (size_t i = from; i < records.size(); ++i) out.ids.push_back(records[i].DataDeployID);
    };
    if (append == LegacyAppend::Yes) {
        // Only three IDs fit, so a booted third entry would be cut off by the new one. Dropping
        // the first instead keeps it: [A, B, C booted] gives [n, B, C], otherwise [n, A, B].
        add(records.size() >= 3 && records[2].IsBooted ? 1 : 0);
    } else if (!records.empty()) {
        // A booted front entry is kept, another is replaced: [A booted, B] gives [n, A, B], but
        // [A, B booted] gives [n, B].
        add(records.front().IsBooted ? 0 : 1);
    }
    if (out.ids.size() > 3) out.ids.resize(3);
    return out;
}

std::string formatStatusList(const std::vector<std::string>& ids, const std::string& expiredID) {
    std::string content;
    for (const auto& id : ids) content += id + "\n";
    if (!expiredID.empty()) content += vt::sprintf("%s:%s\n", "expired", expiredID);
    return content;
}

Result<std::string> updateDeployStatus(const std::string& root, const std::string& newID,
                                       const DeployPlacement& placement) {
    // The hidden booted record is needed for the push-front decision when the list does not name
    // the booted deployment.
    AdminStatus st = TRY_WRAP(getAdminStatus(root, AddHiddenBooted::Yes), "failed to get admin status: %w");
    PlacedList next = TRY(placeDeploy(st.deploys, newID, placement, global::config().maxBackupDeploys, st.expiredID));
    return TRY_WRAP(writeAdminStatusTemp(root, next.ids, next.expiredID), "failed to write admin status: %w");
}

Result<std::string> updateDeployStatusLegacy(const std::string& root, const std::string& newID, LegacyAppend append) {
    AdminStatus st = TRY_WRAP(getAdminStatus(root, AddHiddenBooted::No), "failed to get admin status: %w");
    // Also reached when IDs are listed but none has a checkout. The booted deployment then stands
    // in as the sole record, and either append mode gives [n, booted].
    if (st.deploys.empty()) {
        std::string booted = TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
        std::string checkout = checkoutDir(root, booted);
        int e = statErrno(checkout);
        // Only a checkout known to be absent is passed over, leaving the new ID alone in the list.
        // Another stat error proves nothing about the checkout, so it ends the call.
        if (e == ENOENT) {
            logger().debugf("Deploy checkout directory %s not found", checkout);
        } else if (e != 0) {
            return errorf("failed to check deploy checkout directory: %w", sysError("stat", checkout, e));
        } else {
            DeployInfo d;
            d.DataDeployID = booted;
            d.SystemDeployID = TRY_WRAP(getBootedSystemDeployID(), "failed to read ostree parent file: %w");
            d.IsBooted = true;
            st.deploys.push_back(std::move(d));
        }
    }
    PlacedList next = placeDeployLegacy(st.deploys, newID, append, st.expiredID);
    return TRY_WRAP(writeAdminStatusTemp(root, next.ids, next.expiredID), "failed to write admin status temp file: %w");
}

Result<std::string> writeAdminStatusTemp(const std::string& root, const std::vector<std::string>& ids,
                                         const std::string& expiredID) {
    logger().debugf("Write temp admin status, deploy IDs: %+v, expired deploy ID: %s", ids, expiredID);
    // Comes before anything is created, so a duplicate ID, or an expired ID that is also listed,
    // leaves no file behind.
    TRY_WRAP(deployid::ValidateDeployIDs(ids, expiredID), "invalid deploy IDs: %w");
    // Made (and removed) through the directory's descriptor, opened without following a link.
    const std::string dir = dataDir(root), pattern = std::string(kStatusListTempPrefix) + "*";
    // Must be declared before the clean-up guard, which holds a reference to it: locals are
    // destroyed in reverse order, so the descriptor is still open when the guard unlinks.
    auto dirFd = file::openFixedDir(dir);
    if (!dirFd) {
        const Errno* e = as<Errno>(dirFd.error());
        // A link at the data directory is reported as it stands, naming the directory; other
        // system errors are reworded to name the file pattern.
        if (isErrno(dirFd.error(), ELOOP) || !e) return errorf("failed to create temp file: %w", dirFd.error());
        // What the creation itself would have said.
        return errorf("failed to create temp file: %w", sysError("open", path::join(dir, pattern), e->code));
    }
    file::TempFile tmp = TRY_WRAP(file::createTempAt(dirFd->get(), dir, pattern), "failed to create temp file: %w");
    // A half-written list is removed at once rather than left for the stale clean-up, which
    // would take it for a list the menu may have been generated from.
    ScopeGuard removeTmp([&dirFd, name = path::base(tmp.path)] { ::unlinkat(dirFd->get(), name.c_str(), 0); });
    TRY_WRAP(writeAll(tmp.fd.get(), formatStatusList(ids, expiredID), tmp.path), "failed to write temp file: %w");
    // Sets the mode to exactly 0644, whatever the umask or the mode the file was created with.
    if (::fchmod(tmp.fd.get(), 0644) != 0)
        return errorf("failed to chmod temp file: %w", sysError("chmod", tmp.path, errno));
    // Flushed before the path is handed out, so that a later rename does not put a list in place
    // whose content has not reached the disk.
    if (::fsync(tmp.fd.get()) != 0) return errorf("failed to sync temp file to disk: %w", sysError("sync", tmp.path, errno));
    // Closing can still report a failed write, so its result is checked while the guard is armed.
    TRY_WRAP(tmp.fd.close(tmp.path), "failed to sync temp file to disk: %w");
    // Last step before success: an earlier return removes the file, and from here on it belongs to
    // the caller.
    removeTmp.dismiss();
    return tmp.path;
}

}  // namespace vt::admin
