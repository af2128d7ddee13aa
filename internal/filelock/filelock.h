// The advisory file locks that keep concurrent runs apart: the global operation lock, held
// until the process exits, and the boot lock around kernel commits. A busy lock fails at once
// unless the caller's wait settings ask to wait; waiting retries once a second up to the
// time-out and shows the seconds waited on standard error.
//
//   TRY_WRAP(filelock::LockGlobal(global::runSettings().lockWait), "failed to lock file: %w");
//   TRY(filelock::LockBoot(global::runSettings().lockWait));
//   ScopeGuard unlock("unlock the boot lock", [] { return filelock::UnlockBoot(); });
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/global/global.h"
#include "pkg/paths/paths.h"
#include "pkg/base/duration.h"
#include "pkg/base/error.h"
#include "pkg/base/fd.h"

namespace vt::filelock {

inline constexpr std::string_view kGlobalLockDir = paths::kStateDir;
inline constexpr std::string_view kGlobalLockFile = "/var/lib/vantrel/lock";
inline constexpr std::string_view kBootLockDir = paths::kBootImmutableDir;
inline constexpr std::string_view kBootLockFile = "/boot/immutable/lock";

using Wait = global::WaitLock;

// Called from the progress task with the seconds waited so far (1, 2, ...).
using WaitCallback = std::function<void(int64_t secondsWaited)>;

// Takes the global operation lock once per process; later calls succeed at once. Waits as
// wait.global, wait.timeout and wait.callback say. Every library the program may call is
// loaded before (preloadLibraries).
Result<void> LockGlobal(const global::LockWait& wait);
// Takes the boot lock; a second call while it is held succeeds. Waits as wait.boot and
// wait.timeout say, without the callback.
Result<void> LockBoot(const global::LockWait& wait);
// Releases the boot lock when it is held.
Result<void> UnlockBoot();

// Keeps the boot lock taken across steps that each take and release it themselves: while a
// hold lives, UnlockBoot leaves the lock in place; the last hold to end releases it.
class BootLockHold {
public:
    BootLockHold(BootLockHold&& o) noexcept;
    BootLockHold& operator=(BootLockHold&&) = delete;
    ~BootLockHold();
    // Ends the hold early; a second call does nothing.
    Result<void> release();

private:
    friend Result<BootLockHold> HoldBoot(const global::LockWait& wait);
    explicit BootLockHold(bool active) : active_(active) {}
    bool active_ = false;
};
// Takes the boot lock as LockBoot does and holds it until the result ends.
Result<BootLockHold> HoldBoot(const global::LockWait& wait);

// Opens (creating with mode 0600) and exclusively locks one file. Failures carry a LockError.
// A negative or maximal time-out waits without limit.
Result<UniqueFd> LockFile(const std::string& path, Wait wait, Duration timeout, const WaitCallback& callback);
// Unlocks and closes; the handle is left empty either way.
Result<void> UnlockFile(UniqueFd& fd);

}  // namespace vt::filelock
