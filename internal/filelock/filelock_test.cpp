/*
 * Checks the locks against real contention: other processes hold the lock files through the flock
 * program or as forked children, and the tests compare error texts, reasons, elapsed times and
 * what reaches standard error. All tests but the last need root and run in a private namespace
 * over empty tmpfs mounts, so the real /var/lib and /boot are left alone. The global and boot
 * handles are shared by the whole process and the global one is never released, so each body
 * counts on starting with neither lock held. The usual order is to mount fresh roots, make the
 * lock's directory, start a holder, try the lock, stop the holder and only then assert.
 */
#include "internal/filelock/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/errtypes/errtypes.h"
#include "internal/global/global.h"
#include "pkg/base/path.h"
#include "pkg/mount/nstest/nstest.h"

namespace vt::filelock {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: it has to
// end the test body itself, before the namespace is set up.
#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root"

// Owned strings, as the constants are string views and the tests need c_str() and concatenation
// into shell commands.
const std::string kLock(kGlobalLockFile);
const std::string kBoot(kBootLockFile);

// Fresh /var/lib and /boot for the namespace.
void freshRoots() {
    ASSERT_TRUE(nstest::mountTmpfs("/var/lib"));
    ASSERT_TRUE(nstest::mountTmpfs("/boot"));
}

// Holds `path` with the flock program for `seconds`; returns once it holds it.
pid_t startFlockHolder(const std::string& path, const std::string& seconds) {
    // The marker lies beside the lock, so the lock's directory must exist before a holder is
    // started. An old marker is removed first, or the wait below would end before the new holder
    // has the lock.
    std::string ready = path + ".ready";
    ::unlink(ready.c_str());
    pid_t pid = ::fork();
    if (pid == 0) {
        // -o: only flock itself holds the lock, so once it is reaped the lock is free (its sleep may
        // still be exiting). The holder is flock and its sleep: stopped together by stopHolder().
        ::setpgid(0, 0);
        ::execl("/usr/bin/flock", "flock", "-o", path.c_str(), "sh", "-c", ("touch " + ready + "; exec sleep " + seconds).c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The shell that touches the marker is started by flock only after it has the lock, so the
    // marker proves that the lock is held. The wait is bounded at 500 rounds of 10 ms, about 5
    // seconds; after that the pid is returned all the same.
    for (int i = 0; i < 500 && ::access(ready.c_str(), F_OK) != 0; ++i) std::this_thread::sleep_for(10ms);
    return pid;
}

// Standard error of the calling process, redirected to a file while it lives.
class StderrCapture {
public:
    // Redirects descriptor 2 itself, since the lock code writes its closing newline straight to
    // that descriptor and a swap of a C++ stream buffer would miss it.
    StderrCapture() {
        // A writable array, because mkstemp replaces the X characters in place.
        char tmpl[] = "/tmp/stderr-XXXXXX";
        fd_ = ::mkstemp(tmpl);
        path_ = tmpl;
        ::unlink(tmpl);  // read back through the descriptor: nothing stays behind
        saved_ = ::dup(2);
        ::dup2(fd_, 2);
    }
    ~StderrCapture() { restore(); }
    // The first call puts the old descriptor back, reads the text and closes the file, in that
    // order, as the text can be read only while fd_ is open. saved_ at -1 marks this as done, so
    // later calls, the destructor's included, just return the kept text.
    std::string restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, 2);
            ::close(saved_);
            saved_ = -1;
            text_ = readBack();
            ::close(fd_);
        }
        return text_;
    }

private:
    std::string readBack() const {
        std::string out;
        char buf[4096];
        ssize_t n;
        // Reads from explicit offsets: descriptor 2 was a duplicate of fd_ and shares its file
        // position, which stands at the end after the writes, so a plain read() would return
        // nothing.
        for (off_t off = 0; (n = ::pread(fd_, buf, sizeof buf, off)) > 0; off += n) out.append(buf, static_cast<size_t>(n));
        return out;
    }

    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
    std::string text_;
};

