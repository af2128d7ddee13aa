// The snapshot command tree: list, show, modify, create and delete, each a thin handler over
// the snapshot manager (internal/subcmd/snapshot/manager). The program's entry attaches the
// tree to its root command.
//
//   snapshot::AddTo(*root);
#pragma once

#include "pkg/cli/cli.h"

namespace vt::snapshot {

// Creates the command "snapshot" with its commands and the process-wide snapshot manager, and
// attaches it to the root command.
void AddTo(cli::Command& root);

}  // namespace vt::snapshot
