/*
 * Decides whether the booted deployment needs a refresh and runs it, while a helper thread stands
 * ready to raise the priority of the process group on SIGUSR1. AutoRefreshIfNeeded blocks the
 * signal, writes the PID file, starts the thread, finishes a pending collection, then compares the
 * layer's size with the limit and either refreshes or only cleans stale refs. The thread shares
 * just two descriptors with its PriorityTask: one brings the signals, the other tells it to stop.
 * The priority functions below it read /proc and the cgroup tree and treat each process and thread
 * separately.
 */
#include "internal/subcmd/admin/layers/auto_refresh.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "internal/autorefresh/autorefresh.h"
#include "internal/deploycfg/deploycfg.h"
#include "internal/execenv/execenv.h"
#include "internal/global/global.h"
#include "internal/subcmd/admin/engine/helpers.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/marks.h"
#include "internal/subcmd/admin/gc/cascade.h"
#include "internal/subcmd/admin/gc/detail.h"
#include "internal/subcmd/admin/gc/stale_refs.h"
#include "internal/subcmd/admin/layers/layer_stats.h"
#include "internal/subcmd/admin/layers/refresh.h"
#include "pkg/base/format.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/base/strconv.h"
#include "pkg/booted/booted.h"
#include "pkg/file/file.h"
#include "pkg/utils/utils.h"

namespace vt::admin {

namespace {

// An I/O priority is one number with the class from bit 13 upwards and the level in the low bits:
// best-effort level 7 is 2 << 13 | 7 = 16391, and idle level 0 is 3 << 13 = 24576. The value 0
// means no class.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassShift = 13;
constexpr int kIoprioClassBE = 2;
constexpr int kIoprioClassIdle = 3;
// The best-effort level that "no class" gives a process of nice value 0.
constexpr int kIoprioDefaultLevel = 4;

// A final newline yields one more, empty line: "a\nb\n" gives "a", "b" and "". Empty text gives a
// single empty line, so callers trim first and must still expect an empty entry.
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) nl = text.size();
        lines.emplace_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// The result is a view into the argument and must not outlive its text.
std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(kSpace);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(kSpace);
    return s.substr(b, e - b + 1);
}

// A whole decimal number, as the kernel writes process IDs.
std::optional<int> parsePid(std::string_view s) {
    // The end pointer has to reach the end of the name, so "12a" is refused although its first two
    // digits parse. A number too large for int is refused through ec.
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

Result<std::string> cgroupPathOf(int pid) {
    std::string text =
        TRY_WRAP(readRegularFile(sprintf("/proc/%d/cgroup", pid)), "failed to read cgroup file: %w");
    return parseCgroupPath(text);
}

// Gives `id` normal priority where it was lowered; leaves a raised or normal value as it is.
// Returns whether anything was changed.
Result<bool> raiseLoweredPriority(int id) {
    // -1 is also a valid nice value, so only errno tells a failure from it; without this reset an
    // older errno would turn nice -1 into an error.
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(id));
    if (nice == -1 && errno != 0) return errorf("failed to get nice value: %w", sysError("getpriority", "", errno));
    long io = ::syscall(SYS_ioprio_get, kIoprioWhoProcess, id);
    if (io < 0) return errorf("failed to get IO priority: %w", newError("%s", errnoText(errno)));
    int ioClass = static_cast<int>(io) >> kIoprioClassShift;
    int ioLevel = static_cast<int>(io) & 0xff;
    // In the best-effort class a higher level means less priority, so level 7 counts as lowered
    // and level 4 does not. A real-time class or no class is never taken as lowered.
    bool ioLowered = ioClass == kIoprioClassIdle || (ioClass == kIoprioClassBE && ioLevel > kIoprioDefaultLevel);
    if (nice <= 0 && !ioLowered) return false;
    // Both values are written in one call, so the one that was not lowered is passed back as read.
    // Nice 10 with best-effort level 4 becomes nice 0 with the same I/O value; nice -5 with level
    // 7 keeps -5 and gets I/O value 0.
    TRY(setProcessPriority(id, nice > 0 ? 0 : nice, ioLowered ? 0 : static_cast<int>(io)));
    return true;
}

}  // namespace

// A setting of 200 gives 209715200 bytes. With 0 no size is below the limit, so a measured layer
// is refreshed on every run.
uint64_t autoRefreshByteLimit(int64_t thresholdMiB) { return static_cast<uint64_t>(thresholdMiB) << 20; }

