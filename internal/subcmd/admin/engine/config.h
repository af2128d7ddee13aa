// The configuration of the booted deployment or of one named by its data deploy ID, the pick
// of one deployment by an ID or an index, and the system version text of a tree.
//
//   deploycfg::Config cfg = TRY(GetDeployConfig(id));
//   DeployInfo target = TRY(resolveDeployRef(status.deploys, arg));   // "0", "1" or an ID
//   std::string version = getSystemVersion(checkoutDir);
#pragma once

#include <string>
#include <vector>

#include "internal/deploycfg/deploycfg.h"
#include "internal/interfaces/interfaces.h"
#include "pkg/base/error.h"
#include "pkg/sysinfo/sysinfo.h"

namespace vt::admin {

// /persistent/ostree/data/<ID>/config.
std::string deployConfigPath(const std::string& dataDeployID);

Result<deploycfg::Config> GetBootedDeployConfig();
// A deployment without a configuration file has the defaults (Upper "default", Lower "none").
Result<deploycfg::Config> GetDeployConfig(const std::string& dataDeployID);

// The first record whose DataDeployID is the argument, else the first whose Index is the
// argument read as a decimal integer.
Result<interfaces::DeployInfo> resolveDeployRef(const std::vector<interfaces::DeployInfo>& list, const std::string& arg);

std::string composeSystemVersion(const sysinfo::SystemInfo& info);
// Of the tree at root ("/" when empty); never fails, may be empty.
std::string getSystemVersion(const std::string& root);

}  // namespace vt::admin
