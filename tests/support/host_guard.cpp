// vt-host-guard: every test process of the tree runs through this program. As root it gives the
// test a mount namespace of its own in which the host's files cannot be changed:
//   - every mount private, so that nothing the test mounts reaches the host;
//   - the whole view read-only, so that a write to the host's files fails with EROFS where it
//     happens (the kernel's interfaces proc and cgroup2 stay writable as they were);
//   - fresh tmpfs on /tmp, /var/tmp, /run and /dev/shm: the test's temporary files are its own,
//     and what other programs make and remove in the host's directories is not seen;
//   - the directories of --writable shown writable and those of --read-only shown read-only at
//     their own paths, even where they lie below /tmp (the build tree and the source tree).
// Not root, it runs the command unchanged: such tests skip what needs root.
//
//   vt-host-guard --writable /src/build --read-only /src -- ./vt_pkg_base_test --gtest_filter=...
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/fd.h"
#include "pkg/base/path.h"
#include "pkg/mount/mount.h"

namespace vt {
namespace {

constexpr int kGuardFailed = 125;  // the guard itself failed: the test never ran

enum class Access { ReadOnly, Writable };

struct Shown {
    std::string path;
    Access access;
    UniqueFd tree;  // the clone of the host's tree at `path`, not yet attached
};

struct Options {
    std::vector<Shown> shown;
    std::vector<char*> command;
};

Result<Options> parseArgs(int argc, char** argv) {
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if ((a == "--writable" || a == "--read-only") && i + 1 < argc) {
            o.shown.push_back({argv[++i], a == "--writable" ? Access::Writable : Access::ReadOnly, {}});
            continue;
        }
        return errorf("unknown argument %q", a);
    }
    for (; i < argc; ++i) o.command.push_back(argv[i]);
    if (o.command.empty()) return errorf("no command given");
    o.command.push_back(nullptr);
    return o;
}

Result<void> setAttr(int dirfd, const char* path, unsigned flags, uint64_t set, uint64_t clear) {
    mount_attr attr{};
    attr.attr_set = set;
    attr.attr_clr = clear;
    if (::mount_setattr(dirfd, path, flags, &attr, sizeof attr) != 0)
        return sysErr("mount_setattr", *path ? path : "(tree)");
    return ok();
}

// The mounts of the kernel's interfaces that a test writes to (its own /proc/self, the control
// groups below its own): they hold no file of the host's disks.
Result<std::vector<std::string>> writableInterfaces() {
    std::vector<std::string> out;
    for (const auto& m : TRY(mount::GetCurrentMounts())) {
        if (m.Type != "proc" && m.Type != "cgroup2") continue;
        if (m.Options == "rw" || m.Options.starts_with("rw,")) out.push_back(m.Dir);
    }
    return out;
}

Result<void> makeDirs(const std::string& dir) {
    if (dir == "/" || ::access(dir.c_str(), F_OK) == 0) return ok();
    TRY(makeDirs(path::dir(dir)));
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return sysErr("mkdir", dir);
    return ok();
}

Result<void> guard(Options& o) {
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) return sysErr0("getcwd");
    std::string workDir = cwd;
    std::free(cwd);
    for (auto& s : o.shown) {
        char* real = ::realpath(s.path.c_str(), nullptr);
        if (!real) return sysErr("realpath", s.path);
        s.path = real;
        std::free(real);
    }

    if (::unshare(CLONE_NEWNS) != 0) return sysErr0("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return sysErr("make private", "/");
    // Taken before anything hides them: the tree at a path below /tmp is gone once the fresh
    // tmpfs lies over /tmp.
    for (auto& s : o.shown) {
        int fd = ::open_tree(AT_FDCWD, s.path.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
        if (fd < 0) return sysErr("open_tree", s.path);
        s.tree.reset(fd);
        if (s.access == Access::ReadOnly)
            TRY(setAttr(s.tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, MOUNT_ATTR_RDONLY, 0));
    }
    std::vector<std::string> interfaces = TRY(writableInterfaces());

    TRY(setAttr(AT_FDCWD, "/", AT_RECURSIVE, MOUNT_ATTR_RDONLY, 0));
    for (const auto& dir : interfaces) TRY(setAttr(AT_FDCWD, dir.c_str(), 0, 0, MOUNT_ATTR_RDONLY));
    for (const auto& [dir, mode] : {std::pair{"/tmp", "mode=1777"}, std::pair{"/var/tmp", "mode=1777"},
                                    std::pair{"/run", "mode=0755"}, std::pair{"/dev/shm", "mode=1777"}}) {
        struct stat st;
        if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (::mount("vt-host-guard", dir, "tmpfs", 0, mode) != 0) return sysErr("mount tmpfs on", dir);
    }

    // Outer trees first: a build tree inside the source tree is shown writable above it.
    std::ranges::stable_sort(o.shown, {}, [](const Shown& s) { return s.path.size(); });
    for (auto& s : o.shown) {
        TRY(makeDirs(s.path));
        if (::move_mount(s.tree.get(), "", AT_FDCWD, s.path.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0)
            return sysErr("move_mount", s.path);
    }
    // The working directory as this view shows it (the old one still names the host's mount).
    if (::chdir(workDir.c_str()) != 0) return sysErr("chdir", workDir);
    // A temporary directory named by the caller lies on the host: the test's own is /tmp.
    ::setenv("TMPDIR", "/tmp", 1);
    return ok();
}

}  // namespace
}  // namespace vt

int main(int argc, char** argv) {
    auto opts = vt::parseArgs(argc, argv);
    if (!opts) {
        std::fprintf(stderr, "vt-host-guard: %s\nusage: vt-host-guard [--writable DIR | --read-only DIR]... -- COMMAND [ARG...]\n",
                     opts.error().text().c_str());
        return 2;
    }
    if (::geteuid() == 0) {
        if (auto r = vt::guard(*opts); !r) {
            std::fprintf(stderr, "vt-host-guard: %s\n", r.error().text().c_str());
            return vt::kGuardFailed;
        }
    }
    ::execvp(opts->command[0], opts->command.data());
    std::fprintf(stderr, "vt-host-guard: exec %s: %s\n", opts->command[0], std::strerror(errno));
    return 127;
}
