// The history log: one entry per successful changing command, with its start and end time,
// its command line and the commit and deployment it produced; and the reset of the desktop
// environment's GRUB default entry after a rollback.
//
//   cmdutil::SetLogInfo(dataCommit, dataDeployID);   // by the operation that knows them
//   cmdutil::WriteHistoryLog();                       // by the post-run hook
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"
#include "pkg/paths/paths.h"

namespace vt::cmdutil {

inline constexpr std::string_view kHistoryLogDir = paths::kHistoryLogDir;
inline constexpr std::string_view kHistoryLogFile = "/var/log/vantrel/history.log";
inline constexpr std::string_view kYpqGrubDefaultFile = "/etc/default/grub.d/11_ypq.cfg";

// Records the texts of the next entry's "Commit" and "Deploy" lines (empty: no line).
void SetLogInfo(const std::string& commit, const std::string& deploy);

// Appends one entry to the history log. Never fails the command: problems are warnings.
void WriteHistoryLog();

// The entry as WriteHistoryLog writes it, ending at `end`.
std::string historyEntry(const std::string& commandLine, const Time& end);

// Sets every uncommented GRUB_DEFAULT line of the file to "GRUB_DEFAULT=0"; true when the file
// changed. A missing file is unchanged and no error.
Result<bool> ResetYpqGrubDefault(const std::string& path);

}  // namespace vt::cmdutil
