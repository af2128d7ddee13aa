// The automatic refresh: finishes the collection that a refresh or snapshot rollback left
// pending, measures how far the booted deployment's lower modification layer has moved from its
// base, and refreshes once that reaches the configured threshold. While it runs it names itself
// in the PID file, and each SIGUSR1 (sent by a run that waits for its lock) gives the lowered
// CPU and I/O priority of its control group back.
//
//   TRY(AutoRefreshIfNeeded());                   // admin deploy --auto-refresh
//   PriorityTask task = TRY(PriorityTask::start(restoreNormalPriority));
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/fd.h"

namespace vt::admin {

inline constexpr std::string_view kCgroupRoot = "/sys/fs/cgroup";

Result<void> AutoRefreshIfNeeded();

// The threshold in bytes: the configured MiB shifted left by 20, as an unsigned number (a
// negative setting wraps to a limit that no size reaches).
uint64_t autoRefreshByteLimit(int64_t thresholdMiB);

// Gives normal priority back to the members of the caller's control group whose priority was
// lowered: a nice value above 0 becomes 0, an idle I/O class or a best-effort level below the
// default becomes "no class". Nothing is lowered, and the root group (every process of the
// machine) is left alone. Every failure is a warning.
Result<void> restoreNormalPriority();

// The cgroup v2 path in the text of /proc/<pid>/cgroup.
Result<std::string> parseCgroupPath(std::string_view text);
// The members of the control group of `pid`, in the order cgroup.procs lists them.
Result<std::vector<int>> getCgroupProcesses(int pid);
// The thread IDs of `pid`, in directory-listing order.
Result<std::vector<int>> getProcessThreads(int pid);
// Sets the nice value and the I/O priority of one process or thread.
Result<void> setProcessPriority(int id, int nice, int ioPrio);

// The task beside the operation that answers SIGUSR1. start() blocks SIGUSR1 in the calling
// thread, so that every thread made afterwards has it blocked too, and takes the signal through
// a signalfd: a SIGUSR1 never ends the process, from the moment start() returns until the
// process exits, also after the task has stopped (the signal stays blocked for good). Pending
// signals collapse into one, so signals that arrive during a restoration cause at most one more.
class PriorityTask {
public:
    using OnSignal = std::function<void()>;

    // Blocks SIGUSR1 only: a task that cannot start is no reason to let the signal kill.
    static void blockSignal();
    static Result<PriorityTask> start(OnSignal onSignal);

    PriorityTask() = default;
    PriorityTask(PriorityTask&&) noexcept = default;
    PriorityTask& operator=(PriorityTask&&) noexcept;
    PriorityTask(const PriorityTask&) = delete;
    PriorityTask& operator=(const PriorityTask&) = delete;
    ~PriorityTask() { stop(); }

    // Cancels the task and waits for it (a restoration under way finishes first).
    void stop();

private:
    UniqueFd sigFd_;
    UniqueFd cancelFd_;
    std::thread thread_;
};

}  // namespace vt::admin
