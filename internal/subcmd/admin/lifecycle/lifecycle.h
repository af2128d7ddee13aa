// The operations on deployments that the admin commands perform: undeploy, the default boot
// entry, kernel consistency, rollback, finalize, the merge trigger, file operations and
// package-manager runs.
#pragma once

namespace vt::admin {

}  // namespace vt::admin
