// Gives every file and symbolic link of a tree an inode of its own: each is replaced by a copy
// (content, owner, mode, extended attributes, times) made beside it and renamed over it, so
// that the tree is whole at every moment and nothing is ever written through a hard link into
// a repository object. Directories and special files stay as they are.
//
//   TRY(replaceWithCopies(checkout + "/etc"));
#pragma once

#include <string>

#include "pkg/base/error.h"

namespace vt::admin {

Result<void> replaceWithCopies(const std::string& dir);

}  // namespace vt::admin
