// The status list as the engine sees it: the visible deployments read into DeployInfo records,
// the placement of a new deployment by its deploy type, and the pending list written beside
// the live one. The live list is never replaced here: the boot-menu commit (commit.h) renames
// the pending list over it once the menu was generated from it.
//
//   AdminStatus st = TRY(getAdminStatus("/persistent", AddHiddenBooted::Yes));
//   PlacedList next = TRY(placeDeploy(st.deploys, newID, {DeployPushFront}, 1, st.expiredID));
//   std::string pending = TRY(writeAdminStatusTemp("/persistent", next.ids, next.expiredID));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "internal/interfaces/interfaces.h"
#include "pkg/base/error.h"

namespace vt::admin {

using interfaces::DeployInfo;
using interfaces::DeployType;

enum class AddHiddenBooted { No, Yes };
// The deprecated --append form of the legacy placement.
enum class LegacyAppend { No, Yes };

struct AdminStatus {
    std::vector<DeployInfo> deploys;  // list order; a hidden booted record second
    std::string expiredID;
};

// Where a new deployment goes. `replacedID` is set only by the refresh placement: the
// deployment it names leaves the list wherever it stands, where type 2 drops the first entry.
struct DeployPlacement {
    DeployType type = interfaces::DeployPushFront;
    std::string replacedID{};

    static DeployPlacement refresh(std::string replaced) {
        return DeployPlacement{interfaces::DeployReplaceFront, std::move(replaced)};
    }
};

// The content of a list to be written: the visible IDs, default first, and the expired ID.
struct PlacedList {
    std::vector<std::string> ids;
    std::string expiredID;
    bool operator==(const PlacedList&) const = default;
};

// The index of the first record for which `pred` holds; none: "deploy not found" (the
// position -1 of the callers' view).
Result<int> findDeploy(const std::vector<DeployInfo>& list, const std::function<bool(const DeployInfo&)>& pred);

// Reads <root>/ostree/data/status.list. Listed IDs without a checkout are skipped with a
// warning and use up no index; with AddHiddenBooted::Yes an unlisted booted deployment is
// added as a hidden record behind the first listed one.
Result<AdminStatus> getAdminStatus(const std::string& persistentRoot, AddHiddenBooted addHidden);

// The placement itself, without any file: `records` as getAdminStatus gives them with the
// hidden booted record, trimmed to maxBackupDeploys + 1 IDs behind which the next one becomes
// the expired ID (else `oldExpiredID` stays). Types 1, 2, 3 and 5; anything else is
// "invalid deploy type: %d".
Result<PlacedList> placeDeploy(const std::vector<DeployInfo>& records, const std::string& newID,
                               const DeployPlacement& placement, int64_t maxBackupDeploys,
                               const std::string& oldExpiredID);
// The legacy placement (type 4): at most three IDs, the expired ID unchanged. `records` has no
// hidden record (for an empty list, the caller puts the booted deployment there).
PlacedList placeDeployLegacy(const std::vector<DeployInfo>& records, const std::string& newID, LegacyAppend append,
                             const std::string& oldExpiredID);

// The bytes of a list file: one ID a line, then "expired:<ID>" when there is one.
std::string formatStatusList(const std::vector<std::string>& ids, const std::string& expiredID);

// Computes the list for types 1, 2, 3 and 5 (and the refresh placement) with the configured
// max-backup-deploys and writes it as a pending list; gives its path.
Result<std::string> updateDeployStatus(const std::string& persistentRoot, const std::string& newID,
                                       const DeployPlacement& placement);
Result<std::string> updateDeployStatusLegacy(const std::string& persistentRoot, const std::string& newID,
                                             LegacyAppend append);

// Validates and writes a new, flushed "status.list-*" file beside the live list; gives its path.
Result<std::string> writeAdminStatusTemp(const std::string& persistentRoot, const std::vector<std::string>& ids,
                                         const std::string& expiredID);

}  // namespace vt::admin
