// Test support: run a piece of a test in a forked child inside a private mount namespace and a
// throwaway root, so that nothing the test mounts, creates or changes reaches the host.
//
//   TEST(Locks, Busy) {
//       if (geteuid() != 0) GTEST_SKIP() << "needs root";
//       nstest::runInPrivateNamespace([] {
//           ASSERT_TRUE(nstest::mountTmpfs("/var/lib"));   // the throwaway root's /var/lib
//           ...   // EXPECT_* / ASSERT_* as usual; a failure makes the child exit 1
//       });
//   }
//
// A mount namespace isolates mounts, not files: a `mkdir /persistent` in a private namespace
// still lands on the host's root. So the child never runs its body on the host's root: it
// enters a root of its own on tmpfs first, and a child that cannot enter it ends before the body.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vt::nstest {

// What of the host the throwaway root shows besides the system trees (see enterSandboxRoot).
// The test program's directory and the source and build trees (VT_SOURCE_DIR, VT_BUILD_DIR) are
// always shown read-only; the temporary directories the calling process made with makeTempDir
// are shown writable, at their own paths.
struct Sandbox {
    std::vector<std::string> readOnly;  // host directories shown read-only at their own paths
    std::vector<std::string> writable;  // host directories shown writable (the test's own only)
};

// Runs `body` in a forked child that has unshared its mount namespace, made every mount private
// and entered a throwaway root. Returns the child's exit status: 0 when `body` recorded no test
// failure, 1 when it did, 2 when the namespace or the root could not be set up, 128 + signal when
// it died; any other status than 0 is also a failure of the caller's test.
int runInPrivateNamespace(const std::function<void()>& body, const Sandbox& sandbox = {});

// The helpers below set up a namespace child. They work only inside one, and a failure ends the
// child at once (exit status 2): a test body never goes on against a half-built tree, whatever
// helper of the test's own called them. They return true, so that they read well in ASSERT_TRUE.

// Mounts a fresh tmpfs on `dir`, creating `dir` when it is missing.
bool mountTmpfs(const std::string& dir, const std::string& options = "mode=0755");
// Bind-mounts `src` on `dst` (made when missing); `readOnly` remounts the bind read-only.
bool bindMount(const std::string& src, const std::string& dst, bool readOnly);

// Builds a root in `root` (made when missing; a fresh tmpfs is mounted there unless the test
// mounted a file system of its own there, such as an overlay): the host's /usr and /etc and the
// usual top-level links, read-only; /dev bound; /sys read-only; a fresh /proc; empty /tmp, /run,
// /var and /boot; every directory of `hostDirs` bound read-only at its own path. Then chroots
// into it, keeping the working directory where the root shows it.
bool enterSandboxRoot(const std::string& root, const std::vector<std::string>& hostDirs = {});

// True in a child made by runInPrivateNamespace.
bool inNamespaceChild();

// mkdir -p.
bool makeDirs(const std::string& dir, mode_t mode = 0755);
bool writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string readFile(const std::string& path);
// Every entry below `dir`, links not followed, a line each: its path, "-> target" for a link,
// "= content" for a regular file; for comparing a tree before and after a step.
std::string treeState(const std::string& dir);

// What `times` calls of `open` gave while `a` and `b` were exchanged over and over on another
// thread (renameat2 with RENAME_EXCHANGE): the successes (`open` gives no error text), the
// failures with the text `refusal`, and the texts of every other failure.
struct ExchangeOutcomes {
    int opened = 0;
    int refused = 0;
    std::set<std::string> others;
};
ExchangeOutcomes outcomesWhileExchanged(const std::string& a, const std::string& b, int times,
                                        const std::function<std::optional<std::string>()>& open,
                                        const std::string& refusal);

// A fresh directory under /tmp (of the root the caller is in), removed with whatever is mounted
// on or below it when the namespace child's body ends, or at exit when made outside one.
std::string makeTempDir(const std::string& stem = "nstest");

// The owner of a directory made by makeTempDir: removes it, with what it holds, when it goes
// (and never through a mount still on it). `mode` is set on the directory (mkdtemp makes 0700).
//   nstest::TempDir tmp("quillet-test");
//   writeFile(tmp / "u.service", "...");
class TempDir {
public:
    explicit TempDir(const std::string& stem = "nstest", mode_t mode = 0700);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Removes a directory made by makeTempDir now, as its owner would at the end.
void removeTempDir(const std::string& dir);

// Waits for a child and returns its exit status, or 128 + signal.
int waitStatus(pid_t pid);

// Helpers for the daemons a test starts itself (a private dbus-daemon, a stand-in service):
//   pid_t daemon = nstest::spawn({"/usr/bin/dbus-daemon", "--nofork", ...});
//   ASSERT_TRUE(nstest::waitFor(socket));
//   ...
//   nstest::stop(daemon);
// Starts `argv` in a forked child, argv[0] a path (no search), with the caller's environment
// and descriptors; a program that cannot be started ends the child with status 127.
pid_t spawn(const std::vector<std::string>& argv);
// Sends SIGTERM to `pid` and waits for it; nothing for a pid that is not one (<= 0).
void stop(pid_t pid);
// Waits up to ten seconds for `path` to exist (the socket a daemon binds, a ready file).
bool waitFor(const std::string& path);

// The directory holding the running test program (for finding helper programs built beside it).
std::string selfDir();

}  // namespace vt::nstest
