// The registry of services that opted in to a writable /usr/share: one service name a line in
// /etc/vantrel/services.list (or the file named by QUILLET_ENABLED_FILE), replaced atomically,
// with changes serialised by an flock on the file named after it with ".lock" appended.
//
//   TRY(withRegistryLock(path, [&]() -> Result<void> { ... }));
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace vt::quillet {

// QUILLET_ENABLED_FILE when set and not empty, else /etc/vantrel/services.list; looked up afresh.
std::string registryPath();

// The distinct names, sorted; blank lines and "#" comments skipped; a missing file is empty.
Result<std::vector<std::string>> readEnabledNames(const std::string& path);
// Replaces the file with one name a line, in the order given.
Result<void> writeEnabledNames(const std::string& path, const std::vector<std::string>& names);
// Runs the step under an exclusive flock on path + ".lock", waiting as long as it takes.
Result<void> withRegistryLock(const std::string& path, const std::function<Result<void>()>& step);

Result<void> cmdEnable(const std::vector<std::string>& args);
Result<void> cmdDisable(const std::vector<std::string>& args);
Result<void> cmdDisableAll();
Result<void> cmdList();

}  // namespace vt::quillet
