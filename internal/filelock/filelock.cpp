#include "internal/filelock/filelock.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <thread>

#include "internal/errtypes/errtypes.h"
#include "internal/global/global.h"
#include "pkg/base/format.h"
#include "pkg/base/preload.h"
#include "pkg/file/file.h"
#include "pkg/log/log.h"

namespace vt::filelock {

namespace {

using errtypes::newLockError;

// Made at process start, shared with every other user of the name.
log::Logger& componentLogger = log::sharedLogger("vantrel/filelock");

log::Logger& logger() { return componentLogger; }

struct Handles {
    std::mutex mu;
    UniqueFd global;
    UniqueFd boot;
    int bootHolds = 0;  // live BootLockHold objects
};

Handles& handles() {
    static Handles* h = new Handles();  // lives until exit: the global lock is never released
    return *h;
}

Error bareErrno(int code) { return Error::withPayload(errnoText(code), Errno{code}); }

Unexpected lockError(Error err, errtypes::FailedToLockReason reason) {
    return Unexpected(newLockError(std::move(err), reason));
}

// The seconds counter, its line on standard error and the callback, on a task of its own, so
// that the counter keeps going while the caller blocks in flock().
class Progress {
public:
    Progress(Duration timeout, WaitCallback cb) : timeout_(timeout), cb_(std::move(cb)) {
        thread_ = std::thread([this] { loop(); });
    }
    ~Progress() { stop(); }

    // Set by the task once it has counted its last second; should the task lag a whole second
    // behind the deadline on a loaded machine, the clock decides, so that no retry is added.
    bool timedOut() const {
        if (timedOut_.load()) return true;
        const bool limited = timeout_ != Duration::max() && timeout_ >= Duration::zero();
        return limited && std::chrono::steady_clock::now() >= created_ + timeout_ + std::chrono::seconds(1);
    }

