// Errors as values. An Error keeps its text, the error it wraps and an optional
// typed payload; as<T>() and isErrno() look through the whole chain.
//
//   Result<pid_t> getPid() {
//       std::string text = TRY_WRAP(file::readAll(kPidFile), "failed to read PID file: %w");
//       ...
//       return errorf("failed to parse PID: %w", err);
//   }
#pragma once

#include <any>
#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "pkg/base/format.h"

namespace vt {

// The errno of a failed system call, carried as a payload.
struct Errno {
    int code = 0;
};

// The exit status of a program, carried as a payload (for example by a re-executed child).
struct ExitStatus {
    int code = 0;
};

class Error {
public:
    Error() = default;
    explicit Error(std::string text) {
        auto n = std::make_shared<Node>();
        n->text = std::move(text);
        node_ = std::move(n);
    }

    // An error with a payload, optionally wrapping a cause.
    template <class P>
    static Error withPayload(std::string text, P payload, const Error* cause = nullptr) {
        auto n = std::make_shared<Node>();
        n->text = std::move(text);
        n->payload = std::move(payload);
        if (cause) n->cause = cause->node_;
        return Error(std::shared_ptr<const Node>(std::move(n)));
    }

    // Wraps `cause` under a new text.
    static Error wrap(std::string text, const Error& cause) {
        auto n = std::make_shared<Node>();
        n->text = std::move(text);
        n->cause = cause.node_;
        return Error(std::shared_ptr<const Node>(std::move(n)));
    }

    bool empty() const { return !node_; }
    // The whole text, as Go's Error() gives it.
    const std::string& text() const;

    // The error this one wraps, or an empty Error.
    Error unwrap() const { return node_ ? Error(node_->cause) : Error(); }

    // The payload of this node only.
    template <class T>
    const T* payloadAs() const {
        if (!node_) return nullptr;
        return std::any_cast<T>(&node_->payload);
    }

private:
    struct Node {
        std::string text;
        std::any payload;
        std::shared_ptr<const Node> cause;
    };
    explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}

    std::shared_ptr<const Node> node_;
};

// The first payload of type T anywhere in the chain, or nullptr.
template <class T>
const T* as(const Error& err) {
    for (Error cur = err; !cur.empty(); cur = cur.unwrap()) {
        if (auto* p = cur.payloadAs<T>()) return p;
    }
    return nullptr;
}

template <class T>
bool is(const Error& err) {
    return as<T>(err) != nullptr;
}

// Whether the chain carries the errno `code`.
bool isErrno(const Error& err, int code);
// The first errno in the chain, or 0.
int errnoOf(const Error& err);

// Go's text of an errno ("no such file or directory").
std::string errnoText(int code);

// Built from an Error so that `return errorf(...)` works in any Result-returning function.
using Unexpected = std::unexpected<Error>;

// A value or an Error. A class rather than an alias of std::expected so that it can carry
// [[nodiscard]]: the build treats an ignored Result as an error, so a failure is either handled
// or logged on purpose.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
    using Base = std::expected<T, Error>;

public:
    using Base::Base;
    using Base::operator=;

    Result(const Base& b) : Base(b) {}
    Result(Base&& b) : Base(std::move(b)) {}
    // `return err;` for an Error in hand.
    Result(const Error& e)
        requires(!std::is_same_v<std::remove_cv_t<T>, Error>)
        : Base(std::unexpect, e) {}
    Result(Error&& e)
        requires(!std::is_same_v<std::remove_cv_t<T>, Error>)
        : Base(std::unexpect, std::move(e)) {}
};

// errorf formats the message; a %w argument becomes the wrapped cause (the first one).
namespace detail {
Error makeError(std::string_view fmt, const std::vector<FmtValue>& args, const Error* cause);
const Error* firstWrapped(std::string_view fmt, const std::vector<const Error*>& errs);
template <class T>
const Error* errPtr(const T& v) {
    if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
        return &v;
    } else {
        return nullptr;
    }
}
}  // namespace detail

template <class... Args>
Unexpected errorf(std::string_view fmt, const Args&... args) {
    std::vector<FmtValue> values;
    values.reserve(sizeof...(Args));
    (values.push_back(toFmt(args)), ...);
    std::vector<const Error*> errs{detail::errPtr(args)...};
    return Unexpected(detail::makeError(fmt, values, detail::firstWrapped(fmt, errs)));
}

// Same as errorf, as a plain Error value.
template <class... Args>
Error newError(std::string_view fmt, const Args&... args) {
    return errorf(fmt, args...).error();
}

// An error of a failed system call on an object: "open /run/x.pid: no such file or directory".
Error sysError(std::string_view op, std::string_view path, int code);
Unexpected sysErr(std::string_view op, std::string_view path, int code = errno);
// A failed call without an object: "flock: resource temporarily unavailable".
Unexpected sysErr0(std::string_view op, int code = errno);

// An error with a payload, returned as Unexpected.
template <class P>
Unexpected typedError(std::string text, P payload, const Error* cause = nullptr) {
    return Unexpected(Error::withPayload(std::move(text), std::move(payload), cause));
}

inline Result<void> ok() { return {}; }

}  // namespace vt

// TRY(expr): the value of a Result, or return its error unchanged.
#define TRY(expr)                                                         \
    ({                                                                    \
        auto&& vt_try_r_ = (expr);                                        \
        if (!vt_try_r_.has_value()) return ::vt::Unexpected(std::move(vt_try_r_).error()); \
        ::vt::detail::takeValue(std::move(vt_try_r_));                    \
    })

// TRY_WRAP(expr, "context: %w", args...): the value, or return the error wrapped.
#define TRY_WRAP(expr, fmt, ...)                                                        \
    ({                                                                                  \
        auto&& vt_try_r_ = (expr);                                                      \
        if (!vt_try_r_.has_value())                                                     \
            return ::vt::errorf(fmt __VA_OPT__(, ) __VA_ARGS__, std::move(vt_try_r_).error()); \
        ::vt::detail::takeValue(std::move(vt_try_r_));                                  \
    })

namespace vt::detail {
template <class T>
T takeValue(std::expected<T, Error>&& r) {
    return std::move(*r);
}
inline void takeValue(std::expected<void, Error>&&) {}
}  // namespace vt::detail
