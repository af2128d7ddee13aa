/*
 * Makes another listed deployment the default boot entry by rewriting the order of the status
 * list. setDefaultOS turns an ID into an index and hands over to setDefaultOSWithIdx, which gets
 * the new order from reorderDeployIDList, puts it into a StatusCommit and ends with pinAndCommit.
 * A returning deployment's kernels and the previous default's configuration are dealt with before
 * that last call, so a failure in either returns with the new order uncommitted.
 * getDefaultDeployID only reads the head of the stored list.
 */
#include "internal/subcmd/admin/lifecycle/default_entry.h"

#include <algorithm>

#include "internal/deploycfg/deploycfg.h"
#include "internal/subcmd/admin/deploy/sysversion.h"
#include "internal/subcmd/admin/engine/commit.h"
#include "internal/subcmd/admin/engine/config.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "internal/subcmd/admin/engine/status.h"
#include "internal/subcmd/admin/lifecycle/kernels.h"
#include "internal/subcmd/admin/lifecycle/list_commit.h"
#include "pkg/base/format.h"
#include "pkg/base/timefmt.h"
#include "pkg/booted/booted.h"
#include "pkg/deployid/deployid.h"

namespace vt::admin {

// With ids {A, B, C}, index 2 and expired E, keeping the previous default gives {C, A, B}, while
// removing it gives {C, B, E}. The expired ID of the result stays empty in both cases, as E is
// either dropped or now a visible entry.
ReorderedList reorderDeployIDList(const std::vector<std::string>& ids, int64_t index, RemovePrevious removePrevious,
                                  const std::string& expiredID) {
    if (ids.empty() || index < 0 || index >= static_cast<int64_t>(ids.size())) return ReorderedList{ids, expiredID, ""};
    const auto pos = static_cast<size_t>(index);
    ReorderedList out;
    out.previousDefault = ids.front();
    std::vector<std::string> rest;
    for (size_t i = 0; i < ids.size(); ++i)
        if (i != pos) rest.push_back(ids[i]);
    out.ids.push_back(ids[pos]);
    if (removePrevious == RemovePrevious::No) {
        logger().debugf("The previous default deployment will be retained");
        out.ids.insert(out.ids.end(), rest.begin(), rest.end());
    } else {
        logger().debugf("The previous default deployment will be removed");
        // For an index above 0 the first element of rest is the previous default, so starting one
        // further leaves it out.
        out.ids.insert(out.ids.end(), rest.begin() + 1, rest.end());
        if (!expiredID.empty()) out.ids.push_back(expiredID);
    }
    return out;
}

namespace {

// The previous default stays in the list as the second entry: its time and version say when
// it last was the default and what it runs.
Result<void> refreshPreviousDefault(const std::string& id) {
    const std::string cfgPath = deployConfigPath(id);
    deploycfg::Config cfg = TRY_WRAP(deploycfg::Load(cfgPath), "failed to load deploy config: %w");
    // Only the time and the system version change; the other keys are written back as loaded.
    cfg.Time = Time::now().unix();
    std::string bootedID = TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
    // The booted deployment's version is read from the running root, any other's is looked up by
    // its deploy ID.
    if (id == bootedID) {
        cfg.SystemVersion = getSystemVersion("/");
        logger().debugf("System version for deployment %s: %s", id, cfg.SystemVersion);
    } else if (auto v = getSystemVersionForDataDeploy(id); v) {
        cfg.SystemVersion = *v;
    } else {
        // Not fatal: the configuration keeps the version it was loaded with and is still written
        // with the new time.
        logger().warningf("failed to get system version for deployment %s: %v", id, v.error());
    }
    TRY_WRAP(deploycfg::Write(cfgPath, cfg), "failed to write deploy config: %w");
    return ok();
}

}  // namespace

Result<void> setDefaultOSWithIdx(const std::vector<interfaces::DeployInfo>& deploys, int64_t index,
                                 RemovePrevious removePrevious, const std::string& expiredID) {
    if (index < 0 || index >= static_cast<int64_t>(deploys.size())) return errorf("index %d out of range", index);
    // Returns before a StatusCommit exists, so neither list nor configuration is touched, and the
    // reorder below sees an index of 1 or more.
    if (index == 0) {
        logger().warningf("No need to set the first deployment as the default deployment");
        return ok();
    }
    std::vector<std::string> ids;
    for (const auto& d : deploys) ids.push_back(d.DataDeployID);
    ReorderedList next = reorderDeployIDList(ids, index, removePrevious, expiredID);

    // The garbage collection takes the expired deployment's kernel directory; an entry of the
    // menu must boot its own kernels, so the directory is back before the menu names it.
    if (removePrevious == RemovePrevious::Yes && !expiredID.empty() &&
        std::find(next.ids.begin(), next.ids.end(), expiredID) != next.ids.end())
        TRY_WRAP(ensureKernelDir(expiredID), "failed to restore kernels of deployment %s: %w", expiredID);

    StatusCommit tx = TRY_WRAP(StatusCommit::withList(next.ids, next.expiredID), "failed to write admin status: %w");
    if (removePrevious == RemovePrevious::Yes)
        logger().debugf(
            "No need to update the timestamp of the replaced deployment, because the replaced deployment will be "
            "removed.");
    else
        TRY(refreshPreviousDefault(next.previousDefault));

    TRY(pinAndCommit(tx));
    printOut("Successfully set the OS at index %d as the default OS.\n", index);
    return ok();
}

Result<void> setDefaultOS(const std::string& dataDeployID, RemovePrevious removePrevious) {
    AdminStatus st =
        TRY_WRAP(getAdminStatus(std::string(kPersistentRoot), AddHiddenBooted::No), "failed to get admin status: %w");
    // The index is a position in st.deploys and the new list is built from that same vector, so
    // both must come from one reading of the status.
    auto pos = findDeploy(st.deploys, [&](const interfaces::DeployInfo& d) { return d.DataDeployID == dataDeployID; });
    if (!pos) return errorf("failed to find deploy %s in admin status", dataDeployID);
    return setDefaultOSWithIdx(st.deploys, *pos, removePrevious, st.expiredID);
}

Result<std::string> getDefaultDeployID() {
    deployid::StatusList list =
        TRY_WRAP(deployid::ReadStatusList(std::string(kStatusListFile)), "failed to read admin status: %w");
    // Calling front() on an empty vector is undefined, so an empty list has to become an error
    // first.
    if (list.deployIDs.empty()) return errorf("no deployment found");
    return list.deployIDs.front();
}

}  // namespace vt::admin
