// The snapshots themselves: the snapshot list file, the snapshot manager (list, show, modify,
// create, delete) and the rollback to a snapshot and its export.
#pragma once

namespace vt::snapshot {

}  // namespace vt::snapshot