// The negative pid signals the whole process group that the holder made for itself with setpgid,
// so that its sleep does not outlive it. Waiting afterwards means the lock is free on return.
void stopHolder(pid_t pid) {
    ::kill(-pid, SIGKILL);
    nstest::waitStatus(pid);
}

// Finds the LockError also beneath added context such as "failed to lock boot: ", and gives null
// for an error that carries none; the boot lock tests rely on both.
const errtypes::LockError* lockErrorOf(const Error& e) { return as<errtypes::LockError>(e); }

TEST(LockFile, BusyFailsAtOnceWithBusyReason) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        freshRoots();
        ASSERT_TRUE(nstest::makeDirs("/var/lib/vantrel"));
        pid_t holder = startFlockHolder(kLock, "30");
        auto start = Clock::now();
        auto r = LockGlobal({});
        // Half a second is well below the one-second pause between retries, so a call that waited
        // even once would fail here.
        EXPECT_LT(Clock::now() - start, 500ms);
        ASSERT_FALSE(r);
        auto* le = lockErrorOf(r.error());
        ASSERT_NE(le, nullptr);
        EXPECT_EQ(le->Reason, errtypes::ReasonBusy);
        EXPECT_EQ(r.error().text(),
                  "unable to acquire the operation lock (/var/lib/vantrel/lock): resource temporarily unavailable, "
                  "maybe another instance is running, \nuse -w|--wait to wait for it to finish");
        stopHolder(holder);
        // Now free: taken, and a second call does not touch the file again.
        ASSERT_TRUE(LockGlobal({}));
        // LockFile opens with O_CREAT, so a second call that opened the path again would bring the
        // file back. It stays missing because LockGlobal returns as soon as it sees its handle
        // set.
        ASSERT_EQ(::unlink(kLock.c_str()), 0);
        EXPECT_TRUE(LockGlobal({}));
        EXPECT_NE(::access(kLock.c_str(), F_OK), 0);
    });
}

// A link at either lock file, dangling or not, is refused, and the message says so.
TEST(LockFile, DanglingLinkIsRefusedAndItsTargetNeverCreated) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        struct Case {
            const std::string& lock;
            std::function<Result<void>()> take;
            std::string prefix;
        } cases[] = {
            {kLock, [] { return LockGlobal(global::LockWait{}); }, "failed to open lock file /var/lib/vantrel/lock: "},
            {kBoot, [] { return LockBoot(global::LockWait{}); },
             "failed to lock boot: failed to open lock file /boot/immutable/lock: "},
        };
        for (const auto& c : cases) {
            // The first target does not exist, which makes the link dangling; the second is
            // created below. With two locks this gives four cases, and since a refused open leaves
            // the handle empty, each case really tries the open again.
            for (const char* target : {"/var/lib/planted", "/var/lib/existing"}) {
                SCOPED_TRACE(c.lock + " -> " + target);
                // Mounts over the previous case's tmpfs, which hides its link and files, so that
                // symlink() does not meet an existing name.
                freshRoots();
                ASSERT_TRUE(nstest::makeDirs(path::dir(c.lock)));
                ASSERT_TRUE(nstest::writeFile("/var/lib/existing", ""));
                ASSERT_EQ(::symlink(target, c.lock.c_str()), 0);
                auto r = c.take();
                ASSERT_FALSE(r);
                auto* le = lockErrorOf(r.error());
                ASSERT_NE(le, nullptr);
                EXPECT_EQ(le->Reason, errtypes::ReasonOpenFailed);
                EXPECT_EQ(r.error().text(), c.prefix + "open " + c.lock + ": is a symbolic link, refused");
                EXPECT_NE(::access("/var/lib/planted", F_OK), 0);
            }
        }
    });
}

