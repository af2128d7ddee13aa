// The refresh of the booted deployment's modification layers: its lower layer (with a full
// merge its upper layer too) folded into new base commits, deployed as the deployment that
// replaces the booted one at its next boot. A per-boot flag makes a second refresh a no-op.
//
//   std::string newID = TRY(refresh(interfaces::FullMerge::No));   // empty: nothing deployed
//   TRY(Refresh(interfaces::FullMerge::Yes));                       // admin deploy --refresh
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/interfaces/interfaces.h"
#include "internal/subcmd/admin/gc/detail.h"
#include "pkg/base/error.h"

namespace vt::admin {

// The whole operation of `admin deploy --refresh`: under the shutdown inhibitor, with the
// full merge only when the configuration allows it, and "grub-reboot 0" afterwards.
Result<void> Refresh(interfaces::FullMerge fullMerge);

// The refresh itself with the effective full-merge choice; gives the new data deploy ID, empty
// when no deployment was made (skipped by the flag, or the single-layer case).
Result<std::string> refresh(interfaces::FullMerge fullMerge);

// The status-list entry a refresh of the booted deployment stands in for: the booted
// deployment when it is listed, else an entry made to replace it (a refresh of this boot that
// awaits its reboot), else the booted ID, which leaves every listed entry in place.
std::string refreshReplacedEntry(const std::string& bootedID);

// The refresh flag files in the order they are looked for.
std::vector<std::string> refreshFlagPaths();
// The first of `paths` that exists.
std::optional<std::string> findRefreshFlag(const std::vector<std::string>& paths);
// Removes each; failures other than a missing file are warnings.
void removeRefreshFlags(const std::vector<std::string>& paths);

// Takes back a refresh of this boot that still heads the list: the booted deployment returns
// to the front in its place, every other entry stays.
Result<void> undoRefreshDeploy(const std::string& bootedID, const std::vector<interfaces::DeployInfo>& list,
                               const std::string& expiredID, const std::vector<std::string>& flagPaths);

// The single-layer case: the booted configuration gets a new upper layer over the old one.
Result<void> createNewUpperDir(const deployConfig& cfg, int64_t startTime);

}  // namespace vt::admin
