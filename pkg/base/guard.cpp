/*
 * Runs clean-up work and reports failures that have no caller to return to. The mount guard's
 * destructor and move assignment warn through warnCleanup, as does a stack without its own sink.
 * warnCleanup uses the process-wide sink or, when none is set, writes to standard error.
 */
#include "pkg/base/guard.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include <mutex>

namespace vt {

namespace {

std::mutex& sinkMutex() {
    static std::mutex m;
    return m;
}

CleanupWarnSink& sinkSlot() {
    static CleanupWarnSink sink;
    return sink;
}

}  // namespace

void setCleanupWarnSink(CleanupWarnSink sink) {
    std::lock_guard lk(sinkMutex());
    sinkSlot() = std::move(sink);
}

void warnCleanup(const std::string& what, const Error& err) {
    // The sink is copied under the lock and called after its release, so it can itself set another
    // sink without deadlock.
    CleanupWarnSink sink;
    {
        std::lock_guard lk(sinkMutex());
        sink = sinkSlot();
    }
    if (sink) {
        sink(what, err);
        return;
    }
    std::string line = "warning: failed to " + what + ": " + err.text() + "\n";
    // Nothing is left to report a failed write to.
    while (!line.empty()) {
        ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        line.erase(0, static_cast<size_t>(n));
    }
}

MountGuard& MountGuard::operator=(MountGuard&& o) noexcept {
    if (this != &o) {
        // unmount() empties target_, so the name is kept for the warning.
        std::string t = target_;
        if (auto r = unmount(); !r) warnCleanup("unmount " + t, r.error());
        target_ = std::exchange(o.target_, std::string());
    }
    return *this;
}

MountGuard::~MountGuard() {
    if (target_.empty()) return;
    std::string t = target_;
    if (auto r = unmount(); !r) warnCleanup("unmount " + t, r.error());
}

Result<void> MountGuard::unmount() {
    if (target_.empty()) return {};
    // Cleared before the attempt, so the destructor does not retry a failed unmount. A busy target
    // is detached lazily: it leaves the tree at once and is released when no longer in use.
    std::string t = std::exchange(target_, std::string());
    if (::umount2(t.c_str(), 0) == 0) return {};
    if (errno != EBUSY) return sysErr("umount", t);
    if (::umount2(t.c_str(), MNT_DETACH) == 0) return {};
    return sysErr("umount", t);
}

void CleanupStack::run() {
    while (!steps_.empty()) {
        // The last step added runs first, and it leaves the stack before running, so a failure
        // cannot make it run twice.
        Entry e = std::move(steps_.back());
        steps_.pop_back();
        Result<void> r;
        try {
            r = e.step();
        } catch (...) {
            r = errorf("clean-up step threw");
        }
        if (r) continue;
        if (sink_) {
            sink_(e.what, r.error());
        } else {
            warnCleanup(e.what, r.error());
        }
    }
}

}  // namespace vt
