// What a command prints when it is done: text, or with --json exactly one envelope line on
// standard output, {"code":0,"message":"success","error":null,"data":...}. Linked by the commands;
// libraries that only return typed errors link internal/errtypes.
//
//   setJsonMode(jsonFlag);
//   SendOutputMsg("Deleted snapshot %s", id);     // text, or the success envelope in JSON mode
//   return handleError(runCommand());            // the exit status
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errtypes/errtypes.h"
#include "internal/subcmd/cmdutil/errors/errors.h"
#include "pkg/base/format.h"
#include "pkg/base/json.h"

namespace vt::cmdutil {

// The envelope: a failure exactly when it carries an error record.
struct JsonOutput {
    uint8_t Code = 0;                      // 0 success, 1 failure
    std::string Message;                   // OutputStatusTexts[Code]
    std::optional<errtypes::Error> Error;  // null on success
    Json Data;                             // null, the command's result or the failure's data
};

// {"code":...,"message":...,"error":...,"data":...}
Json toJson(const JsonOutput& out);

// The process-wide switch set from --json; false until then.
void setJsonMode(bool on);
bool jsonMode();

// Writes one envelope line to standard output: a failure when `record` is given. Null pointers
// encode as null. Data that cannot be encoded drops the envelope with a warning.
void OutputInJSONFormat(const errtypes::Error* record, const Json* data);
inline void OutputInJSONFormat(const std::optional<errtypes::Error>& record, const std::optional<Json>& data) {
    OutputInJSONFormat(record ? &*record : nullptr, data ? &*data : nullptr);
}

// The success answer of a command without result data: the filled-in format and a newline, or
// in JSON mode the success envelope without data (the format is ignored).
template <class... Args>
void SendOutputMsg(std::string_view fmt, const Args&... args) {
    if (jsonMode()) {
        OutputInJSONFormat(nullptr, nullptr);
        return;
    }
    std::string withNewline(fmt);
    withNewline += '\n';
    writeAllFd(1, vt::sprintf(withNewline, args...));
}

// Reports the error a command returned, as text on standard error or as an envelope, and
// returns the exit status: 0 for an empty error, else 1.
int handleError(const vt::Error& err);

}  // namespace vt::cmdutil
