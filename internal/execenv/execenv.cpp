#include "internal/execenv/execenv.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <span>

#include "internal/filelock/filelock.h"
#include "pkg/paths/paths.h"
#include "internal/errtypes/errtypes.h"
#include "pkg/base/fd.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/base/preload.h"
#include "pkg/base/strings.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"
#include "pkg/mount/mount.h"
#include "pkg/ostree/lib.h"
#include "pkg/booted/booted.h"
#include "pkg/deployid/deployid.h"
#include "pkg/utils/text_internal.h"

extern char** environ;

namespace vt::execenv {

namespace internal = utils::internal;

namespace {

using internal::logger;

// The work directories whose "tmp-*" entries are leftovers of interrupted runs.
constexpr std::string_view kTempWorkDirs[] = {
    paths::kSysrootOstreeDir, paths::kOstreeDataDir,         paths::kOverlayDataDir,
    paths::kSysrootSnapshotDir, paths::kPersistentSnapshotDir,
};
constexpr std::string_view kStatusListDir = paths::kOstreeDataDir;

// What is left in a work directory besides "tmp-*": the extraction directories of an import
// from an export file, in both snapshot directories.
constexpr std::string_view kTempPrefixes[] = {"tmp-"};
constexpr std::string_view kSnapshotTempPrefixes[] = {"tmp-", "snapshot-extract-"};
constexpr std::string_view kStatusListTempPrefixes[] = {"status.list-"};
std::span<const std::string_view> prefixesOf(std::string_view dir) {
    if (dir == paths::kSysrootSnapshotDir || dir == paths::kPersistentSnapshotDir) return kSnapshotTempPrefixes;
    return kTempPrefixes;
}

Error bareErrno(int code) { return Error::withPayload(errnoText(code), Errno{code}); }

bool isPermissionFailure(const Error& err) { return isErrno(err, EPERM) || isErrno(err, EACCES); }

Result<std::string> readLink(const std::string& p) {
    char buf[4096];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    if (n < 0) return sysErr("readlink", p);
    return std::string(buf, static_cast<size_t>(n));
}

// A work directory of the clean-up, opened without following a link; a missing one has nothing
// to clean (an invalid descriptor).
Result<UniqueFd> openWorkDir(const std::string& dir) {
    auto fd = file::openFixedDir(dir);
    if (!fd && (isErrno(fd.error(), ENOENT) || isErrno(fd.error(), ENOTDIR))) return UniqueFd();
    return fd;
}

// The names of the opened directory that start with one of the prefixes, sorted.
Result<std::vector<std::string>> namesWithPrefix(const UniqueFd& fd, const std::string& dir,
                                                 std::span<const std::string_view> prefixes) {
    std::vector<std::string> out;
    if (!fd) return out;
    for (const auto& e : TRY(file::readDirFd(fd.get(), dir)))
        for (std::string_view prefix : prefixes)
            if (std::string_view(e.name).starts_with(prefix)) {
                out.push_back(e.name);
                break;
            }
    return out;
}

Result<std::vector<std::string>> remount(const std::vector<std::string>& paths, const std::string& options) {
    std::vector<std::string> readOnly;
    for (const auto& p : paths) {
        auto mp = GetMountPoint(p);
        if (!mp) continue;
        auto ro = CheckDirMountOption(*mp, "ro");
        if (!ro) {
            if (is<NotMountPoint>(ro.error())) continue;
            return Unexpected(ro.error());
        }
        if (*ro) readOnly.push_back(*mp);
    }
    bool shared = false;
    if (!readOnly.empty()) shared = TRY(checkSameNsAsParent());
    if (shared) {
        auto res = reExecInNewMountNs();
        if (!res) {
            if (isPermissionFailure(res.error())) return Unexpected(res.error());
            logger().errorf("failed to run again in a new mount namespace: %v", res.error());
            return Unexpected(Error::withPayload(
                sprintf("failed to run again in a new mount namespace: %v", res.error()), ExitStatus{1}, &res.error()));
        }
        // The new run did the work and said what there was to say; the entry ends this one
        // with its status, and nothing else of this run may happen before.
        return Unexpected(
            Error::withPayload(sprintf("the run in a new mount namespace ended with status %d", res->exitStatus),
                               ExitStatus{res->exitStatus}));
    }
    // This run does the work: every library it may call is loaded before the first change
    // (a remount, the lock, the clean-up), so that one that cannot be loaded changes nothing.
    preloadLibraries();

    for (const auto& mp : readOnly) {
        auto types = TRY_WRAP(getMountFstype(mp), "failed to get mount fstype: %w");
        unsigned long flags = MS_REMOUNT | MS_SHARED;
        for (const auto& t : types)
            if (t == "btrfs") flags |= MS_BIND;
        if (::mount("", mp.c_str(), "", flags, options.c_str()) != 0)
            return errorf("failed to remount %s: %w", mp, bareErrno(errno));
    }
    return readOnly;
}

}  // namespace

Error ErrNotMountPoint() { return Error::withPayload("is not mount point", NotMountPoint{}); }

Result<void> SetupCommandExecEnv(const std::vector<std::string>& paths, const global::LockWait& wait) {
    std::vector<std::string> all = paths;
    all.emplace_back(paths::kSysrootOstreeDir);
    all.emplace_back(paths::kPersistentOstreeDir);
    std::string joined;
    for (size_t i = 0; i < all.size(); ++i) joined += (i ? "," : "") + all[i];
    TRY_WRAP(ReMountFsInReExec(all, "rw"), "failed to remount %s in re-exec: %w", joined);
    // Before the lock, whose directory is one of them: nothing is created through a link.
    TRY(CheckFixedDirs());
    TRY_WRAP(filelock::LockGlobal(wait), "failed to lock file: %w");
    // Every changing command decides on the status list (what to keep, what to place where): on
    // a damaged one none runs, before even the clean-up of earlier runs touches anything.
    TRY(deployid::ReadStatusList(std::string(paths::kStatusListFile)));
    CleanupDeployTempFiles(DryRun::No);
    return {};
}

Result<void> CheckFixedDirs() {
    for (std::string_view dir : paths::kFixedDirs) TRY(file::checkFixedDir(std::string(dir)));
    return {};
}

Result<std::vector<std::string>> ReMountFsInReExec(const std::vector<std::string>& paths, const std::string& options) {
    auto r = remount(paths, options);
    if (!r && !is<errtypes::PermissionDeniedError>(r.error()) && isPermissionFailure(r.error()))
        return Unexpected(errtypes::newPermissionDeniedError(r.error()));
    return r;
}

namespace {
std::atomic<StaleCleanupHook*>& staleCleanupHook() {
    static std::atomic<StaleCleanupHook*> hook{nullptr};
    return hook;
}
}  // namespace

void setStaleCleanupHook(StaleCleanupHook* hook) { staleCleanupHook().store(hook); }

void CleanupDeployTempFiles(DryRun dryRun) {
    for (std::string_view dirView : kTempWorkDirs) {
        const std::string dir(dirView);
        // Only entries of the directory opened here are removed: a link planted at a work
        // directory is refused, never followed.
        auto fd = openWorkDir(dir);
        auto matches = fd ? namesWithPrefix(*fd, dir, prefixesOf(dirView)) : Unexpected(fd.error());
        if (!matches) {
            logger().warningf("Failed to get temp dirs: %v", matches.error());
            continue;
        }
        for (const auto& name : *matches) {
            const std::string m = path::join(dir, name);
            if (dryRun == DryRun::Yes) {
                logger().debugf("[dry-run] would remove temp dir: %s", m);
                continue;
            }
            // A run killed while it had a tree mounted below its temporary directory leaves the
            // mount: it goes first, so that the removal never reaches into the mounted tree.
            if (auto r = mount::UmountRecursive(m, 1); !r) {
                logger().warningf("Failed to unmount below temp dir %s, keeping it: %v", m, r.error());
                continue;
            }
            logger().debugf("Removing temp dir: %s", m);
            if (auto r = file::removeAllAt(fd->get(), name, m); !r)
                logger().warningf("Failed to remove temp dir %s: %v", m, r.error());
        }
    }
    // A run killed while its transaction moved the staged objects in can leave a repository
    // with a commit whose objects are still staged.
    if (dryRun == DryRun::No) {
        for (std::string_view repo : {paths::kDataRepo, paths::kSystemRepo, paths::kBootRepo}) {
            auto r = ostree::lib::FinishInterruptedTransaction(std::string(repo));
            if (!r) {
                logger().warningf("Failed to finish the interrupted transaction of repo %s: %v", repo, r.error());
            } else if (*r) {
                logger().debugf("Finished the interrupted transaction of repo %s", repo);
            }
        }
    }
    StaleCleanupHook* hook = staleCleanupHook().load();
    ScopeGuard ownerFiles([&] {
        if (hook) hook->removeStaleFiles(dryRun);
    });
    const std::string listDir(kStatusListDir);
    auto listFd = openWorkDir(listDir);
    auto lists = listFd ? namesWithPrefix(*listFd, listDir, kStatusListTempPrefixes) : Unexpected(listFd.error());
    if (!lists) {
        logger().warningf("Failed to get temp status list files: %v", lists.error());
        return;
    }
    if (hook && !lists->empty()) {
        if (auto r = hook->beforeRemovingPendingStatusLists(dryRun); !r) {
            logger().warningf("Failed to repair the boot menu, keeping the temp status list files: %v", r.error());
            return;
        }
    }
    for (const auto& name : *lists) {
        const std::string m = path::join(listDir, name);
        if (dryRun == DryRun::Yes) {
            logger().debugf("[dry-run] would remove temp status list file: %s", m);
            continue;
        }
        logger().debugf("Removing temp status list file: %s", m);
        if (::unlinkat(listFd->get(), name.c_str(), 0) != 0 && errno != ENOENT)
            logger().warningf("Failed to remove temp status list file %s: %v", m, sysError("remove", m, errno));
    }
}

Result<std::string> GetMountPoint(const std::string& p) {
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (!resolved) return errorf("failed to resolve symbolic link: %v", sysError("lstat", p, errno));
    std::string target = path::clean(resolved);
    ::free(resolved);
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) return errorf("failed to get path status: %v", sysError("stat", target, errno));

