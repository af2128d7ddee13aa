// The default boot entry: the first visible ID of the status list, from which GRUB boots by
// default. Another listed deployment becomes the default by reordering the list (keeping the
// previous default second, or dropping it), pinning the new list with refs of a fresh major
// number and regenerating the menu from the pending list, which only then replaces the live one.
//
//   TRY(setDefaultOS(bootedID, RemovePrevious::No));
//   AdminStatus st = TRY(getAdminStatus("/persistent", AddHiddenBooted::No));
//   TRY(setDefaultOSWithIdx(st.deploys, 2, RemovePrevious::No, st.expiredID));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/interfaces/interfaces.h"
#include "pkg/base/error.h"

namespace vt::admin {

// Whether the previous default stays in the list (as its second entry) or leaves it.
enum class RemovePrevious { No, Yes };

struct ReorderedList {
    std::vector<std::string> ids;  // default first
    std::string expiredID;         // always empty after a reorder of a valid index
    std::string previousDefault;   // empty when nothing was reordered
    bool operator==(const ReorderedList&) const = default;
};

// The chosen ID first. Keeping the previous default drops the expired ID; removing it brings
// the expired ID back as the last visible one. An empty list or an index out of range gives
// the list and the expired ID unchanged and no previous default.
ReorderedList reorderDeployIDList(const std::vector<std::string>& ids, int64_t index, RemovePrevious removePrevious,
                                  const std::string& expiredID);

// Makes deploys[index] the default. Index 0 changes nothing (a warning). A kept previous
// default gets the current time and its system version in its configuration. An expired
// deployment that comes back into the list gets its kernel directory back first, so that
// every entry of the new menu boots its own kernels.
// Prints "Successfully set the OS at index %d as the default OS.\n" on success.
Result<void> setDefaultOSWithIdx(const std::vector<interfaces::DeployInfo>& deploys, int64_t index,
                                 RemovePrevious removePrevious, const std::string& expiredID);
// The same for the listed deployment with that data deploy ID.
Result<void> setDefaultOS(const std::string& dataDeployID, RemovePrevious removePrevious);
// The first visible ID of the raw status list (even when its checkout is missing).
Result<std::string> getDefaultDeployID();

}  // namespace vt::admin
