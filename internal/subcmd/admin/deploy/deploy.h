// Deploying a tree as a new boot entry: the checkout, the deploy orchestration, socket
// preservation, commit recovery, the migration of system-package files, the merge of
// modification directories and the configuration factories of the shared /opt.
#pragma once

namespace vt::admin {

}  // namespace vt::admin