TEST(LockFile, CreatesTheDirectoryAndTheFileWithTheirModes) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        freshRoots();
        ::umask(0);
        // The umask is cleared just before, so the modes on disk are those the code asks for.
        // Under a umask of 077 a file requested with 0666 would also end up as 0600 and pass.
        ASSERT_TRUE(LockGlobal({}));
        struct stat st;
        ASSERT_EQ(::stat("/var/lib/vantrel", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        ASSERT_EQ(::stat(kLock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // Held until exit: another process cannot take it.
        EXPECT_NE(::system(("flock -n " + kLock + " true").c_str()), 0);
        // The descriptor does not leak into children.
        EXPECT_EQ(::system(("ls -l /proc/self/fd/ | grep -q " + kLock).c_str()) == 0, false);
    });
}

TEST(LockFile, DirectoryCreationFailureHasItsReason) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        freshRoots();
        // A read-only mount stops root as well, which permission bits would not, so creating the
        // directory fails before any lock file is opened.
        ASSERT_EQ(::mount(nullptr, "/var/lib", nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
        auto r = LockGlobal({});
        ASSERT_FALSE(r);
        auto* le = lockErrorOf(r.error());
        ASSERT_NE(le, nullptr);
        EXPECT_EQ(le->Reason, errtypes::ReasonMkdirFailed);
        EXPECT_EQ(r.error().text().rfind("failed to create directory: ", 0), 0u) << r.error().text();
    });
}

TEST(LockFile, UnprivilegedUserIsAskedWhetherRoot) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        freshRoots();
        ASSERT_TRUE(nstest::makeDirs("/var/lib/vantrel"));
        // Privileges are dropped in a child, so the parent stays root for the rest of the test. A
        // failed expectation in the child would not reach the parent's test result, so the exit
        // codes 10 to 13 tell which step went wrong.
        pid_t pid = ::fork();
        if (pid == 0) {
            // The group goes first: once the user id is no longer root, changing the group id
            // would be refused.
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
            auto r = LockFile(kLock, Wait::No, Duration::max(), nullptr);
            if (r) ::_exit(11);
            auto* le = lockErrorOf(r.error());
            if (!le || le->Reason != errtypes::ReasonOpenFailed) ::_exit(12);
            if (r.error().text() != "unable to acquire the operation lock (/var/lib/vantrel/lock), are you root?") ::_exit(13);
            ::_exit(0);
        }
        EXPECT_EQ(nstest::waitStatus(pid), 0);

        // LockFile creates the file but not its directory; LockGlobal and LockBoot do that before
        // they call it. The missing directory gives ENOENT, which takes the general open message
        // and not the question about root.
        auto other = LockFile("/var/lib/missing/lock", Wait::No, Duration::max(), nullptr);
        ASSERT_FALSE(other);
        EXPECT_EQ(other.error().text(),
                  "failed to open lock file /var/lib/missing/lock: open /var/lib/missing/lock: no such file or directory");
        EXPECT_EQ(lockErrorOf(other.error())->Reason, errtypes::ReasonOpenFailed);
    });
}

TEST(LockFile, WaitTimesOutAfterTheConfiguredSeconds) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        freshRoots();
        ASSERT_TRUE(nstest::makeDirs("/var/lib/vantrel"));
        pid_t holder = startFlockHolder(kLock, "30");
        global::LockWait rs;
        rs.global = Wait::Yes;
        rs.timeout = 3s;
        // The callback runs on the progress thread. LockGlobal joins that thread before it
        // returns, so the comparison at the end can read the vector without the mutex.
        std::mutex mu;
        std::vector<int64_t> calls;
        rs.callback = [&](int64_t n) {
            std::lock_guard lk(mu);
            calls.push_back(n);
        };
        StderrCapture cap;
        auto start = Clock::now();
        auto r = LockGlobal(rs);
        auto took = Clock::now() - start;
        std::string err = cap.restore();
        // Stopped before the assertions, as a failing ASSERT returns at once and would leave the
        // holder running.
        stopHolder(holder);

        ASSERT_FALSE(r);
        EXPECT_EQ(lockErrorOf(r.error())->Reason, errtypes::ReasonOpenFailed);
        EXPECT_EQ(r.error().text(), "unable to acquire the operation lock (/var/lib/vantrel/lock), timeout reached after 3 seconds");
        // The lock is tried at about 0, 1, 2 and 3 seconds. The third tick and the deadline fall
        // together; the tick is counted first and the time-out is flagged on the next round. If
        // the retry at 3 seconds just misses the flag, one more follows at 4, hence the bound of
        // 5.
        EXPECT_GE(took, 3s);
        EXPECT_LT(took, 5s);
        // No newline at the end, because LockFile writes it only when it gets the lock.
        EXPECT_EQ(err,
                  "\rAnother instance is running, waiting... 1 seconds"
                  "\rAnother instance is running, waiting... 2 seconds"
                  "\rAnother instance is running, waiting... 3 seconds");
        EXPECT_EQ(calls, (std::vector<int64_t>{1, 2, 3}));
    });
}

