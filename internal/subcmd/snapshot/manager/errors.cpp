/*
 * Builds the error records for failed snapshot operations. The two file builders ask
 * isDiskFullError about the cause to pick the code, then pass their formatted line to
 * newSnapshotError, which puts it after the table's text.
 */
#include "internal/subcmd/snapshot/manager/errors.h"

#include <cerrno>

#include "internal/errtypes/errtypes.h"
#include "internal/subcmd/cmdutil/errors/errors.h"
#include "pkg/base/format.h"

namespace vt::snapshot {

Error newSnapshotError(std::string_view code, const std::string& data, std::vector<std::string> moreLines) {
    errtypes::Error record{std::string(code), {std::string(cmdutil::SnapshotErrorTexts.text(code))}};
    for (auto& line : moreLines) record.Message.push_back(std::move(line));
    return errtypes::newOperationError(std::move(record), Json(data));
}

bool isDiskFullError(const Error& err) {
    if (err.empty()) return false;
    // The text search is case-sensitive, so a message spelled "No space left on device" counts
    // through its errno alone.
    return isErrno(err, ENOSPC) || err.text().find("no space left on device") != std::string::npos;
}

Error newSnapFileCreateError(const Error& err, const std::string& step, const std::string& data) {
    return newSnapshotError(isDiskFullError(err) ? "010007" : "010006", data, {vt::sprintf("%s: %v", step, err)});
}

Error newSnapFileExtractError(const Error& err, const std::string& data) {
    return newSnapshotError(isDiskFullError(err) ? "010009" : "010008", data,
                            {vt::sprintf("failed to extract snapshot file: %v", err)});
}

}  // namespace vt::snapshot
