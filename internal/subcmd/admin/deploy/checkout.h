// The trees of a new deployment: the system checkout, the data checkout, the default
// modification directory of a snapshot's incremental layer, the kernel directory and the moved
// extra-file backup. checkoutForDeploy makes all of them or, on any failure, none.
//
//   CheckoutResult co = TRY_WRAP(checkoutForDeploy(state), "failed to checkout for deploy: %w");
//   // co.dataCheckoutDir = /persistent/ostree/data/<new ID>/checkout, co.sysDeployID, ...
#pragma once

#include <string>

#include "internal/interfaces/interfaces.h"
#include "pkg/base/error.h"
#include "pkg/kernel/kernel.h"

namespace vt::admin {

struct CheckoutResult {
    std::string dataCheckoutDir;  // /persistent/ostree/data/<new ID>/checkout
    std::string dataCommit;       // the commit checked out (rebuilt when it had to be)
    std::string sysDeployDir;
    std::string sysDeployID;
    std::string modifyDir;       // the default modification directory; empty without an increment
    std::string kernelDir;       // empty when it existed before
    std::string extraBackupDir;  // the moved extra-file backup; empty when there was none
};

Result<CheckoutResult> checkoutForDeploy(const interfaces::OSVersionState& state);

struct SysCheckout {
    std::string dir;
    std::string id;
};
Result<SysCheckout> deploySysCommit(const std::string& sysCommit);

// Replaces the hard links of an etc tree with copies of their own; a missing directory is fine.
Result<void> dehardlinkEtcDir(const std::string& dir);

// Moves <staging>/var-upper to <overlayRoot>/<ID>/var-upper; empty staging: nothing, "".
Result<std::string> moveExtraFilesBackup(const std::string& staging, const std::string& overlayRoot,
                                         const std::string& dataDeployID);
// Best effort: removes the moved backup and the staging directory.
void cleanupExtraFilesBackup(const std::string& staging, const std::string& moved);

// Commits the kernel set of `srcDir` into the boot repository and checks it out to
// `kernelDir`, under the boot lock (waited for as the run's wait settings say). Links among the
// kernel files are followed only in the live /boot (SourceLinks::Follow).
Result<void> commitKernelUnderBootLock(const std::string& srcDir, const std::string& kernelDir, kernel::SourceLinks links);

}  // namespace vt::admin
