// The error records of the snapshot operations: an OperationError whose record carries a code
// of the snapshot table, its text as the first message line, and the snapshot ID or the file
// path as data, so that the JSON envelope shows them.
//
//   if (!list.Snapshots.contains(id)) return std::unexpected(newSnapshotError("010005", id));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vt::snapshot {

// The record of `code` with its standard text, further lines after it, and the text as data.
Error newSnapshotError(std::string_view code, const std::string& data, std::vector<std::string> moreLines = {});

// The error is, or wraps, ENOSPC, or its text says "no space left on device".
bool isDiskFullError(const Error& err);

// "010007" when the step failed for lack of space, else "010006"; the second line is
// "<step>: <error>".
Error newSnapFileCreateError(const Error& err, const std::string& step, const std::string& data);
// "010009" when the extraction failed for lack of space, else "010008"; the second line is
// "failed to extract snapshot file: <error>".
Error newSnapFileExtractError(const Error& err, const std::string& data);

}  // namespace vt::snapshot
