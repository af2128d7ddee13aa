// The snapshot command tree: one file per command (list, show, modify, create, delete,
// rollback), each calling the snapshot manager below it. The program's entry attaches the tree
// to its root command.
//
//   snapshot::AddTo(*root);
#pragma once

#include "pkg/cli/cli.h"

namespace vt::snapshot {

// Creates the command "snapshot" and attaches it to the root command.
void AddTo(cli::Command& root);

}  // namespace vt::snapshot
