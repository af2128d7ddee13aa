// Deploy IDs (a 64-hex-digit commit ID, a point and an index), the status list of visible
// deployments and the ostree-parent file of a data checkout.
//
//   auto parts = TRY(deployid::SplitDeployID(id));          // {commit, "0"} for a bare commit
//   if (!deployid::isValidDeployID(id)) return errorf("invalid data deploy ID: %s", id);
//   TRY(deployid::writeOstreeParentFile(checkout, sysDeployID));
//   auto list = TRY(deployid::ReadStatusList(std::string(paths::kStatusListFile)));
//   std::string next = TRY(deployid::GetNextDeployID(kDataDir, commit, {kOverlayDataDir}));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vt::deployid {

inline constexpr std::string_view kOstreeParentFile = "usr/share/vantrel/state/ostree-parent";
inline constexpr std::string_view kLegacyOstreeParentFile = "usr/ostree-parent";

struct DeployIDParts {
    std::string commitID;
    std::string index;  // as written; "0" for an ID without index
};

struct StatusList {
    std::vector<std::string> deployIDs;  // default first
    std::string expiredID;               // empty when the list names none
};

bool isHexChar(char c);
bool IsHexString(std::string_view s);
bool IsValidCommitID(std::string_view s);

Result<DeployIDParts> SplitDeployID(std::string_view deployID);
// 64 hexadecimal digits, a point and a decimal index (optionally signed, 64-bit).
bool isValidDeployID(std::string_view text);
// What SplitDeployID accepts (the index may be left out) that is also one plain path
// component: no slash and no backslash.
bool isSafeDeployID(std::string_view id);

// The commit ID with the next index not used by any entry named "<commit ID>.*" in the
// directories; a directory that does not exist contributes nothing.
Result<std::string> GetNextDeployID(const std::string& dir, const std::string& commitID,
                                    const std::vector<std::string>& moreDirs = {});

// A missing file reads as an empty list. A damaged list fails, naming the file: a line that is
// no deploy ID (nor "expired:" and one), or a list that names no deployment while the directory
// beside it holds deployments other than the booted one (their IDs are in the error).
Result<StatusList> ReadStatusList(const std::string& path);
// Fails on the first line that is no deploy ID, naming its number; blank lines and the blanks
// around an ID do not count.
Result<StatusList> ParseStatusList(std::string_view content);
Result<void> ValidateDeployIDs(const std::vector<std::string>& deployIDs, const std::string& expiredID);
std::vector<std::string> UniqueSliceString(const std::vector<std::string>& list);

// The system deploy ID recorded in a data checkout rooted at `root`.
Result<std::string> ReadOstreeParentFile(const std::string& root);
// Replaces root/usr/share/vantrel/state/ostree-parent with the ID and a line end. The tree may
// come from outside: a symbolic link on the way, at or below an absolute root as above it, is
// refused, never followed.
Result<void> writeOstreeParentFile(const std::string& root, const std::string& sysDeployID);

}  // namespace vt::deployid
