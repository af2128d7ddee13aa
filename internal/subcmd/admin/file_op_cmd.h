// `vantrel admin file-op ACTION PATH VALUE...`: sets and removes extended attributes of files
// inside the read-only trees.
//
//   addFileOpCommand(admin);
#pragma once

#include "pkg/cli/cli.h"

namespace vt::admin {

// Adds "file-op" under the admin command.
void addFileOpCommand(cli::Command& admin);

}  // namespace vt::admin
