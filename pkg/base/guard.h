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

// Where a failed clean-up step is reported. The log installs its own sink once it is linked in;
// until then (or in a program without it) the warning goes to stderr as one line.
using CleanupWarnSink = std::function<void(const std::string& what, const Error& err)>;
void setCleanupWarnSink(CleanupWarnSink sink);
// Reports a failed step `what` ("remove /run/x") through the sink.
void warnCleanup(const std::string& what, const Error& err);

// A step that returns Result<void> has its failure reported through warnCleanup, so a guard
// never drops an error silently; a step that returns nothing is run as it is.
class ScopeGuard {
public:
    template <class F>
    explicit ScopeGuard(F&& f) : ScopeGuard(std::string("clean up"), std::forward<F>(f)) {}
    template <class F>
    ScopeGuard(std::string what, F&& f) : what_(std::move(what)) {
        if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
            fn_ = [s = std::forward<F>(f)]() mutable -> Result<void> {
                s();
                return {};
            };
        } else {
            fn_ = std::forward<F>(f);
        }
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;
    ScopeGuard(ScopeGuard&& o) noexcept : fn_(std::move(o.fn_)), what_(std::move(o.what_)) { o.fn_ = nullptr; }
    ~ScopeGuard() {
        if (!fn_) return;
        try {
            if (auto r = fn_(); !r) warnCleanup(what_, r.error());
        } catch (...) {
            warnCleanup(what_, Error("clean-up step threw"));
        }
    }
    void dismiss() { fn_ = nullptr; }

private:
    std::function<Result<void>()> fn_;
    std::string what_;
};

// The owner of a mount: unmounted on every way out, lazily (MNT_DETACH) when the mount is busy,
// a failure reported as a warning.
//
//   TRY(bindMount(dir));
//   MountGuard bind(dir);
//   TRY(remount(dir));
//   bind.dismiss();   // keep it mounted
class MountGuard {
public:
    MountGuard() = default;
    explicit MountGuard(std::string target) : target_(std::move(target)) {}
    MountGuard(const MountGuard&) = delete;
    MountGuard& operator=(const MountGuard&) = delete;
    MountGuard(MountGuard&& o) noexcept : target_(std::exchange(o.target_, std::string())) {}
    MountGuard& operator=(MountGuard&& o) noexcept;
    ~MountGuard();

    const std::string& target() const { return target_; }
    // Unmounts now (lazily when busy) and reports a failure: "umount <target>: ...".
    Result<void> unmount();
    // Keeps the mount.
    void dismiss() { target_.clear(); }

private:
    std::string target_;
};

// A variable number of clean-up steps, run in reverse order on destruction (or by run()).
// A failing step is reported through the warning sink (warnCleanup unless one is given) and the
// others still run.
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
