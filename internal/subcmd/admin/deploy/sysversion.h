// The system version of a deployment that is not booted: its /etc as it would appear at boot
// (its modification layers' etc over its checkout's etc over its system deployment's etc) is
// mounted read-only for the moment of reading the version.
//
//   std::string version = TRY(getSystemVersionForDataDeploy(id));
#pragma once

#include <string>
#include <vector>

#include "internal/deploycfg/deploycfg.h"
#include "pkg/base/error.h"
#include "pkg/file/file.h"
#include "pkg/mount/mount.h"

namespace vt::admin {

Result<std::string> getSystemVersionForDataDeploy(const std::string& dataDeployID);
// A new "etc-*" directory under /run/vantrel/mount whose "etc" holds the mounted view: on every
// way out the view is unmounted, then both directories are removed, each only when empty.
struct EtcMount {
    file::TempDir dir;
    mount::TempMount etc;  // declared after dir: ends first
};
Result<EtcMount> mountEtcDir(const std::string& dataDeployID);
// Top first: the upper layer's etc, the lower layer's (unless "none"), the checkout's, the
// system deployment's.
std::vector<std::string> resolveEtcLowerDirs(const std::string& dataDeployID, const std::string& sysDeployID,
                                             const deploycfg::Config& cfg);
std::vector<std::string> filterExistingDirs(const std::vector<std::string>& paths);

}  // namespace vt::admin
