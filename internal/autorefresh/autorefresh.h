// The PID file of the automatic refresh, "/run/orvane-immutable-auto-refresh.pid": a running
// refresh names itself there, and a run that waits for the global lock reads it to ask that
// refresh to give up its lowered priority. Reader and writer share this module.
//
//   pid_t pid = TRY(autorefresh::getAutoRefreshPID());
#pragma once

#include <sys/types.h>

#include "pkg/base/error.h"

namespace vt::autorefresh {

// The PID in the PID file: leading blanks skipped, an optional sign and the leading digits.
Result<pid_t> getAutoRefreshPID();

// Names the calling process in the PID file: its ID in decimal, nothing else, mode 0644. The
// file is replaced whole (a temporary file renamed over it), so a reader never sees a part.
Result<void> writeAutoRefreshPID();
// Removes the PID file; a file that is already gone is success.
Result<void> removeAutoRefreshPID();

}  // namespace vt::autorefresh
