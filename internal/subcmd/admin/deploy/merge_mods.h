// The merge of a deployment's modification directories into a new data commit: the data
// commit is checked out, each upper directory (etc, opt, usr) is folded onto the checkout with
// the layer merger, sockets and pipes are carried across as a list, the kernels are refreshed,
// files of system packages move into a new system commit, and the tree is committed.
//
//   OSVersionState st = TRY(mergeModifyDirs(dataCommit, sysCommit, sysDeployDir, "",
//                                           deploycfg::getModifyDirMap("default", id),
//                                           overlay::MergeMode::Copy, {}, {}));
#pragma once

#include <string>
#include <vector>

#include "internal/deploycfg/deploycfg.h"
#include "internal/interfaces/interfaces.h"
#include "internal/overlay/overlay.h"
#include "pkg/base/error.h"

namespace vt::admin {

// The directories of a system tree that modification directories apply to, in merge order.
inline constexpr const char* sysOverlayDirs[] = {"etc", "opt", "usr"};

// `mode` is overlay::MergeMode::HardLink or overlay::MergeMode::Copy. The commit consumes the
// checkout, so in hard-link mode the files of the modification directories become repository
// objects themselves: that mode is for layers nothing writes into (lower layers), never for an
// overlay's live upper directory. Nothing in the checkout is ever written in place: its files
// share their inodes with the repository. `branch` is the ref the
// commits go to (none when empty); `skip` names directories not merged, `prune` paths relative
// to the checkout that are removed and not made again. Sets SysCommit and DataCommit.
Result<interfaces::OSVersionState> mergeModifyDirs(const std::string& dataCommit, const std::string& sysCommit,
                                                   const std::string& sysDeployDir, const std::string& branch,
                                                   const deploycfg::ModifyDirMap& modifyDirs, overlay::MergeMode mode,
                                                   const std::vector<std::string>& skip,
                                                   const std::vector<std::string>& prune);

}  // namespace vt::admin
