#include "internal/subcmd/admin/lifecycle/undeploy.h"

#include <vector>

#include "internal/subcmd/admin/engine/commit.h"
#include "internal/subcmd/admin/engine/config.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "internal/subcmd/admin/engine/status.h"
#include "internal/subcmd/admin/gc/cascade.h"
#include "internal/subcmd/admin/lifecycle/kernels.h"
#include "internal/subcmd/admin/lifecycle/list_commit.h"
#include "internal/subcmd/cmdutil/history.h"
#include "pkg/base/format.h"
#include "pkg/booted/booted.h"
#include "pkg/deployid/deployid.h"

namespace vt::admin {

Result<void> undeploy(const std::string& deployRef) {
    AdminStatus st =
        TRY_WRAP(getAdminStatus(std::string(kPersistentRoot), AddHiddenBooted::No), "failed to get admin status: %w");
    interfaces::DeployInfo target = TRY(resolveDeployRef(st.deploys, deployRef));

    if (target.IsBooted) return errorf("cannot undeploy the current deployment");
    if (st.deploys.size() == 1) return errorf("cannot undeploy the last visible deployment");
    std::string bootedID = TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
    // The new mainline that a refresh made to replace the running deployment: without it the
    // next boot would lose what the refresh folded in.
    if (target.Index == 0 && !bootedID.empty() && target.Replace == bootedID)
        return errorf("cannot undeploy the replacement mainline deployment at index 0");

    deployid::DeployIDParts parts =
        TRY_WRAP(deployid::SplitDeployID(target.DataDeployID), "failed to split deploy ID: %w");
    cmdutil::SetLogInfo(parts.commitID, target.DataDeployID);

    std::vector<std::string> ids;
    for (const auto& d : st.deploys)
        if (d.DataDeployID != target.DataDeployID) ids.push_back(d.DataDeployID);
    // Without the default, the next entry becomes the one GRUB boots from /boot: its kernels
    // must be there to be copied once the list is committed.
    const bool newDefault = target.Index == 0;
    if (newDefault) TRY_WRAP(ensureKernelDir(ids.front()), "failed to restore kernels of deployment %s: %w", ids.front());

    // The new list carries no expired entry: the expired deployment goes with this rewrite.
    StatusCommit tx = TRY_WRAP(StatusCommit::withList(ids, ""), "failed to write admin status: %w");
    if (newDefault) {
        // /boot holds the removed default's kernels: once it has left the live list, the stale
        // clean-up of the next changing command syncs the live default's back, should this run
        // end before it does so itself.
        TRY_WRAP(writeBootSyncMarker(target.DataDeployID), "failed to write %s: %w", kBootSyncMarker);
        if (auto r = pinAndCommit(tx); !r) {
            removeBootSyncMarker();
            return Unexpected(r.error());
        }
        TRY(syncKernelFromImmutableToBoot(ids.front()));
        removeBootSyncMarker();
    } else {
        TRY(pinAndCommit(tx));
    }

    printOut("Undeploy index %d successfully.\n", target.Index);
    if (auto r = gcDeployCascade(DryRun::No); !r) logger().warningf("Failed to clean unused deploy: %v", r.error());
    return ok();
}

}  // namespace vt::admin
