// Test support of the writable layer: a throwaway root to run in, the test driver run as a user
// would run it, and small file helpers.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/mount/nstest/nstest.h"

namespace vt::writable::testing {

#define NEEDS_ROOT() \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for private mount namespaces"

// Runs body in a private mount namespace, chrooted into a throwaway root on tmpfs that holds
// the host's /usr, /etc and /sys read-only (blkid finds devices through /sys), the directory of
// the test programs, and a tmpfs on /run.
// A child that cannot enter the root ends at once.
inline void inSandbox(const std::function<void()>& body) {
    std::string self = nstest::selfDir();
    nstest::runInPrivateNamespace([&] {
        // The build directory may lie below /tmp: keep a handle on it before /tmp is covered.
        int selfFd = ::open(self.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        std::string root = "/tmp/sandbox-root";
        bool entered = selfFd >= 0 && nstest::mountTmpfs("/tmp") && nstest::mountTmpfs(root) &&
                       nstest::makeDirs(root + self) &&
                       nstest::bindMount("/proc/self/fd/" + std::to_string(selfFd), root + self, true) &&
                       nstest::makeDirs(root + "/sys") && nstest::bindMount("/sys", root + "/sys", true) &&
                       nstest::enterSandboxRoot(root) && nstest::mountTmpfs("/run");
        if (!entered) {
            std::fprintf(stderr, "cannot enter the sandbox root\n");
            std::fflush(nullptr);
            ::_exit(3);
        }
        ::close(selfFd);
        body();
    });
}

enum class As { Root, Nobody, RootWithoutDacOverride };

struct Run {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

inline std::string slurp(const std::string& p) { return nstest::readFile(p); }

struct DriverOptions {
    As as = As::Root;
    rlim_t fileSizeLimit = RLIM_INFINITY;
};

// Runs the test driver with `args`; standard output and error are kept apart.
inline Run driver(const std::vector<std::string>& args, DriverOptions opt = {}) {
    std::string prog = nstest::selfDir() + "/writable-testcli";
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int out = ::open("/tmp/driver-out", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int err = ::open("/tmp/driver-err", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(120);
        if (opt.as == As::Nobody) {
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(121);
        } else if (opt.as == As::RootWithoutDacOverride) {
            // Root that file permissions bind, also after exec.
            if (::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                ::prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)
                ::_exit(122);
        }
        if (opt.fileSizeLimit != RLIM_INFINITY) {
            struct rlimit none {0, 0};
            struct rlimit fsize {opt.fileSizeLimit, opt.fileSizeLimit};
            if (::setrlimit(RLIMIT_CORE, &none) != 0 || ::setrlimit(RLIMIT_FSIZE, &fsize) != 0) ::_exit(123);
        }
        std::vector<char*> argv{prog.data()};
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(prog.c_str(), argv.data());
        ::_exit(124);
    }
    Run r;
    r.status = nstest::waitStatus(pid);
    r.out = slurp("/tmp/driver-out");
    r.err = slurp("/tmp/driver-err");
    return r;
}

inline bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

inline mode_t modeOf(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Names in a directory, sorted.
inline std::vector<std::string> listDir(const std::string& p) {
    std::vector<std::string> out;
    auto* d = ::opendir(p.c_str());
    if (!d) return out;
    while (auto* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// Runs a program to completion; its output is discarded. Returns its exit status.
inline int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr) {
    std::fflush(nullptr);
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(devnull, 2);
        std::vector<char*> args;
        std::vector<std::string> copy = argv;
        for (auto& a : copy) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    if (output) *output = text;
    return nstest::waitStatus(pid);
}

inline std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// A loop device over an image file, detached by the kernel once it is neither open nor mounted.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& image) {
        int ctl = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (ctl < 0) return;
        for (int tries = 0; tries < 20 && fd_ < 0; ++tries) {
            int n = ::ioctl(ctl, LOOP_CTL_GET_FREE);
            if (n < 0) break;
            std::string dev = "/dev/loop" + std::to_string(n);
            int lfd = ::open(dev.c_str(), O_RDWR | O_CLOEXEC);
            if (lfd < 0) continue;
            int ifd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
            struct loop_config cfg {};
            cfg.fd = static_cast<unsigned>(ifd);
            cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (ifd >= 0 && ::ioctl(lfd, LOOP_CONFIGURE, &cfg) == 0) {
                fd_ = lfd;
                path_ = dev;
            } else {
                ::close(lfd);
            }
            if (ifd >= 0) ::close(ifd);
        }
        ::close(ctl);
    }
    ~LoopDevice() {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    const std::string& path() const { return path_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::string path_;
};

// An ext4 image of `sizeMiB` with the given directories; gives its UUID, or "" on failure.
inline std::string makeExt4Image(const std::string& image, const std::vector<std::string>& dirs, mode_t rootMode = 0755) {
    int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 32 << 20) != 0) return "";
    ::close(fd);
    if (runProgram({"/usr/sbin/mkfs.ext4", "-q", "-F", image}) != 0) return "";
    {
        LoopDevice loop(image);
        if (!loop.ok()) return "";
        std::string mnt = "/tmp/ext4-populate";
        if (!nstest::makeDirs(mnt) || ::mount(loop.path().c_str(), mnt.c_str(), "ext4", 0, nullptr) != 0) return "";
        for (const auto& d : dirs) nstest::makeDirs(mnt + "/" + d);
        ::chmod(mnt.c_str(), rootMode);
        if (::umount(mnt.c_str()) != 0) return "";
    }
    std::string uuid;
    if (runProgram({"/usr/sbin/blkid", "-p", "-s", "UUID", "-o", "value", image}, &uuid) != 0) return "";
    return trimmed(uuid);
}

// Unmounts everything at or below dir, deepest first.
inline void unmountBelow(const std::string& dir) {
    for (int round = 0; round < 8; ++round) {
        std::vector<std::string> mounts;
        std::ifstream in("/proc/self/mountinfo");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string id, parent, devno, root, mnt;
            ls >> id >> parent >> devno >> root >> mnt;
            if (mnt == dir || mnt.rfind(dir + "/", 0) == 0) mounts.push_back(mnt);
        }
        if (mounts.empty()) return;
        std::sort(mounts.begin(), mounts.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
        for (const auto& m : mounts) ::umount2(m.c_str(), MNT_DETACH);
    }
}

// The mount points at or below dir with their filesystem types, in mount order.
inline std::vector<std::string> mountsBelow(const std::string& dir, const std::string& fsType) {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::vector<std::string> f;
        std::string w;
        while (ls >> w) f.push_back(w);
        auto sep = std::find(f.begin(), f.end(), "-");
        if (f.size() < 5 || sep == f.end() || sep + 1 == f.end()) continue;
        if ((f[4] == dir || f[4].rfind(dir + "/", 0) == 0) && *(sep + 1) == fsType) out.push_back(f[4]);
    }
    return out;
}

}  // namespace vt::writable::testing
