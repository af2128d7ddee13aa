// Backing up the booted system into OSTree commits: the backup itself, the data-layer
// initialisation, the merge backup, the merge cache and the incremental layer.
#pragma once

namespace vt::admin {

}  // namespace vt::admin