TEST(LockFile, ZeroTimeoutFailsAtTheFirstRetry) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        freshRoots();
        ASSERT_TRUE(nstest::makeDirs("/var/lib/vantrel"));
        pid_t holder = startFlockHolder(kLock, "30");
        StderrCapture cap;
        auto start = Clock::now();
        // With a zero time-out the deadline is the start itself, so the progress task flags the
        // time-out before it counts a second and prints nothing. LockFile still looks at the flag
        // only after a retry, which comes after its one-second sleep.
        auto r = LockFile(kLock, Wait::Yes, 0s, nullptr);
        auto took = Clock::now() - start;
        std::string err = cap.restore();
        stopHolder(holder);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "unable to acquire the operation lock (/var/lib/vantrel/lock), timeout reached after 0 seconds");
        // One retry a second later; the upper bound only says it gave up long before the holder
        // did, so that a loaded machine cannot make it fail.
        EXPECT_GE(took, 900ms);
        EXPECT_LT(took, 15s);
        EXPECT_EQ(err, "");
    });
}

TEST(LockFile, WaitWithoutLimitSucceedsWhenTheHolderEnds) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        freshRoots();
        ASSERT_TRUE(nstest::makeDirs("/var/lib/vantrel"));
        // Ends by itself after 2.5 seconds, so it is only waited for below. Without a limit
        // LockFile blocks in flock() and gets the lock as soon as it is free, not at the next
        // whole second.
        pid_t holder = startFlockHolder(kLock, "2.5");
        global::LockWait rs;
        rs.global = Wait::Yes;  // the time-out keeps its "no limit" value
        std::vector<int64_t> calls;
        rs.callback = [&](int64_t n) { calls.push_back(n); };
        StderrCapture cap;
        auto start = Clock::now();
        auto r = LockGlobal(rs);
        auto took = Clock::now() - start;
        std::string err = cap.restore();
        nstest::waitStatus(holder);
        ASSERT_TRUE(r) << r.error().text();
        // The holder's sleep began before the clock was read, so the measured wait can be a little
        // under 2.5 seconds.
        EXPECT_GE(took, 2s);
        EXPECT_LT(took, 4s);
        // About two and a half seconds of waiting: two ticks, a third on a slow machine.
        ASSERT_GE(calls.size(), 2u);
        // Built from the number of ticks that really came, as a slow machine may add one; the
        // newline of the successful lock follows the last of them.
        std::string want;
        for (size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i], static_cast<int64_t>(i + 1));
            want += "\rAnother instance is running, waiting... " + std::to_string(i + 1) + " seconds";
        }
        EXPECT_EQ(err, want + "\n");
    });
}

TEST(LockFile, WaitOnAFreeLockWritesOnlyTheNewline) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        freshRoots();
        global::LockWait rs;
        rs.global = Wait::Yes;
        rs.timeout = 10s;
        bool called = false;
        rs.callback = [&](int64_t) { called = true; };
        StderrCapture cap;
        auto r = LockGlobal(rs);
        std::string err = cap.restore();
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(err, "\n");
        // Longer than the first tick at one second, so a progress task left running after the lock
        // was taken would call the callback within this time.
        std::this_thread::sleep_for(1200ms);
        EXPECT_FALSE(called);
    });
}

