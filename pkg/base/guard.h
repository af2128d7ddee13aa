// Scope guards for clean-up on every way out of a function.
//
//   ScopeGuard removeTmp([&] { removeAll(tmp); });
//   ... removeTmp.dismiss();   // keep it on success
//
//   CleanupStack cleanup;      // steps run in reverse order of registration
//   cleanup.push("unmount " + dir, [=] { return unmount(dir); });
#pragma once

#include <functional>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

#include "pkg/base/error.h"

namespace vt {

class ScopeGuard {
public:
    template <class F>
    explicit ScopeGuard(F&& f) : fn_(std::forward<F>(f)) {}
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ScopeGuard(ScopeGuard&& o) noexcept : fn_(std::move(o.fn_)) { o.fn_ = nullptr; }
    ~ScopeGuard() {
        if (fn_) {
            try {
                fn_();
            } catch (...) {
            }
        }
    }
    void dismiss() { fn_ = nullptr; }

private:
    std::function<void()> fn_;
};

// A variable number of clean-up steps, run in reverse order on destruction (or by run()).
// A failing step is reported through the warning sink and the others still run.
class CleanupStack {
public:
    using Step = std::function<Result<void>()>;
    using WarnSink = std::function<void(const std::string& what, const Error& err)>;

    CleanupStack() = default;
    explicit CleanupStack(WarnSink sink) : sink_(std::move(sink)) {}
    CleanupStack(const CleanupStack&) = delete;
    CleanupStack& operator=(const CleanupStack&) = delete;
    ~CleanupStack() { run(); }

    // `step` returns Result<void> (a failure is reported) or nothing.
    template <class F>
    void push(std::string what, F&& step) {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            steps_.push_back({std::move(what), [s = std::forward<F>(step)]() mutable -> Result<void> {
                                  s();
                                  return {};
                              }});
        } else {
            steps_.push_back({std::move(what), Step(std::forward<F>(step))});
        }
    }
    // Forgets every step: what they would have removed stays.
    void dismiss() { steps_.clear(); }
    void run();
    size_t size() const { return steps_.size(); }

private:
    struct Entry {
        std::string what;
        Step step;
    };
    std::vector<Entry> steps_;
    WarnSink sink_;
};

}  // namespace vt
