// `vantrel admin undeploy <dataDeployID|index>`: removes one deployment from the boot menu.
//
//   addUndeployCommand(admin);
#pragma once

#include "pkg/cli/cli.h"

namespace vt::admin {

// Adds "undeploy" under the admin command.
void addUndeployCommand(cli::Command& admin);

}  // namespace vt::admin