TEST(LockFile, SerialisesSeveralProcesses) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        freshRoots();
        global::LockWait rs;
        rs.global = Wait::Yes;
        const std::string journal = "/var/lib/journal";
        std::vector<pid_t> kids;
        // Each child takes the lock without a time limit and never releases it: its exit closes
        // the descriptor, which lets the next one in.
        for (int i = 0; i < 4; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                int devnull = ::open("/dev/null", O_WRONLY);
                ::dup2(devnull, 2);
                if (!LockGlobal(rs)) ::_exit(20);
                int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
                std::string in = "in " + std::to_string(i) + "\n", out = "out " + std::to_string(i) + "\n";
                (void)!::write(fd, in.data(), in.size());
                // Keeps the lock for a while between the two writes, so that without exclusion
                // another child's line would very likely fall between them.
                std::this_thread::sleep_for(150ms);
                (void)!::write(fd, out.data(), out.size());
                ::_exit(0);
            }
            kids.push_back(pid);
        }
        for (pid_t k : kids) EXPECT_EQ(nstest::waitStatus(k), 0);
        std::string text = nstest::readFile(journal);
        // Every "in" is followed directly by the same process's "out".
        std::istringstream ls(text);
        std::string a, b;
        int pairs = 0;
        while (std::getline(ls, a) && std::getline(ls, b)) {
            // Dropping the two letters of "in 2" leaves " 2", which makes "out 2", the line the
            // same child must have written next.
            EXPECT_EQ("out" + a.substr(2), b) << text;
            ++pairs;
        }
        EXPECT_EQ(pairs, 4) << text;
    });
}

// A hold keeps the lock through the steps that take and release it themselves; the last
// hold to end releases it, and a plain release outside any hold works as before.
TEST(BootLock, HoldKeepsItThroughInnerReleases) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        freshRoots();
        // Asks from another process, whose flock fails at once when the lock is taken. LockBoot
        // could not tell, as it succeeds while this process holds the lock.
        auto busy = [] { return ::system(("flock -n " + kBoot + " true").c_str()) != 0; };
        {
            auto hold = HoldBoot({});
            ASSERT_TRUE(hold);
            EXPECT_TRUE(busy());
            // The handle is already set, so this returns without touching the count of holds,
            // which stays at 1; UnlockBoot then sees a live hold and leaves the lock alone.
            ASSERT_TRUE(LockBoot({}));  // an inner step: take ...
            ASSERT_TRUE(UnlockBoot());  // ... and release
            EXPECT_TRUE(busy()) << "released inside the hold";
            {
                // Raises the count to 2; the end of the scope brings it back to 1, which is not
                // yet the last hold.
                auto inner = HoldBoot({});
                ASSERT_TRUE(inner);
            }
            EXPECT_TRUE(busy()) << "released by an inner hold";
            // Brings the count to 0 and so really unlocks. The hold is inactive from here on, so
            // neither the second release nor its destructor lowers the count again.
            ASSERT_TRUE(hold->release());
            EXPECT_FALSE(busy());
            EXPECT_TRUE(hold->release());  // a second release does nothing
        }
        {
            auto hold = HoldBoot({});
            ASSERT_TRUE(hold);
        }
        EXPECT_FALSE(busy()) << "the hold's end releases it";
        ASSERT_TRUE(LockBoot({}));
        ASSERT_TRUE(UnlockBoot());
        EXPECT_FALSE(busy());

        pid_t holder = startFlockHolder(kBoot, "30");
        // The lock is refused before the count is raised, so a failed HoldBoot leaves no hold
        // behind that would keep a later UnlockBoot from releasing.
        auto r = HoldBoot({});
        stopHolder(holder);
        ASSERT_FALSE(r);
        ASSERT_NE(lockErrorOf(r.error()), nullptr);
        EXPECT_EQ(lockErrorOf(r.error())->Reason, errtypes::ReasonBusy);
        EXPECT_FALSE(busy());
    });
}

