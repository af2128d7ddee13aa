// The snapshot export file: a snapshot's commit and extras packed into one compressed
// archive, encrypted when the machine reports a hardware ID, and unpacked again.
#pragma once

namespace vt::snapshot {

}  // namespace vt::snapshot