    auto info = TRY_WRAP(file::readFile(std::string(kProcSelfMountinfo)), "failed to get mount information: %v");
    std::string best;
    bool found = false;
    for (std::string_view line : internal::split(info, '\n')) {
        auto f = internal::fields(line);
        if (f.size() < 5) continue;
        std::string mp = path::clean(strings::unescapeMountField(f[4]));
        struct stat mst;
        if (::stat(mp.c_str(), &mst) != 0 || mst.st_dev != st.st_dev) continue;
        if (!target.starts_with(mp)) continue;
        if (target.size() != mp.size() && target[mp.size()] != '/') continue;
        if (!found || mp.size() > best.size()) {
            best = mp;
            found = true;
        }
    }
    if (!found) return errorf("no mount point found for path %s", p);
    return best;
}

Result<bool> CheckDirMountOption(const std::string& mountPoint, const std::string& option) {
    auto fd = TRY_WRAP(openFd("/proc/mounts", O_RDONLY),
                       "failed to check %s mount option %s,can't open /proc/mounts %v", mountPoint, option);
    auto content = readAllFd(fd.get(), "/proc/mounts");
    if (!content)
        return errorf("failed to check %s mount option %s,read /proc/mounts error %v", mountPoint, option, content.error());
    auto has = mountOptionInTable(*content, mountPoint, option);
    if (!has)
        return errorf("failed to check %s mount option %s,can't find dir in /proc/mounts: %w", mountPoint, option,
                      ErrNotMountPoint());
    return *has;
}

