// The admin command tree: one file per command (status, deploy, undeploy, file-op, exec,
// rollback), each preparing the execution environment and calling the lifecycle operations
// below it. The program's entry attaches the tree to its root command.
//
//   admin::AddTo(*root);
#pragma once

#include "pkg/cli/cli.h"

namespace vt::admin {

// Creates the command "admin" and attaches it to the root command.
void AddTo(cli::Command& root);

}  // namespace vt::admin
