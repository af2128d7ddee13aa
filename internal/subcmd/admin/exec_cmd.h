// `vantrel admin exec -- CMD ARGS...`: runs a package-manager command inside the read-only
// trees and passes its exit status on.
//
//   addExecCommand(admin);
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/cli/cli.h"

namespace vt::admin {

// Adds "exec" under the admin command.
void addExecCommand(cli::Command& admin);

// The action: "length of args not matched" without a command; as root the trees are remounted
// and the operation lock taken (a busy lock only logged) before the run.
Result<void> execCmdRunE(cli::Command& cmd, const std::vector<std::string>& args);

}  // namespace vt::admin
