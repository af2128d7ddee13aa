// Replacing a file that others read (a remote's file, a repository's configuration, a cache's
// metadata): the new text goes into a fresh file beside it, is flushed, and is renamed over
// the old one, so that a reader sees the old file or the new one and never a part.
//
//   TRY(replaceFile("/etc/vantrel/remotes/main.conf", text, 0666));
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace vt::upgrade {

// `mode` applies less the umask, as for a file created in place. A link at the path is
// replaced, not followed. The errors name the step and the path.
Result<void> replaceFile(const std::string& path, std::string_view text, mode_t mode);

}  // namespace vt::upgrade
