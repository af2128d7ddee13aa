#include "pkg/mount/nstest/nstest.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

namespace vt::nstest {

namespace {

void complain(const std::string& what) {
    std::fprintf(stderr, "nstest: %s: %s\n", what.c_str(), std::strerror(errno));
}

bool isMountPoint(const std::string& dir) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string id, parent, devno, rootField, mnt;
        ls >> id >> parent >> devno >> rootField >> mnt;
        if (mnt == dir) return true;
    }
    return false;
}

// Temporary directories made by makeTempDir, with the process that made them: each process
// removes its own when it is done (the namespace child after its body, the test process at exit),
// so that no test leaves anything behind on the host.
struct TempDir {
    std::string path;
    pid_t owner;
};

std::vector<TempDir>& tempDirs() {
    static auto* dirs = new std::vector<TempDir>();
    return *dirs;
}

// Mount points at or below dir, deepest first.
std::vector<std::string> mountsBelow(const std::string& dir) {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string id, parent, devno, rootField, mnt;
        ls >> id >> parent >> devno >> rootField >> mnt;
        if (mnt == dir || mnt.rfind(dir + "/", 0) == 0) out.push_back(mnt);
    }
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return out;
}

void removeOwnTempDirs() {
    auto& dirs = tempDirs();
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        if (it->owner != ::getpid()) continue;
        bool mounted = false;
        for (const auto& m : mountsBelow(it->path)) {
            if (::umount2(m.c_str(), MNT_DETACH) != 0) mounted = true;
        }
        // Never remove through a mount that is still there: it may be a host directory.
        if (mounted) continue;
        std::error_code ec;
        std::filesystem::remove_all(it->path, ec);
    }
    std::erase_if(dirs, [](const TempDir& d) { return d.owner == ::getpid(); });
}

}  // namespace

int waitStatus(pid_t pid) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

int runInPrivateNamespace(const std::function<void()>& body) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0) {
            complain("unshare");
            ::_exit(2);
        }
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            complain("make / private");
            ::_exit(2);
        }
        body();
        removeOwnTempDirs();
        bool failed = ::testing::Test::HasFailure();
        std::fflush(nullptr);
        ::_exit(failed ? 1 : 0);
    }
    int st = waitStatus(pid);
    if (st != 0) ADD_FAILURE() << "the namespace child ended with status " << st;
    return st;
}

bool makeDirs(const std::string& dir, mode_t mode) {
    std::string cur;
    std::stringstream ss(dir);
    std::string part;
    if (!dir.empty() && dir[0] == '/') cur = "";
    while (std::getline(ss, part, '/')) {
        if (part.empty()) continue;
        cur += "/" + part;
        if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
            complain("mkdir " + cur);
            return false;
        }
    }
    return true;
}

bool mountTmpfs(const std::string& dir, const std::string& options) {
    if (!makeDirs(dir)) return false;
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        complain("mount tmpfs on " + dir);
        return false;
    }
    return true;
}

bool bindMount(const std::string& src, const std::string& dst, bool readOnly) {
    if (::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        complain("bind " + src + " on " + dst);
        return false;
    }
    if (readOnly &&
        ::mount(nullptr, dst.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        complain("remount read-only " + dst);
        return false;
    }
    return true;
}

bool enterSandboxRoot(const std::string& root, const std::vector<std::string>& hostDirs) {
    if (!isMountPoint(root) && !mountTmpfs(root)) return false;
    for (const char* top : {"usr", "etc", "bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
        std::string host = std::string("/") + top;
        std::string inside = root + host;
        struct stat st;
        if (::lstat(host.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t n = ::readlink(host.c_str(), buf, sizeof buf - 1);
            if (n < 0) return false;
            buf[n] = 0;
            if (::symlink(buf, inside.c_str()) != 0 && errno != EEXIST) return false;
        } else if (S_ISDIR(st.st_mode)) {
            if (!makeDirs(inside) || !bindMount(host, inside, true)) return false;
        }
    }
    if (!makeDirs(root + "/dev") || !bindMount("/dev", root + "/dev", false)) return false;
    if (!makeDirs(root + "/proc") ||
        ::mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) != 0) {
        complain("mount proc");
        return false;
    }
    for (const char* d : {"/tmp", "/run", "/var/tmp", "/var/lib", "/var/log", "/boot"}) {
        if (!makeDirs(root + d)) return false;
    }
    ::chmod((root + "/tmp").c_str(), 01777);
    if (::symlink("/run", (root + "/var/run").c_str()) != 0 && errno != EEXIST) return false;
    for (const auto& d : hostDirs) {
        if (!makeDirs(root + d) || !bindMount(d, root + d, true)) return false;
    }
    if (::chroot(root.c_str()) != 0 || ::chdir("/") != 0) {
        complain("chroot " + root);
        return false;
    }
    return true;
}

bool writeFile(const std::string& path, const std::string& content, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        complain("open " + path);
        return false;
    }
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    return ok;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string makeTempDir(const std::string& stem) {
    std::string tmpl = "/tmp/" + stem + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        complain("mkdtemp");
        return "";
    }
    static bool atExitSet = [] { return std::atexit(removeOwnTempDirs) == 0; }();
    (void)atExitSet;
    tempDirs().push_back(TempDir{tmpl, ::getpid()});
    return tmpl;
}

std::string selfDir() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return ".";
    buf[n] = 0;
    std::string p = buf;
    return p.substr(0, p.rfind('/'));
}

}  // namespace vt::nstest
