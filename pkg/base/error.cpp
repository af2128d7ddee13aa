/*
 * Builds error texts and searches the chain of causes behind an error. System call failures get a
 * Go-style text plus their errno as payload, so callers can test the code without reading the
 * text. For formatted errors, firstWrapped picks the cause and makeError attaches it.
 */
#include "pkg/base/error.h"

#include <cstring>

namespace vt {

const std::string& Error::text() const {
    // The text is returned by reference, so an empty Error needs a string that outlives the call.
    static const std::string kEmpty;
    return node_ ? node_->text : kEmpty;
}

bool isErrno(const Error& err, int code) {
    for (Error cur = err; !cur.empty(); cur = cur.unwrap()) {
        // A different errno does not end the search, whereas errnoOf stops at the first one it
        // meets.
        if (auto* e = cur.payloadAs<Errno>(); e && e->code == code) return true;
    }
    return false;
}

int errnoOf(const Error& err) {
    auto* e = as<Errno>(err);
    return e ? e->code : 0;
}

std::string errnoText(int code) {
    // Go's texts are glibc's with a lower-case first letter.
    char buf[256];
    // The GNU form may return a static string and leave buf untouched, so only the returned
    // pointer is used.
    const char* s = strerror_r(code, buf, sizeof buf);
    std::string out = s ? s : "unknown error";
    // Two leading capitals mark an acronym and are kept: "RPC struct is bad" stays, "No such file
    // or directory" becomes "no such file or directory".
    if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z' &&
        !(out.size() > 1 && out[1] >= 'A' && out[1] <= 'Z'))
        out[0] = static_cast<char>(out[0] - 'A' + 'a');
    return out;
}

Error sysError(std::string_view op, std::string_view path, int code) {
    std::string text(op);
    if (!path.empty()) {
        text += ' ';
        text += path;
    }
    text += ": ";
    text += errnoText(code);
    return Error::withPayload(std::move(text), Errno{code});
}

Unexpected sysErr(std::string_view op, std::string_view path, int code) {
    return Unexpected(sysError(op, path, code));
}

Unexpected sysErr0(std::string_view op, int code) { return Unexpected(sysError(op, "", code)); }

namespace detail {

const Error* firstWrapped(std::string_view fmt, const std::vector<const Error*>& errs) {
    // Find the argument index of the first %w verb.
    size_t argi = 0;
    for (size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') continue;
        ++i;
        while (i < fmt.size() && std::strchr("-+# 0", fmt[i])) ++i;
        // A star takes an argument of its own, so in "%*d: %w" the cause has index 2.
        if (i < fmt.size() && fmt[i] == '*') {
            ++argi;
            ++i;
        }
        while (i < fmt.size() && ((fmt[i] >= '0' && fmt[i] <= '9') || fmt[i] == '.')) ++i;
        while (i < fmt.size() && std::strchr("lzhj", fmt[i])) ++i;
        if (i >= fmt.size()) break;
        if (fmt[i] == '%') continue;
        if (fmt[i] == 'w') {
            // Only the first %w counts; if its argument is no Error or an empty one, nothing is
            // wrapped.
            if (argi < errs.size() && errs[argi] && !errs[argi]->empty()) return errs[argi];
            return nullptr;
        }
        ++argi;
    }
    return nullptr;
}

Error makeError(std::string_view fmt, const std::vector<FmtValue>& args, const Error* cause) {
    std::string text = formatValues(fmt, args);
    if (cause) return Error::wrap(std::move(text), *cause);
    return Error(std::move(text));
}

}  // namespace detail

}  // namespace vt
