#include "internal/subcmd/admin/layers/auto_refresh.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/autorefresh/autorefresh.h"
#include "pkg/mount/nstest/nstest.h"
#include "pkg/paths/paths.h"

namespace vt::admin {
namespace {

using namespace std::chrono_literals;

TEST(AutoRefresh, CgroupPathIsTheVersion2Line) {
    struct Case {
        const char* text;
        const char* want;  // null: "failed to find cgroup path"
    } cases[] = {
        {"0::/user.slice/session-2.scope\n", "/user.slice/session-2.scope"},
        {"12:pids:/a\n1:name=systemd:/a\n0::/b\n", "/b"},
        {"0::/\n", "/"},
        {"12:pids:/a\n1:name=systemd:/a\n", nullptr},  // only v1 hierarchies
        {"", nullptr},
        {"0::\n", nullptr},
        {"10::/x\n", nullptr},  // hierarchy 10 is no v2 line
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = parseCgroupPath(c.text);
        if (!c.want) {
            ASSERT_FALSE(p.has_value());
            EXPECT_EQ(p.error().text(), "failed to find cgroup path");
        } else {
            ASSERT_TRUE(p.has_value()) << p.error().text();
            EXPECT_EQ(*p, c.want);
        }
    }
}

TEST(AutoRefresh, ByteLimitIsMiBShiftedUnsigned) {
    EXPECT_EQ(autoRefreshByteLimit(200), uint64_t{200} << 20);
    EXPECT_EQ(autoRefreshByteLimit(0), 0u);  // no size is below it: every run refreshes
    EXPECT_EQ(autoRefreshByteLimit(-3), static_cast<uint64_t>(-3) << 20);
}

// A forked child's exit status, or 128 + the signal that ended it.
int waitChild(pid_t pid) { return nstest::waitStatus(pid); }

TEST(AutoRefresh, SignalsDuringATaskCollapseAndNeverKill) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::atomic<int> restorations{0};
        auto task = PriorityTask::start([&] {
            std::this_thread::sleep_for(200ms);
            restorations++;
        });
        if (!task) ::_exit(10);
        // Five signals while the first restoration runs: one more restoration at most.
        for (int i = 0; i < 5; ++i) {
            ::kill(::getpid(), SIGUSR1);
            std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(700ms);
        int seen = restorations.load();
        if (seen < 1 || seen > 2) ::_exit(11);
        task->stop();
        // Stopped: the signal stays blocked and no longer restores anything, nor kills.
        for (int i = 0; i < 3; ++i) ::kill(::getpid(), SIGUSR1);
        std::this_thread::sleep_for(300ms);
        if (restorations.load() != seen) ::_exit(12);
        ::_exit(0);
    }
    EXPECT_EQ(waitChild(pid), 0);
}

// A waiter that signals whoever the PID file names, as fast as it can, against runs of the
// automatic refresh that fail early (there is no installation): no signal in any window
// between the file's appearance and the process's end kills a run, and each run leaves no
// file. The runs are reaped only after the waiter stops, so no number it reads can be reused.
TEST(AutoRefresh, SignalWindowsAroundThePidFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for the private namespace";
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
        ASSERT_TRUE(nstest::mountTmpfs("/tmp"));
        ASSERT_TRUE(nstest::enterSandboxRoot("/tmp/root"));
        const std::string pidFile(paths::kAutoRefreshPidFile);
        // VT_SIGNAL_SEED repeats a run.
        const char* given = std::getenv("VT_SIGNAL_SEED");
        unsigned seed = given ? static_cast<unsigned>(std::strtoul(given, nullptr, 10))
                              : static_cast<unsigned>(std::random_device{}());
        std::printf("signal window seed %u (VT_SIGNAL_SEED)\n", seed);
        std::fflush(stdout);

        int counter[2];
        ASSERT_EQ(::pipe(counter), 0);
        pid_t waiter = ::fork();
        ASSERT_GE(waiter, 0);
        if (waiter == 0) {
            ::close(counter[0]);
            std::mt19937 rng(seed);
            unsigned sent = 0;
            for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
                auto pid = autorefresh::getAutoRefreshPID();
                if (pid && *pid > 1 && ::kill(*pid, SIGUSR1) == 0) {
                    if (++sent % 64 == 0) (void)!::write(counter[1], "x", 1);
                    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 1000));
                }
            }
            ::_exit(0);
        }
        ::close(counter[1]);

        std::mt19937 rng(seed + 1);
        std::vector<pid_t> runs;
        for (int i = 0; i < 10; ++i) {
            unsigned linger = rng() % 3000;
            pid_t run = ::fork();
            ASSERT_GE(run, 0);
            if (run == 0) {
                auto r = AutoRefreshIfNeeded();
                bool left = ::access(pidFile.c_str(), F_OK) == 0;
                std::this_thread::sleep_for(std::chrono::microseconds(linger));
                ::_exit(r.has_value() ? 20 : left ? 21 : 0);
            }
            runs.push_back(run);
            siginfo_t info{};
            ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(run), &info, WEXITED | WNOWAIT), 0);
            EXPECT_EQ(info.si_code, CLD_EXITED) << "run " << i << " ended by signal " << info.si_status;
            EXPECT_EQ(info.si_status, 0) << "run " << i;
        }
        ::kill(waiter, SIGKILL);
        nstest::waitStatus(waiter);
        for (pid_t run : runs) nstest::waitStatus(run);
        char buf[4096];
        ssize_t batches = ::read(counter[0], buf, sizeof buf);
        std::printf("signals delivered: at least %zd\n", batches > 0 ? batches * 64 : 0);
        EXPECT_NE(::access(pidFile.c_str(), F_OK), 0);
    }), 0);
}

