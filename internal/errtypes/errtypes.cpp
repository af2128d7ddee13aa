/*
 * Builds vt::Error values that carry a typed record as their payload next to a readable text, and
 * turns two of the records into JSON. Lock and permission errors also pass on their cause, so it
 * stays reachable behind the new error.
 */
#include "internal/errtypes/errtypes.h"

#include <utility>

namespace vt::errtypes {

Json toJson(const Error& e) {
    Json lines = Json::array();
    for (const auto& line : e.Message) lines.push_back(line);
    return Json{{"code", e.Code}, {"message", std::move(lines)}};
}

Json toJson(const DiskFullError& e) { return Json{{"path", e.Path}}; }

std::string operationErrorText(const Error& record) {
    std::string out;
    // The blank goes before each line but the first, so an empty message gives an empty text.
    for (size_t i = 0; i < record.Message.size(); ++i) {
        if (i) out += ' ';
        out += record.Message[i];
    }
    return out;
}

vt::Error newOperationError(Error record, Json data) {
    // Built first, because the next line moves the record away.
    std::string text = operationErrorText(record);
    return vt::Error::withPayload(std::move(text), OperationError{std::move(record), std::move(data)});
}

vt::Error newDiskFullError(std::string path) {
    std::string text = "disk full, path: " + path;
    return vt::Error::withPayload(std::move(text), DiskFullError{std::move(path)});
}

vt::Error newLockError(vt::Error err, FailedToLockReason reason) {
    std::string text = err.text();
    return vt::Error::withPayload(std::move(text), LockError{err, reason}, &err);
}

vt::Error newPermissionDeniedError(vt::Error err) {
    std::string text = "permission denied: " + err.text();
    return vt::Error::withPayload(std::move(text), PermissionDeniedError{err}, &err);
}

}  // namespace vt::errtypes