// Takes the first line of hierarchy "0" and returns what follows its second colon, so a path that
// itself contains colons stays whole. In "12:pids:/a\n0::/b" the first line is passed over and the
// second gives "/b".
Result<std::string> parseCgroupPath(std::string_view text) {
    for (const std::string& line : splitLines(trimSpace(text))) {
        size_t c1 = line.find(':');
        if (c1 == std::string::npos) continue;
        size_t c2 = line.find(':', c1 + 1);
        if (c2 == std::string::npos) continue;
        // The whole first field is compared, so hierarchy 10 in "10::/x" does not match.
        if (line.compare(0, c1, "0") != 0) continue;
        std::string p = line.substr(c2 + 1);
        // An empty path ends the search with the same error as a missing line, so callers never
        // get an empty result.
        if (p.empty()) break;
        return p;
    }
    return errorf("failed to find cgroup path");
}

// A file that cannot be read fails the call, while a line that cannot be parsed only costs that
// one entry and a warning.
Result<std::vector<int>> getCgroupProcesses(int pid) {
    std::string cg = TRY(cgroupPathOf(pid));
    std::string rel = cg.starts_with("/") ? cg.substr(1) : cg;
    std::string procs = path::join(kCgroupRoot, rel, "cgroup.procs");
    logger().debugf("Cgroup procs path: %s", procs);
    std::string text = TRY_WRAP(readRegularFile(procs), "failed to read cgroup.procs: %w");
    std::vector<int> out;
    for (const std::string& line : splitLines(trimSpace(text))) {
        // A group without members reads as empty text, which splitLines turns into one empty line.
        if (line.empty()) continue;
        auto n = parseLeadingInt(line);
        if (!n) {
            logger().warningf("Failed to parse PID from cgroup.procs: %v", n.error());
            continue;
        }
        out.push_back(static_cast<int>(*n));
    }
    return out;
}

// The list includes the main thread, whose ID equals `pid`. Entries that are not directories or
// not whole numbers are left out.
Result<std::vector<int>> getProcessThreads(int pid) {
    auto entries = TRY_WRAP(file::readDir(sprintf("/proc/%d/task", pid)), "failed to read task directory: %w");
    std::vector<int> out;
    for (const auto& e : entries) {
        if (!e.isDir()) continue;
        if (auto id = parsePid(e.name)) out.push_back(*id);
    }
    return out;
}

// On Linux both calls act on the single thread that `id` names, which is why restoreNormalPriority
// goes through the threads as well. The nice value is set first and stays changed if setting the
// I/O priority then fails.
Result<void> setProcessPriority(int id, int nice, int ioPrio) {
    logger().debugf("Setting process priority: pid=%d, nice=%d, ioPrio=%d", id, nice, ioPrio);
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(id), nice) != 0)
        return errorf("failed to set nice value: %w", sysError("setpriority", "", errno));
    if (::syscall(SYS_ioprio_set, kIoprioWhoProcess, id, ioPrio) != 0)
        return errorf("failed to set IO priority: %w", newError("%s", errnoText(errno)));
    return ok();
}

Result<void> restoreNormalPriority() {
    const int self = static_cast<int>(::getpid());
    // The root group holds every process of the machine, PID 1 and kernel threads included: a
    // restoration there would reach far beyond what started this refresh.
    if (auto cg = cgroupPathOf(self); cg && *cg == "/") {
        logger().infof("Process %d is in the root control group, leaving priorities unchanged", self);
        return ok();
    }
    // A failure to read the group path above does not end the function: the path is read again in
    // this call, and a failure here is the one that gets logged.
    auto procs = getCgroupProcesses(self);
    if (!procs) {
        logger().warningf("Failed to get cgroup processes: %v", procs.error());
        return ok();
    }
    logger().debugf("Found %d processes in cgroup to restore priority", procs->size());
    for (int pid : *procs) {
        // A process may exit between the listing and this call. That costs a warning and the rest
        // of its own turn, threads included, and the loop goes on with the next process.
        if (auto r = raiseLoweredPriority(pid); !r) {
            logger().warningf("Failed to set priority for process %d: %v", pid, r.error());
            continue;
        }
        auto threads = getProcessThreads(pid);
        if (!threads) {
            logger().warningf("Failed to get threads for process %d: %v", pid, threads.error());
            continue;
        }
        for (int tid : *threads) {
            // The main thread was already handled by the call for the process.
            if (tid == pid) continue;
            if (auto r = raiseLoweredPriority(tid); !r)
                logger().warningf("Failed to set priority for thread %d of process %d: %v", tid, pid, r.error());
        }
    }
    return ok();
}

