// The typed errors with which vantrel's libraries report the failures that a command answers
// with a code of its own (busy or failed locks, lack of privilege, a full disk, an operation's
// own record). A typed error is a payload on vt::Error, so the error handler of the commands
// (internal/subcmd/cmdutil) finds it through any amount of wrapping; the codes' texts are the
// commands' (internal/subcmd/cmdutil/errors).
//
//   return newLockError(sysError("flock", path, EWOULDBLOCK), ReasonBusy);
//   ...
//   if (auto* le = vt::as<errtypes::LockError>(err); le && le->Reason == errtypes::ReasonBusy) ...
//
//   errtypes::Error rec{"030002", {"set whitelist failed.", "invalid directory format."}};
//   return std::unexpected(errtypes::newOperationError(rec, nullptr));
#pragma once

#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/json.h"

namespace vt::errtypes {

// The error record of the envelope: a code and its message lines (by convention the code's
// text first, or second behind a one-line title, then detail lines).
struct Error {
    std::string Code;
    std::vector<std::string> Message;

    bool operator==(const Error&) const = default;
};

// {"code":...,"message":[...]}
Json toJson(const Error& e);

// An error that already knows its code and the data for the envelope. Text: the message lines
// joined by single blanks.
struct OperationError {
    Error Err;
    Json Data;  // null when there is none
};

// Not enough free space below Path. Text: "disk full, path: <Path>".
struct DiskFullError {
    std::string Path;
};

// {"path":...}
Json toJson(const DiskFullError& e);

enum FailedToLockReason : int {
    ReasonOpenFailed = 0,    // the lock file could not be opened, or waiting timed out
    ReasonUnlockFailed = 1,  // releasing or closing failed
    ReasonBusy = 2,          // held elsewhere and no waiting was asked for
    ReasonMkdirFailed = 3,   // the directory of the global lock file could not be created
};

// A lock could not be taken or released. Text: Err's text; Err is also the wrapped cause, so
// its errno stays visible.
struct LockError {
    vt::Error Err;
    FailedToLockReason Reason = ReasonOpenFailed;
};

// The preparation of a changing command failed for lack of privilege. Text:
// "permission denied: <Err's text>"; Err is the wrapped cause.
struct PermissionDeniedError {
    vt::Error Err;
};

vt::Error newOperationError(Error record, Json data = nullptr);
vt::Error newDiskFullError(std::string path);
vt::Error newLockError(vt::Error err, FailedToLockReason reason);
vt::Error newPermissionDeniedError(vt::Error err);

// The message lines joined by single blanks.
std::string operationErrorText(const Error& record);

}  // namespace vt::errtypes
