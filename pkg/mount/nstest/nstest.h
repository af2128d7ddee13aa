// Test support: run a piece of a test in a forked child inside a private mount namespace, so
// that mounts over system paths never reach the host, optionally inside a throwaway root.
//
//   TEST(Locks, Busy) {
//       if (geteuid() != 0) GTEST_SKIP() << "needs root";
//       nstest::runInPrivateNamespace([] {
//           ASSERT_TRUE(nstest::mountTmpfs("/var/lib"));
//           ...   // EXPECT_* / ASSERT_* as usual; a failure makes the child exit 1
//       });
//   }
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vt::nstest {

// Runs `body` in a forked child that has unshared its mount namespace and made every mount
// private. Returns the child's exit status: 0 when `body` recorded no test failure, 1 when it
// did, 128 + signal when it died; any other status than 0 is also a failure of the caller's test.
int runInPrivateNamespace(const std::function<void()>& body);

// Mounts a fresh tmpfs on `dir`, creating `dir` when it is missing (only inside a namespace).
bool mountTmpfs(const std::string& dir, const std::string& options = "mode=0755");
// Bind-mounts `src` on `dst`; `readOnly` remounts the bind read-only.
bool bindMount(const std::string& src, const std::string& dst, bool readOnly);

// Builds a root in `root` (a tmpfs is mounted there unless it already is a mount point): the
// host's /usr and /etc and the usual top-level links, read-only; /dev bound; a fresh /proc;
// empty /tmp, /run, /var and /boot; every directory of `hostDirs` bound read-only at its own
// path. Then chroots into it. Only for a child made by runInPrivateNamespace.
bool enterSandboxRoot(const std::string& root, const std::vector<std::string>& hostDirs = {});

// mkdir -p.
bool makeDirs(const std::string& dir, mode_t mode = 0755);
bool writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
std::string readFile(const std::string& path);

// A fresh directory under /tmp (of the namespace the caller is in), removed with whatever is
// mounted on or below it when the namespace child's body ends, or at exit when made outside one.
std::string makeTempDir(const std::string& stem = "nstest");

// Waits for a child and returns its exit status, or 128 + signal.
int waitStatus(pid_t pid);

// The directory holding the running test program (for finding helper programs built beside it).
std::string selfDir();

}  // namespace vt::nstest