TEST(BootLock, TakenOnceReleasedAndBusy) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        freshRoots();
        EXPECT_TRUE(UnlockBoot());  // not held: nothing to do
        ASSERT_TRUE(LockBoot({}));
        struct stat st;
        ASSERT_EQ(::stat("/boot/immutable", &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_TRUE(LockBoot({}));  // already held
        EXPECT_NE(::system(("flock -n " + kBoot + " true").c_str()), 0);
        ASSERT_TRUE(UnlockBoot());
        EXPECT_EQ(::system(("flock -n " + kBoot + " true").c_str()), 0);
        EXPECT_TRUE(UnlockBoot());

        pid_t holder = startFlockHolder(kBoot, "30");
        auto r = LockBoot({});
        stopHolder(holder);
        ASSERT_FALSE(r);
        // Only the start is compared here; the system's error text and the hint about waiting
        // follow it.
        EXPECT_EQ(r.error().text().rfind("failed to lock boot: unable to acquire the operation lock (/boot/immutable/lock): ", 0), 0u)
            << r.error().text();
        ASSERT_NE(lockErrorOf(r.error()), nullptr);
        EXPECT_EQ(lockErrorOf(r.error())->Reason, errtypes::ReasonBusy);

        // A file in the way of the directory is a plain error, not a lock error.
        ASSERT_EQ(::system("rm -rf /boot/immutable && touch /boot/immutable"), 0);
        auto d = LockBoot({});
        ASSERT_FALSE(d);
        EXPECT_EQ(d.error().text().rfind("failed to create directory /boot/immutable: ", 0), 0u) << d.error().text();
        // LockBoot only adds context to a directory failure, whereas LockGlobal turns the same
        // failure into a LockError with ReasonMkdirFailed.
        EXPECT_EQ(lockErrorOf(d.error()), nullptr);
    });
}

// Each lock waits as its own part of the one wait value says: the operation lock's wait does
// not make the boot lock wait, the boot lock's does, up to the shared time-out.
TEST(BootLock, WaitsAsItsSettingSays) {
    NEEDS_ROOT();
    nstest::runInPrivateNamespace([] {
        freshRoots();
        ASSERT_TRUE(nstest::makeDirs("/boot/immutable"));
        pid_t holder = startFlockHolder(kBoot, "30");
        struct Case {
            global::LockWait wait;
            Clock::duration atLeast, below;
        };
        // The first case must fail at once although its operation lock part says to wait. The
        // second tries at about 0, 1 and 2 seconds and perhaps once more at 3, which stays below
        // 4.
        const Case cases[] = {
            {{.global = Wait::Yes, .boot = Wait::No, .timeout = 2s, .callback = nullptr}, 0s, 500ms},
            {{.global = Wait::No, .boot = Wait::Yes, .timeout = 2s, .callback = nullptr}, 2s, 4s},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.wait.boot == Wait::Yes ? "boot waits" : "only the operation lock waits");
            StderrCapture cap;
            auto start = Clock::now();
            auto r = LockBoot(c.wait);
            auto took = Clock::now() - start;
            cap.restore();
            ASSERT_FALSE(r);
            EXPECT_GE(took, c.atLeast);
            EXPECT_LT(took, c.below);
        }
        stopHolder(holder);
    });
}

// Works on a temporary file of its own through LockFile and UnlockFile, which leave the
// process-wide handles alone, so it needs neither root nor a namespace.
TEST(UnlockFile, EmptyHandleAndRelease) {
    UniqueFd none;
    auto r = UnlockFile(none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "failed to unlock file: file pointer is nil");
    EXPECT_EQ(lockErrorOf(r.error())->Reason, errtypes::ReasonUnlockFailed);

    char tmpl[] = "/tmp/lockfile-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    auto held = LockFile(tmpl, Wait::No, Duration::max(), nullptr);
    ASSERT_TRUE(held) << held.error().text();
    // flock() ties a lock to the open file description and not to the process, so a second open of
    // the same path conflicts even within one process.
    auto again = LockFile(tmpl, Wait::No, Duration::max(), nullptr);  // a second open file description
    EXPECT_FALSE(again);
    ASSERT_TRUE(UnlockFile(*held));
    EXPECT_FALSE(held->valid());
    EXPECT_TRUE(LockFile(tmpl, Wait::No, Duration::max(), nullptr));
    ::unlink(tmpl);
}

}  // namespace
}  // namespace vt::filelock
