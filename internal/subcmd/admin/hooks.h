// What the admin commands share around their actions: the process-wide admin manager, the
// writable-overlay guard that refuses the changing commands, the history entry written after a
// successful change, and the preparation of the execution environment each changing action
// performs before it calls the manager.
//
//   cli::Command& undeploy = admin.addCommand("undeploy <dataDeployID|index>");
//   attachHooks(undeploy, Guard::WritableOverlay, History::Yes);
//   undeploy.action = [](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
//       TRY(setupChangingCommandEnv());
//       TRY_WRAP(adminManager().UndeployOS(args[0]), "failed to undeploy OS: %w");
//       return {};
//   };
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/interfaces/interfaces.h"
#include "pkg/base/error.h"
#include "pkg/cli/cli.h"

namespace vt::admin {

// The manager every command of the tree calls; made by AddTo (or at the first call) and held
// for the process.
interfaces::AbstractAdminManager& adminManager();
// Replaces the process-wide manager (AddTo stores a facade over an OSTreeManager).
void setAdminManager(std::unique_ptr<interfaces::AbstractAdminManager> manager);

// The refusal of a changing command while the writable layer is applied as an overlay: code
// "000004" with the two lines that tell how to get out of it, no data.
Error writableOverlayRefusal();
// The pre-run hook of the changing commands: the refusal while the marker reads "overlay".
Result<void> writableOverlayGuard(cli::Command& leaf, const std::vector<std::string>& args);
// The post-run hook of the changing commands: one entry in the history log (never fails).
Result<void> historyHook(cli::Command& leaf, const std::vector<std::string>& args);

enum class Guard { None, WritableOverlay };
enum class History { No, Yes };
// Sets the command's pre-run and post-run hooks. The command-line layer checks the argument
// rule before either, and runs the post-run hook only after the action succeeded.
void attachHooks(cli::Command& cmd, Guard guard, History history);

// deploy, undeploy and rollback: /usr, /boot, /sysroot/ostree and /persistent/ostree writable
// (running again in a private mount namespace when needed), the global operation lock, the
// stale clean-up. Typed lock and permission errors stay visible inside the wrap.
Result<void> setupChangingCommandEnv();
// file-op: /usr and /boot remounted read-write, no lock and no clean-up.
Result<void> remountForFileOperation();
// exec, as root only: /usr, /sysroot/ostree and /boot remounted read-write, then the global
// operation lock, whose failure is only logged. Other users get no preparation.
Result<void> prepareExecEnv();

}  // namespace vt::admin
