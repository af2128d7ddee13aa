// Garbage collection of deployments: the deployment details it weighs, the overlay-directory
// cleaners, stale refs and refs-only pruning, and the cascade that removes what the status list
// and the booted deployment no longer reference.
#pragma once

namespace vt::admin {

}  // namespace vt::admin
