// The advisory file locks that keep concurrent runs apart: the global operation lock, held
// until the process exits, and the boot lock around kernel commits. A busy lock fails at once
// unless the run settings ask to wait; waiting retries once a second up to the time-out and
// shows the seconds waited on standard error.
//
//   TRY_WRAP(filelock::LockGlobal(), "failed to lock file: %w");
//   TRY(filelock::LockBoot());
//   ScopeGuard unlock("unlock the boot lock", [] { return filelock::UnlockBoot(); });
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/fd.h"

namespace vt::filelock {

inline constexpr std::string_view kGlobalLockDir = "/var/lib/vantrel";
inline constexpr std::string_view kGlobalLockFile = "/var/lib/vantrel/lock";
inline constexpr std::string_view kBootLockDir = "/boot/immutable";
inline constexpr std::string_view kBootLockFile = "/boot/immutable/lock";

enum class Wait { No, Yes };

// Called from the progress task with the seconds waited so far (1, 2, ...).
using WaitCallback = std::function<void(int64_t secondsWaited)>;

// Takes the global operation lock once per process; later calls succeed at once.
Result<void> LockGlobal();
// Takes the boot lock; a second call while it is held succeeds.
Result<void> LockBoot();
// Releases the boot lock when it is held.
Result<void> UnlockBoot();

// Opens (creating with mode 0600) and exclusively locks one file. Failures carry a LockError.
// The wait time-out is the run settings' lockWaitTimeout.
Result<UniqueFd> LockFile(const std::string& path, Wait wait, const WaitCallback& callback);
// Unlocks and closes; the handle is left empty either way.
Result<void> UnlockFile(UniqueFd& fd);

}  // namespace vt::filelock
