// `vantrel admin status`: the deployments of the status list in text or as the JSON answer,
// and with --debug one of the plain-text reports on the live installation.
//
//   addStatusCommand(admin);
#pragma once

#include <string>
#include <vector>

#include "internal/interfaces/interfaces.h"
#include "pkg/base/error.h"
#include "pkg/base/json.h"
#include "pkg/cli/cli.h"

namespace vt::admin {

// Adds "status" with its flags under the admin command.
void addStatusCommand(cli::Command& admin);

// Per deployment: "* " or two blanks, "(index: N)", " hidden" for a hidden record, then the data
// and the system deploy ID on indented lines and an empty line.
std::string formatStatusText(const std::vector<interfaces::DeployInfo>& list);
// {"version":1,"deploy_list":[...]}, the list null when it is empty.
Json statusAnswer(const std::vector<interfaces::DeployInfo>& list);

// The report that a --debug value names ("booted", "deploy:<selector>", "expired", "all",
// "modified", "gc"); anything else is "invalid debug option: %s". The reports always read the
// live installation under /persistent.
Result<void> runDebugReport(const std::string& value);

}  // namespace vt::admin