    void stop() {
        {
            std::lock_guard lk(mu_);
            stopped_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void loop() {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        const bool limited = timeout_ != Duration::max() && timeout_ >= Duration::zero();
        const auto deadline = limited ? start + timeout_ : Clock::time_point::max();
        int64_t seconds = 0;
        std::unique_lock lk(mu_);
        for (;;) {
            const auto nextTick = start + std::chrono::seconds(seconds + 1);
            const auto wake = std::min(nextTick, deadline);
            cv_.wait_until(lk, wake, [&] { return stopped_; });
            if (stopped_) return;
            const auto now = Clock::now();
            if (now >= nextTick) {
                ++seconds;
                lk.unlock();
                printErr("\rAnother instance is running, waiting... %d seconds", seconds);
                if (cb_) cb_(seconds);
                lk.lock();
                if (stopped_) return;
                continue;
            }
            if (now >= deadline) {
                timedOut_.store(true);
                return;
            }
        }
    }

    Duration timeout_;
    std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
    WaitCallback cb_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
    std::atomic<bool> timedOut_{false};
    std::thread thread_;
};

}  // namespace

Result<UniqueFd> LockFile(const std::string& path, Wait wait, Duration timeout, const WaitCallback& callback) {
    // A link there, dangling or not, is refused: following it would create or lock its target.
    auto opened = openFd(path, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (!opened) {
        int code = errnoOf(opened.error());
        if (code == EACCES || code == EPERM)
            return lockError(Error::wrap(sprintf("unable to acquire the operation lock (%s), are you root?", path),
                                         opened.error()),
                             errtypes::ReasonOpenFailed);
        return lockError(newError("failed to open lock file %s: %w", path, opened.error()), errtypes::ReasonOpenFailed);
    }
    UniqueFd fd = std::move(*opened);

    if (wait == Wait::No) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return fd;
        Error cause = bareErrno(errno);
        return lockError(
            Error::wrap(sprintf("unable to acquire the operation lock (%s): %v, maybe another instance is running, "
                                "\nuse -w|--wait to wait for it to finish",
                                path, cause),
                        cause),
            errtypes::ReasonBusy);
    }

    // The root hook leaves a negative --wait-timeout as the "no limit" value; a negative value
    // set in any other way means the same.
    const bool unlimited = timeout == Duration::max() || timeout < Duration::zero();
    Progress progress(timeout, callback);
    // The deadline is looked at after each retry, so that even a zero timeout retries once.
    bool retried = false;
    for (;;) {
        int rc;
        do {
            rc = ::flock(fd.get(), unlimited ? LOCK_EX : LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) {
            // Ends the progress line; written also when no second was counted.
            writeAllFd(2, "\n");
            progress.stop();
            return fd;
        }
        if (unlimited && errno != EWOULDBLOCK) {
            progress.stop();
            return lockError(newError("failed to lock file %s: %w", path, bareErrno(errno)), errtypes::ReasonOpenFailed);
        }
        if (retried && progress.timedOut()) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        retried = true;
    }
    progress.stop();
    const double secs = std::chrono::duration<double>(timeout).count();
    return lockError(newError("unable to acquire the operation lock (%s), timeout reached after %.0f seconds", path, secs),
                     errtypes::ReasonOpenFailed);
}

Result<void> UnlockFile(UniqueFd& fd) {
    if (!fd) return lockError(newError("failed to unlock file: file pointer is nil"), errtypes::ReasonUnlockFailed);
    if (::flock(fd.get(), LOCK_UN) != 0) {
        Error cause = bareErrno(errno);
        fd.reset();
        return lockError(newError("failed to unlock file: %w", cause), errtypes::ReasonUnlockFailed);
    }
    if (auto r = fd.close(); !r)
        return lockError(newError("failed to close lock file: %w", r.error()), errtypes::ReasonUnlockFailed);
    return {};
}

Result<void> LockGlobal(const global::LockWait& wait) {
    // What holds the lock goes on to change things: every library it may call is loaded first,
    // so that one that cannot be loaded ends the program before it holds the lock.
    preloadLibraries();
    Handles& h = handles();
    std::lock_guard lk(h.mu);
    if (h.global) return {};
    const std::string dir(kGlobalLockDir);
    if (auto r = file::ensureFixedDir(dir, 0755); !r)
        return lockError(newError("failed to create directory: %w", r.error()), errtypes::ReasonMkdirFailed);
    auto fd = LockFile(std::string(kGlobalLockFile), wait.global, wait.timeout, wait.callback);
    if (!fd) return Unexpected(fd.error());
    h.global = std::move(*fd);
    return {};
}

Result<void> LockBoot(const global::LockWait& wait) {
    Handles& h = handles();
    std::lock_guard lk(h.mu);
    if (h.boot) {
        logger().debugf("Boot already locked");
        return {};
    }
    const std::string dir(kBootLockDir);
    TRY_WRAP(file::ensureFixedDir(dir, 0755), "failed to create directory %s: %w", dir);
    const std::string path(kBootLockFile);
    logger().debugf("Locking boot: %s", path);
    auto fd = TRY_WRAP(LockFile(path, wait.boot, wait.timeout, nullptr), "failed to lock boot: %w");
    h.boot = std::move(fd);
    return {};
}

Result<void> UnlockBoot() {
    Handles& h = handles();
    std::lock_guard lk(h.mu);
    if (!h.boot) return {};
    if (h.bootHolds > 0) {
        logger().debugf("Boot lock kept for its holder");
        return {};
    }
    logger().debugf("Unlock boot: %s", std::string(kBootLockFile));
    // On failure the handle is kept, as the caller may try again.
    if (::flock(h.boot.get(), LOCK_UN) != 0) {
        Error cause = bareErrno(errno);
        return errorf("failed to unlock boot: %w",
                      newLockError(newError("failed to unlock file: %w", cause), errtypes::ReasonUnlockFailed));
    }
    if (auto r = h.boot.close(); !r)
        return errorf("failed to unlock boot: %w",
                      newLockError(newError("failed to close lock file: %w", r.error()), errtypes::ReasonUnlockFailed));
    return {};
}

Result<BootLockHold> HoldBoot(const global::LockWait& wait) {
    if (auto r = LockBoot(wait); !r) return Unexpected(r.error());
    Handles& h = handles();
    std::lock_guard lk(h.mu);
    ++h.bootHolds;
    return BootLockHold(true);
}

BootLockHold::BootLockHold(BootLockHold&& o) noexcept : active_(std::exchange(o.active_, false)) {}

BootLockHold::~BootLockHold() {
    if (auto r = release(); !r) logger().warningf("Failed to unlock boot: %v", r.error());
}

Result<void> BootLockHold::release() {
    if (!active_) return {};
    active_ = false;
    {
        Handles& h = handles();
        std::lock_guard lk(h.mu);
        if (--h.bootHolds > 0) return {};
    }
    return UnlockBoot();
}

}  // namespace vt::filelock
