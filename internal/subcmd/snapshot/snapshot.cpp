#include "internal/subcmd/snapshot/snapshot.h"

namespace vt::snapshot {

void AddTo(cli::Command& root) {
    cli::Command& snapshot = root.addCommand("snapshot");
    snapshot.shortHelp = "Manage snapshots in the system.";
    snapshot.action = cli::requireSubcommand;
}

}  // namespace vt::snapshot
