// The merge backup of the booted deployment: its base commits and the modification layers
// stacked over them become the commits of a backup. A snapshot branch keeps the base commits
// and commits the modifications apart as an incremental layer; otherwise the upper layer is
// merged onto the base (single merge) or onto the cached merge of the lower layer (two merges).
//
//   OSVersionState st = TRY(mergeBackup("", interfaces::ExcludeOpt::No));   // SysCommit, DataCommit
//   OSVersionState snap = TRY(mergeBackup("snapshot/" + id, interfaces::ExcludeOpt::No));
#pragma once

#include <string>

#include "internal/interfaces/interfaces.h"
#include "pkg/base/error.h"

namespace vt::admin {

// `branch` is the ref the new commits go to (none when empty); one that begins with
// "snapshot/" takes the snapshot flow and also sets DataIncrementCommit. ExcludeOpt::Yes keeps
// /opt out of the merges and of the data commit whatever the configuration says.
Result<interfaces::OSVersionState> mergeBackup(const std::string& branch, interfaces::ExcludeOpt excludeOpt);

}  // namespace vt::admin
