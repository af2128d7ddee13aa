/*
 * Turns the outcome of a command into what its caller sees and into the exit status. handleError
 * logs a warning, picks one rule by the types found in the error, and writes either a text line to
 * descriptor 2 or an envelope to descriptor 1. Envelopes pass through OutputInJSONFormat, which
 * fills a JsonOutput, refuses data that JSON cannot carry and writes the line. The choice between
 * the two forms is one process-wide flag, so it has to be set before the first message or error is
 * reported.
 */
#include "internal/subcmd/cmdutil/output.h"

#include <atomic>
#include <cmath>

#include "internal/errtypes/errtypes.h"
#include "pkg/log/log.h"

namespace vt::cmdutil {

namespace {

// The errors of commands are logged under the program's name; trouble with the output itself goes
// to the logger below.
vt::log::Logger& entryLogger = vt::log::sharedLogger("vantrel");
vt::log::Logger& logger = vt::log::sharedLogger("vantrel/subcmd/cmdutil");

std::atomic<bool> gJsonMode{false};

// The writer would print a non-finite number as null; an envelope must not silently change the
// data it carries, so such data is refused instead.
Result<void> checkEncodable(const Json& j) {
    switch (j.type()) {
        case Json::value_t::number_float: {
            double f = j.get<double>();
            if (std::isnan(f)) return errorf("json: unsupported value: NaN");
            if (std::isinf(f)) return errorf("json: unsupported value: %s", f > 0 ? "+Inf" : "-Inf");
            return ok();
        }
        case Json::value_t::binary: return errorf("json: unsupported type: binary");
        case Json::value_t::array:
        case Json::value_t::object:
            // Iterating over an object visits its values, so a NaN at any depth, as in {"size":
            // NaN}, refuses the whole data.
            for (const auto& e : j) TRY(checkEncodable(e));
            return ok();
        default: return ok();
    }
}

// Data as %v shows it: objects are the commands' result records, shown as {a b}.
FmtValue dataFmt(const Json& j) {
    // For example, {"id":"3"} is shown as {3}, since %v leaves out the field names, and null as
    // <nil>.
    switch (j.type()) {
        case Json::value_t::null: return FmtValue();
        case Json::value_t::boolean: return toFmt(j.get<bool>());
        case Json::value_t::number_integer: return toFmt(j.get<int64_t>());
        case Json::value_t::number_unsigned: return toFmt(j.get<uint64_t>());
        case Json::value_t::number_float: return toFmt(j.get<double>());
        case Json::value_t::string: return toFmt(j.get_ref<const std::string&>());
        case Json::value_t::array: {
            FmtValue::List list;
            for (const auto& e : j) list.push_back(dataFmt(e));
            return FmtValue(FmtValue::Storage(std::move(list)));
        }
        case Json::value_t::object: {
            FmtRecord r;
            for (auto it = j.begin(); it != j.end(); ++it)
                r.fields.push_back(FmtField{it.key(), std::make_shared<FmtValue>(dataFmt(it.value()))});
            return FmtValue(FmtValue::Storage(std::move(r)));
        }
        default: return FmtValue();
    }
}

// The record can live on this stack frame because OutputInJSONFormat copies it before use. A
// nullptr passed for data becomes a JSON null.
void reportJson(std::string code, std::vector<std::string> lines, const Json& data) {
    errtypes::Error rec{std::move(code), std::move(lines)};
    OutputInJSONFormat(&rec, &data);
}

std::string commonText(std::string_view code) { return std::string(CommonErrorTexts.text(code)); }

}  // namespace

Json toJson(const JsonOutput& out) {
    return Json{{"code", out.Code},
                {"message", out.Message},
                {"error", out.Error ? toJson(*out.Error) : Json(nullptr)},
                {"data", out.Data}};
}

void setJsonMode(bool on) { gJsonMode.store(on); }
bool jsonMode() { return gJsonMode.load(); }

void OutputInJSONFormat(const errtypes::Error* record, const Json* data) {
    JsonOutput out;
    // The code doubles as the index of its status text: 0 gives "success", 1 gives "failed".
    out.Code = record ? 1 : 0;
    out.Message = std::string(OutputStatusTexts[out.Code]);
    if (record) out.Error = *record;
    if (data) out.Data = *data;
    // Only the data needs the check, as the other fields are a small integer and strings. After a
    // refusal standard output stays empty.
    if (auto r = checkEncodable(out.Data); !r) {
        logger.warningf("Failed to marshal json: %v", r.error());
        return;
    }
    // The newline joins the text first, so that envelope and line end go out in a single call.
    std::string line = jsonEncode(toJson(out));
    line += '\n';
    writeAllFd(1, line);
}

int handleError(const vt::Error& err) {
    if (err.empty()) return 0;

    // Looked up before the rules because the warning shows this error's messages and data even
    // when another rule decides the answer.
    const auto* oe = as<errtypes::OperationError>(err);
    if (oe) {
        entryLogger.warningf("Encountered an error: %v, data: %v", oe->Err.Message, dataFmt(oe->Data));
    } else {
        entryLogger.warningf("Encountered an error: %v", err);
    }

    // Read once, so that one report cannot mix both forms.
    const bool json = jsonMode();
    auto textLine = [](std::string_view label, const std::string& text) {
        writeAllFd(2, vt::sprintf("%s %s\n", label, text));
    };

    // The order of these rules decides, not how deep in the chain each type sits.
    if (const auto* le = as<errtypes::LockError>(err)) {
        if (json) {
            std::string code = le->Reason == errtypes::ReasonBusy ? "000001" : "000002";
            // The text must be fetched before the code is moved into the report.
            std::string text = commonText(code);
            reportJson(std::move(code), {std::move(text)}, nullptr);
        } else {
            textLine("Error:", err.text());
        }
    } else if (const auto* pe = as<errtypes::PermissionDeniedError>(err)) {
        if (json) {
            reportJson("000000", {commonText("000000")}, nullptr);
        } else {
            // Prints only the inner error, unlike the other text lines: "prepare: mkdir
            // /run/vantrel: permission denied" loses its "prepare: ".
            textLine("Permission denied:", pe->Err.text());
        }
    } else if (oe) {
        if (json) {
            // The operation brings its own code, messages and data, where the other rules use
            // fixed codes. If the data is refused, no envelope appears, yet the status is still 1.
            OutputInJSONFormat(&oe->Err, &oe->Data);
        } else {
            textLine("Error:", err.text());
        }
    } else if (const auto* de = as<errtypes::DiskFullError>(err)) {
        if (json) {
            reportJson("000005", {commonText("000005")}, toJson(*de));
        } else {
            textLine("Error:", err.text());
        }
    } else {
        if (json) {
            // The general code says nothing about the cause, so the full error text goes along as
            // a second message.
            reportJson("000003", {commonText("000003"), "Error: " + err.text()}, nullptr);
        } else {
            textLine("Error:", err.text());
        }
    }
    return 1;
}

}  // namespace vt::cmdutil
