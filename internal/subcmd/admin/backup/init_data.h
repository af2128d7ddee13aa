// The conversion of a booted system whose data commit is not in the current format: the data
// commit is checked out, the live /usr, /etc and /opt are copied into an overlay over that
// checkout and the system deployment, what the copy changed is folded into the checkout, and
// the checkout is committed with the format mark "orvane.format"="1".
//
//   OSVersionState st = TRY(initDataLayer("/persistent/ostree/data/", dataCommit, sysCommit, ""));
//
// The checkout shares its files with the data repository's objects, so it is only ever a lower
// layer: the copy writes into a fresh upper directory, and the fold links or creates entries in
// the checkout and removes others, never writing into a file it already holds.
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

// The same with the running system's /usr, /etc, /opt and /boot taken below `liveRoot` ("/"
// for the running system), so that a test can offer a small live tree.
Result<interfaces::OSVersionState> initDataLayerFrom(const std::string& liveRoot, const std::string& baseDir,
                                                     const std::string& dataCommit, const std::string& sysCommit,
                                                     const std::string& ref);
Result<void> backupBootFrom(const std::string& bootDir, const std::string& root);

}  // namespace vt::admin
