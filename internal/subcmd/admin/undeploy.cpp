/*
 * Wires the undeploy command to the admin manager: the argument goes on unchanged, and a failure
 * comes back wrapped.
 */
#include "internal/subcmd/admin/undeploy.h"

#include <string>
#include <vector>

#include "internal/subcmd/admin/hooks.h"

namespace vt::admin {

void addUndeployCommand(cli::Command& admin) {
    cli::Command& undeploy = admin.addCommand("undeploy <dataDeployID|index>");
    undeploy.shortHelp = "Delete the deployment with the specified ID or index";
    undeploy.example = "vantrel admin undeploy <dataDeployID>\nvantrel admin undeploy 1";
    // The action reads args[0] without a check and relies on this.
    undeploy.args = cli::exactArgs(1);
    attachHooks(undeploy, Guard::WritableOverlay, History::Yes);
    undeploy.action = [](cli::Command&, const std::vector<std::string>& args) -> Result<void> {
        // Comes first, so a failed setup returns before anything is undeployed.
        TRY(setupChangingCommandEnv());
        TRY_WRAP(adminManager().UndeployOS(args[0]), "failed to undeploy OS: %w");
        return ok();
    };
}

}  // namespace vt::admin