std::optional<bool> mountOptionInTable(std::string_view table, std::string_view mountPoint, std::string_view option) {
    bool seen = false;
    for (std::string_view line : internal::split(table, '\n')) {
        auto f = internal::fields(line);
        if (f.size() < 4 || f[1] != mountPoint) continue;
        seen = true;
        for (std::string_view o : internal::split(f[3], ','))
            if (o == option) return true;
    }
    if (!seen) return std::nullopt;
    return false;
}

Result<bool> checkSameNsAsParent() {
    std::string self = TRY_WRAP(readLink("/proc/self/ns/mnt"), "failed to check ns as parent,read self ns failed: %w");
    const pid_t ppid = ::getppid();
    auto parent = TRY_WRAP(readLink(sprintf("/proc/%d/ns/mnt", ppid)),
                           "failed to check ns as parent,read parent %d ns failed: %w", ppid);
    return self == parent;
}

Result<ReExecResult> reExecInNewMountNs() {
    std::string exe = TRY_WRAP(readLink("/proc/self/exe"), "failed to get self exe path: %w");
    std::string cmdline = TRY_WRAP(file::readFile("/proc/self/cmdline"), "failed to get self arguments: %w");
    std::vector<std::string> args{exe};
    auto parts = internal::split(cmdline, '\0');
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    for (size_t i = 1; i < parts.size(); ++i) args.emplace_back(parts[i]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Not the shared runner: the child must unshare and make every mount private before the
    // program image is loaded, and it keeps every descriptor that is not close-on-exec (a
    // status descriptor handed in by the caller).
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return sysErr0("pipe2");
    UniqueFd reportRead(report[0]), reportWrite(report[1]);
    // The re-executed program starts with the limit this one started with, so that it and the
    // programs it runs see the caller's limit, not the raised one.
    struct rlimit startLimit {};
    bool restoreLimit = ::getrlimit(RLIMIT_NOFILE, &startLimit) == 0 && startLimit.rlim_cur != startOpenFileLimit();
    startLimit.rlim_cur = startOpenFileLimit();
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) return sysErr0("fork");
    if (pid == 0) {
        int err = 0;
        if (restoreLimit) (void)::setrlimit(RLIMIT_NOFILE, &startLimit);
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            err = errno;
        } else {
            ::execve(exe.c_str(), argv.data(), environ);
            err = errno;
        }
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    reportWrite.reset();
    int childErr = 0;
    ssize_t n;
    do {
        n = ::read(reportRead.get(), &childErr, sizeof childErr);
    } while (n < 0 && errno == EINTR);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return sysErr0("wait");
    }
    if (n == static_cast<ssize_t>(sizeof childErr)) return Unexpected(sysError("fork/exec", exe, childErr));
    if (WIFEXITED(status)) return ReExecResult{WEXITSTATUS(status)};
    return ReExecResult{255};
}

Result<std::vector<std::string>> getMountFstype(const std::string& mountPoint) {
    executil::Cmd cmd{.path = std::string(booted::kFindmntProgram),
                      .args = {"--target", mountPoint, "--noheadings", "--output", "FSTYPE"}};
    executil::Combined res = executil::combinedOutput(cmd);
    if (!res.status) return errorf("failed to run command findmnt %s: %w", mountPoint, res.status.error());
    std::vector<std::string> lines;
    for (std::string_view l : internal::split(internal::trimSpace(res.output), '\n')) lines.emplace_back(l);
    return lines;
}

}  // namespace vt::execenv
