// The conversion of a booted system whose data commit is not in the current format: the data
// commit is checked out, the live /usr, /etc and /opt are copied into an overlay over that
// checkout and the system deployment, what the copy changed is folded into the checkout, and
// the checkout is committed with the format mark "orvane.format"="1".
//
//   OSVersionState st = TRY(initDataLayer("/persistent/ostree/data/", dataCommit, sysCommit, ""));
#pragma once

#include <string>

#include "internal/interfaces/interfaces.h"
#include "pkg/base/error.h"

namespace vt::admin {

// Sets DataCommit (the new commit) and SysCommit (`sysCommit`). With a non-empty `ref` the data
// commit is made on that branch and the ref is forced onto `sysCommit` in the system repository.
Result<interfaces::OSVersionState> initDataLayer(const std::string& baseDir, const std::string& dataCommit,
                                                 const std::string& sysCommit, const std::string& ref);

// Creates root/boot (0700) and copies the kernel sets of /boot into it, overwriting.
Result<void> backupBoot(const std::string& root);

}  // namespace vt::admin
