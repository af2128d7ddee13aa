#include "pkg/mount/nstest/nstest.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vt::nstest {

namespace {

void complain(const std::string& what) {
    std::fprintf(stderr, "nstest: %s: %s\n", what.c_str(), std::strerror(errno));
}

// True when a whole file system is mounted on `dir` (a tmpfs or an overlay the test made there),
// not a bind of some directory: a bind of the caller's temporary directory must not become a root.
bool wholeFsMountedOn(const std::string& dir) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    bool whole = false;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string id, parent, devno, rootField, mnt;
        ls >> id >> parent >> devno >> rootField >> mnt;
        if (mnt == dir) whole = rootField == "/";  // the last entry is the one on top
    }
    return whole;
}

// Temporary directories made by makeTempDir, with the process that made them: each process
// removes its own when it is done (the namespace child after its body, the test process at exit),
// so that no test leaves anything behind on the host.
struct OwnedDir {
    std::string path;
    pid_t owner;
};

std::vector<OwnedDir>& tempDirs() {
    static auto* dirs = new std::vector<OwnedDir>();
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

void removeDir(const std::string& dir) {
    bool mounted = false;
    for (const auto& m : mountsBelow(dir)) {
        if (::umount2(m.c_str(), MNT_DETACH) != 0) mounted = true;
    }
    // Never remove through a mount that is still there: it may be a host directory.
    if (mounted) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

void removeOwnTempDirs() {
    auto& dirs = tempDirs();
    for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        if (it->owner != ::getpid()) continue;
        removeDir(it->path);
    }
    std::erase_if(dirs, [](const OwnedDir& d) { return d.owner == ::getpid(); });
}

// Set in a child made by runInPrivateNamespace.
bool namespaceChild = false;

// Ends a namespace child whose set-up failed: its body must not go on against the host's tree.
[[noreturn]] void endChild(const std::string& what) {
    complain(what);
    std::fprintf(stderr, "nstest: ending the namespace child\n");
    std::fflush(nullptr);
    ::_exit(2);
}

// The set-up helpers change mounts and build trees: never in the test process itself.
void requireChild(const std::string& what) {
    if (namespaceChild) return;
    std::fprintf(stderr, "nstest: refusing to %s outside a namespace child\n", what.c_str());
    std::fflush(nullptr);
    std::abort();
}

void bindOrEnd(const std::string& src, const std::string& dst, bool readOnly) {
    if (::mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) endChild("bind " + src + " on " + dst);
    if (readOnly && ::mount(nullptr, dst.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        endChild("remount read-only " + dst);
}

void mkdirsOrEnd(const std::string& dir) {
    if (!makeDirs(dir)) endChild("mkdir " + dir);
}

// The tree of a throwaway root in `root` (see enterSandboxRoot); host directories are bound at
// their own paths, parents before what lies below them.
void buildRoot(const std::string& root, const std::vector<std::string>& readOnly,
               const std::vector<std::string>& writable) {
    mkdirsOrEnd(root);
    if (!wholeFsMountedOn(root) && ::mount("tmpfs", root.c_str(), "tmpfs", 0, "mode=0755") != 0)
        endChild("mount tmpfs on " + root);
    for (const char* top : {"usr", "etc", "bin", "sbin", "lib", "lib32", "lib64", "libx32"}) {
        std::string host = std::string("/") + top;
        std::string inside = root + host;
        struct stat st;
        if (::lstat(host.c_str(), &st) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            char buf[4096];
            ssize_t n = ::readlink(host.c_str(), buf, sizeof buf - 1);
            if (n < 0) endChild("readlink " + host);
            buf[n] = 0;
            if (::symlink(buf, inside.c_str()) != 0 && errno != EEXIST) endChild("symlink " + inside);
        } else if (S_ISDIR(st.st_mode)) {
            mkdirsOrEnd(inside);
            bindOrEnd(host, inside, true);
        }
    }
    mkdirsOrEnd(root + "/dev");
    bindOrEnd("/dev", root + "/dev", false);
    struct stat sys;
    if (::stat("/sys", &sys) == 0 && S_ISDIR(sys.st_mode)) {
        mkdirsOrEnd(root + "/sys");
        bindOrEnd("/sys", root + "/sys", true);
    }
    mkdirsOrEnd(root + "/proc");
    if (::mount("proc", (root + "/proc").c_str(), "proc", 0, nullptr) != 0) endChild("mount proc");
    for (const char* d : {"/tmp", "/run", "/var/tmp", "/var/lib", "/var/log", "/var/cache", "/boot"}) mkdirsOrEnd(root + d);
    if (::chmod((root + "/tmp").c_str(), 01777) != 0) endChild("chmod " + root + "/tmp");
    if (::symlink("/run", (root + "/var/run").c_str()) != 0 && errno != EEXIST) endChild("symlink " + root + "/var/run");
    std::vector<std::pair<std::string, bool>> binds;
    for (const auto& d : readOnly) binds.emplace_back(d, true);
    for (const auto& d : writable) binds.emplace_back(d, false);
    std::stable_sort(binds.begin(), binds.end(), [](const auto& a, const auto& b) { return a.first.size() < b.first.size(); });
    std::vector<std::string> done;
    for (const auto& [dir, readOnlyBind] : binds) {
        if (std::find(done.begin(), done.end(), dir) != done.end()) continue;
        done.push_back(dir);
        mkdirsOrEnd(root + dir);
        bindOrEnd(dir, root + dir, readOnlyBind);
    }
}

// Chroots into `root`, staying in the working directory where the root shows it.
void enterRoot(const std::string& root) {
    char cwd[4096];
    bool haveCwd = ::getcwd(cwd, sizeof cwd) != nullptr;
    if (::chroot(root.c_str()) != 0) endChild("chroot " + root);
    if (!(haveCwd && ::chdir(cwd) == 0) && ::chdir("/") != 0) endChild("chdir /");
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

pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    waitStatus(pid);
}

bool waitFor(const std::string& path) {
    for (int i = 0; i < 400; ++i) {
        if (::access(path.c_str(), F_OK) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

bool inNamespaceChild() { return namespaceChild; }

int runInPrivateNamespace(const std::function<void()>& body, const Sandbox& sandbox) {
    if (namespaceChild) {
        ADD_FAILURE() << "runInPrivateNamespace called inside a namespace child";
        return -1;
    }
    // The root's mount point is made here, where it can be removed again: the child's tmpfs on
    // it goes with the child's namespace, and the empty directory is removed after the child.
    std::string root = "/tmp/nstest-root-XXXXXX";
    if (!::mkdtemp(root.data())) {
        ADD_FAILURE() << "mkdtemp " << root << ": " << std::strerror(errno);
        return -1;
    }
    std::vector<std::string> readOnly = sandbox.readOnly;
    std::vector<std::string> optional{selfDir()};
    for (const char* var : {"VT_SOURCE_DIR", "VT_BUILD_DIR"}) {
        if (const char* v = std::getenv(var); v && *v) optional.push_back(v);
    }
    std::vector<std::string> writable = sandbox.writable;
    for (const auto& d : tempDirs()) {
        // Those already removed by the test are left out.
        struct stat st;
        if (d.owner == ::getpid() && ::stat(d.path.c_str(), &st) == 0) writable.push_back(d.path);
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        ::rmdir(root.c_str());
        return -1;
    }
    if (pid == 0) {
        namespaceChild = true;
        if (::unshare(CLONE_NEWNS) != 0) endChild("unshare");
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) endChild("make / private");
        for (const auto& d : optional) {
            struct stat st;
            if (::stat(d.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) readOnly.push_back(d);
        }
        buildRoot(root, readOnly, writable);
        enterRoot(root);
        body();
        removeOwnTempDirs();
        bool failed = ::testing::Test::HasFailure();
        std::fflush(nullptr);
        ::_exit(failed ? 1 : 0);
    }
    int st = waitStatus(pid);
    ::rmdir(root.c_str());
    if (st != 0) ADD_FAILURE() << "the namespace child ended with status " << st;
    return st;
}

bool makeDirs(const std::string& dir, mode_t mode) {
    std::string cur;
    std::stringstream ss(dir);
    std::string part;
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
    requireChild("mount tmpfs on " + dir);
    if (!makeDirs(dir)) endChild("mkdir " + dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) endChild("mount tmpfs on " + dir);
    return true;
}

bool bindMount(const std::string& src, const std::string& dst, bool readOnly) {
    requireChild("bind " + src + " on " + dst);
    // The mount point is made when missing: inside the throwaway root, that is safe.
    struct stat st, target;
    if (::stat(src.c_str(), &st) == 0 && ::lstat(dst.c_str(), &target) != 0 && errno == ENOENT) {
        if (S_ISDIR(st.st_mode)) {
            mkdirsOrEnd(dst);
        } else {
            mkdirsOrEnd(dst.substr(0, dst.rfind('/')));
            if (!writeFile(dst, "")) endChild("create " + dst);
        }
    }
    bindOrEnd(src, dst, readOnly);
    return true;
}

bool enterSandboxRoot(const std::string& root, const std::vector<std::string>& hostDirs) {
    requireChild("enter the root " + root);
    buildRoot(root, hostDirs, {});
    enterRoot(root);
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

ExchangeOutcomes outcomesWhileExchanged(const std::string& a, const std::string& b, int times,
                                        const std::function<std::optional<std::string>()>& open,
                                        const std::string& refusal) {
    std::atomic<bool> stop = false;
    std::thread swapper([&] {
        while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    });
    ExchangeOutcomes out;
    for (int i = 0; i < times; ++i) {
        std::optional<std::string> error = open();
        if (!error) ++out.opened;
        else if (*error == refusal) ++out.refused;
        else out.others.insert(*error);
    }
    stop = true;
    swapper.join();
    return out;
}

std::string treeState(const std::string& dir) {
    std::string out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        out += e.path().string();
        if (e.is_symlink()) out += " -> " + std::filesystem::read_symlink(e.path()).string();
        else if (e.is_regular_file()) out += " = " + readFile(e.path().string());
        out += "\n";
    }
    return out;
}

std::string makeTempDir(const std::string& stem) {
    std::string tmpl = "/tmp/" + stem + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        complain("mkdtemp");
        return "";
    }
    static bool atExitSet = [] { return std::atexit(removeOwnTempDirs) == 0; }();
    (void)atExitSet;
    tempDirs().push_back(OwnedDir{tmpl, ::getpid()});
    return tmpl;
}

void removeTempDir(const std::string& dir) {
    auto& dirs = tempDirs();
    auto it = std::find_if(dirs.begin(), dirs.end(),
                           [&](const OwnedDir& d) { return d.path == dir && d.owner == ::getpid(); });
    if (it == dirs.end()) return;
    removeDir(dir);
    dirs.erase(it);
}

TempDir::TempDir(const std::string& stem, mode_t mode) : path_(makeTempDir(stem)) {
    // A test cannot go on without its directory, and a failed ASSERT would not stop a constructor.
    if (path_.empty()) std::abort();
    if (::chmod(path_.c_str(), mode) != 0) complain("chmod " + path_);
}

TempDir::~TempDir() { removeTempDir(path_); }

std::string selfDir() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return ".";
    buf[n] = 0;
    std::string p = buf;
    return p.substr(0, p.rfind('/'));
}

}  // namespace vt::nstest