void PriorityTask::blockSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<PriorityTask> PriorityTask::start(OnSignal onSignal) {
    // The signal must be blocked before the thread is made, because a new thread inherits the
    // mask, and because a signalfd receives only signals that are not delivered in the ordinary
    // way.
    blockSignal();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    PriorityTask t;
    // Non-blocking, so that the loop that empties it below ends once nothing is pending instead of
    // hanging in read.
    t.sigFd_ = UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!t.sigFd_) return sysErr0("signalfd");
    t.cancelFd_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!t.cancelFd_) return sysErr0("eventfd");
    // The thread gets the plain descriptor numbers and not `t`, which is moved to the caller.
    // Moving a UniqueFd hands on the same open descriptor, so the numbers stay valid.
    int sigFd = t.sigFd_.get(), cancelFd = t.cancelFd_.get();
    t.thread_ = std::thread([sigFd, cancelFd, onSignal = std::move(onSignal)] {
        for (;;) {
            pollfd fds[2] = {{cancelFd, POLLIN, 0}, {sigFd, POLLIN, 0}};
            int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                logger().warningf("Stop USR1 signal handler: %v", sysError("poll", "", errno));
                return;
            }
            // Checked before the signal, so when both are ready the task stops without starting
            // another restoration.
            if (fds[0].revents != 0) {
                logger().debugf("Stop USR1 signal handler");
                return;
            }
            if (fds[1].revents & POLLIN) {
                // Reads everything pending before the single onSignal call. A signal that comes
                // while onSignal runs stays pending and wakes the next poll, which gives one more
                // restoration however many were sent.
                signalfd_siginfo info;
                while (::read(sigFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                }
                logger().infof("Received USR1 signal, restoring normal priority for current process and all children");
                onSignal();
                logger().infof("Successfully restored normal priority");
            }
        }
    });
    return t;
}

PriorityTask& PriorityTask::operator=(PriorityTask&& o) noexcept {
    if (this != &o) {
        // The own thread has to end first: assigning to a std::thread that is still joinable calls
        // std::terminate.
        stop();
        sigFd_ = std::move(o.sigFd_);
        cancelFd_ = std::move(o.cancelFd_);
        thread_ = std::move(o.thread_);
    }
    return *this;
}

