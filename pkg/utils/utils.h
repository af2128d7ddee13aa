// Small utilities and probes of the running system: size texts, random identifiers, path
// containment, the root and chroot tests, block devices by label, the distribution's display
// name and UI language, modification times, hook programs and the directories of one deployment.
//
//   std::string id = TRY(utils::GenerateRandHash(16));
//   logger.infof("merged %s", utils::HumanReadableSize(bytes));
//   auto [ok, output] = utils::RunHook(kRollbackHookDir, {"pre", snapshotID});
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"

namespace vt::utils {

inline constexpr std::string_view kBlkidProgram = "/usr/sbin/blkid";

// "1023 B", "1.00 KiB", ... "16.00 EiB".
std::string HumanReadableSize(uint64_t bytes);

// `length` lower-case hexadecimal digits from the system's secure random source.
Result<std::string> GenerateRandHash(int length);

bool IsRoot();
Result<bool> InsideChroot();

// Whether `child` lies strictly below `parent` (both cleaned; texts compared).
bool IsChild(const std::string& parent, const std::string& child);

// The device that a "UUID=", "LABEL=" or "TYPE=" source names, through blkid.
Result<std::string> GetDeviceFromBlkid(const std::string& source);

// "<name> V<major> <edition>", or "<name> <major> Community", from /etc/os-version.
Result<std::string> GetDistributionName();
// The UI language code from LANGUAGE, LC_ALL, LC_MESSAGES and LANG ("en_US" by default).
std::string GetLanguage();

Result<bool> IsBlockDevice(const std::string& path);
// The path's own modification time (a link is not followed), to the whole second.
Result<Time> GetModifiedTime(const std::string& path);

struct HookResult {
    bool success = true;
    std::string output;  // every program's combined output, joined by "\n"
};
// Runs every entry of `dir` that is not a directory, in name order, with `args`. A failing
// program is reported on standard output and in the answer; the others still run.
HookResult RunHook(const std::string& dir, const std::vector<std::string>& args);

bool StrSliceContains(const std::vector<std::string>& list, std::string_view text);

std::string SysDeployDir(const std::string& sysDeployID);
std::string DataDeployCheckoutDir(const std::string& dataDeployID);

// Whether the writable layer was applied at this boot (its marker exists).
Result<bool> WritableBooted();

}  // namespace vt::utils
