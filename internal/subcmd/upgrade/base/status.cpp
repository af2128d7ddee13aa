/*
 * Formats one progress line with four decimals and writes it to the status file; with no status
 * file present it succeeds without writing.
 */
#include "internal/subcmd/upgrade/base/status.h"

#include "pkg/base/format.h"

namespace vt::upgrade {

Result<void> WriteDownloadStatus(const StatusFile& status, int index, int, std::string_view message,
                                 double percentage) {
    if (!status.present()) return {};
    std::string line = vt::sprintf("%s:%d:%.4f:%s\n", "dlstatus", index, percentage, message);
    TRY_WRAP(status.write(line), "failed to write to status fd: %w");
    return {};
}

}  // namespace vt::upgrade