void PriorityTask::stop() {
    // False for a task that was never started, was moved from or has already stopped, so stop()
    // can be called repeatedly, as the guard in AutoRefreshIfNeeded and the destructor do.
    if (thread_.joinable()) {
        // An eventfd takes writes of 8 bytes; adding 1 makes it readable and wakes the poll.
        uint64_t one = 1;
        if (::write(cancelFd_.get(), &one, sizeof one) != static_cast<ssize_t>(sizeof one)) {
            logger().warningf("failed to stop the USR1 signal handler: %v", sysError("write", "eventfd", errno));
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    sigFd_.reset();
    cancelFd_.reset();
}

Result<void> AutoRefreshIfNeeded() {
    logger().infof("Starting auto refresh check...");

    // SIGUSR1 is blocked before the PID file names this process, and stays blocked after the
    // file is gone: a waiter that read the file a moment earlier may still send it.
    PriorityTask::blockSignal();
    // Without the PID file no waiter can find this process to signal it, but the refresh itself
    // does not depend on it, so a failure is only logged.
    if (auto r = autorefresh::writeAutoRefreshPID(); !r) logger().warningf("Failed to write PID file: %v", r.error());
    PriorityTask task;
    // The PID file goes first, so that no waiter finds it while the task stops.
    ScopeGuard done([&] {
        if (auto r = autorefresh::removeAutoRefreshPID(); !r) logger().warningf("Failed to remove PID file: %v", r.error());
        task.stop();
    });
    // If this fails the run goes on at its present priority; SIGUSR1 is still blocked from the
    // call above, so it cannot end the process.
    if (auto t = PriorityTask::start([] { (void)restoreNormalPriority(); }); t) {
        task = std::move(*t);
    } else {
        logger().warningf("failed to start the USR1 signal handler: %v", t.error());
    }

    std::string bootedID = TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
    logger().debugf("Booted data deploy ID: %s", bootedID);

    // Comes before the layer is measured. A failed collection is a warning and does not hold back
    // the check that follows.
    if (needPendingClean(bootedID)) {
        logger().infof("Pending clean flag detected, cleaning old deployments...");
        if (auto r = gcDeployCascade(DryRun::No); !r) {
            logger().warningf("Failed to GC deploy cascade: %v", r.error());
        } else {
            logger().infof("Successfully GC deploy cascade");
        }
        if (auto r = removePendingCleanFlag(bootedID); !r)
            logger().warningf("Failed to remove pending clean flag: %v", r.error());
    }

    deployConfig cfg = TRY_WRAP(getBootedDeployConfig(), "failed to get booted deploy config: %w");
    logger().debugf("Booted deploy config: %+v", cfg);

    // With no lower layer there is nothing to measure, so control goes straight to the refresh at
    // the end.
    if (cfg.Lower == "none") {
        logger().infof("No lower modification layer, need to execute refresh");
    } else {
        deploycfg::ModifyDirMap dirs = deploycfg::getModifyDirMap(cfg.Lower, bootedID);
        // A shared opt is taken out of the map so that its content does not count towards the
        // threshold.
        if (cfg.OptSharedAcrossDeploys) dirs.erase("opt");
        logger().debugf("Lower modify dir map: %+v", dirs);
        const int64_t thresholdMiB = global::config().autoRefreshSizeThreshold;
        const uint64_t limit = autoRefreshByteLimit(thresholdMiB);

        // The lambda joins two steps that can fail, looking up the system deploy ID and computing
        // the statistics, into one result, so either failure leads to the same size-only check.
        Result<LayerStats> stats = [&]() -> Result<LayerStats> {
            auto sysID = getBootedSystemDeployID();
            if (!sysID) {
                logger().warningf("Failed to get booted system deploy ID, falling back to size-only check: %v",
                                  sysID.error());
                return std::unexpected(sysID.error());
            }
            return calcLowerModLayerStats(dirs, bootedID, *sysID);
        }();

        if (!stats) {
            logger().warningf("Failed to calculate layer stats, falling back to size-only check: %v", stats.error());
            // This is the last way to measure: if it fails too, the function returns the error
            // without refreshing.
            int64_t used = TRY_WRAP(calcModLayerSize(dirs), "failed to calculate modification layer size: %w");
            std::string shown = utils::HumanReadableSize(static_cast<uint64_t>(used));
            // Compared as unsigned because the limit is unsigned. A size equal to the limit is not
            // below it and starts the refresh.
            if (static_cast<uint64_t>(used) < limit) {
                logger().infof("Lower modification layer size (%s) is below threshold (%d MiB), skip refresh", shown,
                               thresholdMiB);
                cleanStaleRefsAndPrune();
                return ok();
            }
            logger().infof("Lower modification layer size (%s) exceeds threshold (%d MiB), starting refresh...", shown,
                           thresholdMiB);
        } else {
            std::string written = utils::HumanReadableSize(stats->written);
            std::string deleted = utils::HumanReadableSize(stats->deleted);
            logger().infof("Lower modification layer: written=%s, deleted=%s, threshold=%d MiB", written, deleted,
                           thresholdMiB);
            // Either amount alone is enough: at a threshold of 200 MiB, 200 MiB written and
            // nothing deleted refreshes, while 150 MiB of each does not, since the two are not
            // added up.
            if (stats->written < limit && stats->deleted < limit) {
                logger().infof("Both written and deleted sizes are below threshold, skip refresh");
                // Both ways of skipping the refresh still clean stale refs, so a run that changes
                // no layer does this upkeep.
                cleanStaleRefsAndPrune();
                return ok();
            }
            logger().infof("Trigger refresh: written=%s, deleted=%s, threshold=%d MiB", written, deleted, thresholdMiB);
        }
    }

    // The PID file and the signal thread stay in place during the refresh; the guard removes them
    // after it returns, on failure as well.
    TRY_WRAP(refresh(interfaces::FullMerge::No), "failed to refresh: %w");
    logger().infof("Refresh completed successfully");
    return ok();
}

}  // namespace vt::admin
