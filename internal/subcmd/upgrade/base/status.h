// The status descriptor of an upgrade: the descriptor named by --status-fd, which receives the
// "dlstatus" progress lines and is handed to apt as its status descriptor during installation.
// Only a descriptor the process inherited (recorded at start, before the program opened
// anything) and that is still open qualifies: a closed number, or one that names one of the
// program's own files, gives no status file, and nothing is ever written to it.
//
//   StatusFile status = StatusFile::fromInherited(3);
//   TRY(WriteDownloadStatus(status, 1, 0, "", 42.5));   // "dlstatus:1:42.5000:\n"
#pragma once

#include <string_view>

#include "internal/subcmd/cmdutil/statusfd/statusfd.h"
#include "pkg/base/error.h"

namespace vt::upgrade {

// The commands' one status-descriptor type: its writes hold SIGPIPE back, so that a reader
// that went away is a failed write, never the end of the upgrade.
using StatusFile = cmdutil::StatusFile;

// The line "dlstatus:%d:%.4f:%s\n"; without a status file nothing is written. The count is
// accepted and not used. Failure: "failed to write to status fd: %w".
Result<void> WriteDownloadStatus(const StatusFile& status, int index, int count, std::string_view message,
                                 double percentage);

}  // namespace vt::upgrade