constexpr int kIoClassBE = 2, kIoClassIdle = 3, kIoClassRT = 1;
int ioprio(int cls, int level) { return cls << 13 | level; }
int getIo(pid_t id) { return static_cast<int>(::syscall(SYS_ioprio_get, 1, id)); }
int getNice(pid_t id) {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(id));
}

struct Member {
    int nice, io;            // set before the restoration
    int wantNice, wantIo;    // seen after it
    bool inGroup = true;
    pid_t pid = 0;
};

// A process (its own thread, when `threadNice` is set, with priorities of its own) that
// enters `group` (when not empty), takes its priorities and waits to be killed.
pid_t spawnMember(const std::string& group, const Member& m, int ready) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (!group.empty() && !nstest::writeFile(group + "/cgroup.procs", "0")) ::_exit(30);
    if (::setpriority(PRIO_PROCESS, 0, m.nice) != 0) ::_exit(31);
    if (::syscall(SYS_ioprio_set, 1, 0, m.io) != 0) ::_exit(32);
    (void)!::write(ready, "x", 1);
    for (;;) ::pause();
}

// Members of a cgroup of the test's own, made in a fresh cgroup2 mount of the private
// namespace below the test's own group, and removed at the end.
TEST(AutoRefresh, RestoreRaisesOnlyLoweredMembersOfItsOwnGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for cgroups";
    EXPECT_EQ(nstest::runInPrivateNamespace([] {
        ASSERT_TRUE(nstest::mountTmpfs("/tmp"));
        ASSERT_TRUE(nstest::enterSandboxRoot("/tmp/root"));
        if (::mount("none", "/sys/fs/cgroup", "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            GTEST_SKIP() << "no cgroup2 here";
        auto own = parseCgroupPath(nstest::readFile("/proc/self/cgroup"));
        ASSERT_TRUE(own.has_value());
        std::string base = std::string(kCgroupRoot) + (*own == "/" ? "" : *own);
        std::string group = base + "/vt-priority-test-" + std::to_string(::getpid());
        if (::mkdir(group.c_str(), 0755) != 0) GTEST_SKIP() << "cannot make a child cgroup: " << std::strerror(errno);

        std::vector<Member> members = {
            {10, ioprio(kIoClassBE, 4), 0, ioprio(kIoClassBE, 4)},  // nice raised, I/O as it was
            {0, ioprio(kIoClassIdle, 0), 0, 0},                     // idle class raised
            {-5, ioprio(kIoClassBE, 7), -5, 0},                     // only the I/O level raised
            {-3, 0, -3, 0},                                         // a raised nice stays raised
            {0, ioprio(kIoClassRT, 2), 0, ioprio(kIoClassRT, 2)},   // real-time stays
            {12, ioprio(kIoClassIdle, 0), 12, ioprio(kIoClassIdle, 0), false},  // not a member
        };
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        for (auto& m : members) m.pid = spawnMember(m.inGroup ? group : "", m, ready[1]);
        char c;
        for (size_t i = 0; i < members.size(); ++i) ASSERT_EQ(::read(ready[0], &c, 1), 1);

        auto restoreIn = [&](bool rootNamespace) {
            pid_t r = ::fork();
            if (r == 0) {
                if (!nstest::writeFile(group + "/cgroup.procs", "0")) ::_exit(40);
                // In a cgroup namespace of its own the group reads as the root "/".
                if (rootNamespace && ::unshare(CLONE_NEWCGROUP) != 0) ::_exit(41);
                (void)restoreNormalPriority();
                ::_exit(0);
            }
            return nstest::waitStatus(r);
        };
        // Seen as the root group: nothing at all changes.
        ASSERT_EQ(restoreIn(true), 0);
        for (const auto& m : members) {
            SCOPED_TRACE(m.pid);
            EXPECT_EQ(getNice(m.pid), m.nice);
            EXPECT_EQ(getIo(m.pid), m.io);
        }
        ASSERT_EQ(restoreIn(false), 0);
        for (const auto& m : members) {
            SCOPED_TRACE(m.pid);
            EXPECT_EQ(getNice(m.pid), m.wantNice);
            EXPECT_EQ(getIo(m.pid), m.wantIo);
        }
        for (const auto& m : members) {
            ::kill(m.pid, SIGKILL);
            nstest::waitStatus(m.pid);
        }
        // The group is empty once its members are reaped.
        for (int i = 0; i < 100 && ::rmdir(group.c_str()) != 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_NE(::access(group.c_str(), F_OK), 0) << group;
    }), 0);
}

}  // namespace
}  // namespace vt::admin
