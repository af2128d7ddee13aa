/*
 * Sets up overlay and rofiles-fuse mounts, takes single mounts or whole trees down, and answers
 * questions about what is mounted. The answers come from the kernel's mount table, which parseMTab
 * reads anew for each query; nothing is cached, so a result can be out of date by the time it is
 * used. Unmounting a tree combines the table with the plain and FUSE unmount calls and kills the
 * processes that keep a mount busy. TempMount ties a mount to its temporary directory and always
 * unmounts before it removes the directory.
 */
#include "pkg/mount/mount.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "pkg/paths/paths.h"
#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"
#include "pkg/log/log.h"

namespace vt::mount {

namespace {

// Made at process start, shared with every other user of the name.
log::Logger& componentLogger = log::sharedLogger("vantrel/mount");

log::Logger& logger() { return componentLogger; }

// The bare errno text, as a failed system call without context reads.
Error errnoError(int code) { return Error::withPayload(errnoText(code), Errno{code}); }

using strings::fields;

// Whether a mount directory is `prefix` itself or lies below it.
bool underPrefix(std::string_view dir, std::string_view prefix) {
    while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
    // The root needs a case of its own: the test below would look for a slash at position 1 and
    // miss "/usr".
    if (prefix == "/") return !dir.empty() && dir[0] == '/';
    if (!dir.starts_with(prefix)) return false;
    // The prefix must end at a path boundary: for "/mnt/a" the directory "/mnt/a/b" counts and
    // "/mnt/ab" does not.
    return dir.size() == prefix.size() || dir[prefix.size()] == '/';
}

// Kills the processes that fuser reports on the mount. fuser writes the PIDs on standard
// output and the file name and access letters on standard error, so only standard output is
// read. This process and init are never signalled: killing either would take the caller or
// the whole system down instead of freeing the mount.
Result<void> killHolders(const std::string& dir) {
    // With -m, fuser lists the users of the whole file system that dir is on. The directory must
    // therefore still be a mount point, or the processes on the surrounding file system would be
    // the ones killed.
    executil::Cmd cmd{.path = std::string(kFuserProgram), .args = {"-m", path::operand(dir)}};
    auto out = executil::getOutput(cmd);
    if (!out) return Unexpected(Error::wrap(sprintf("failed to execute %s", executil::commandLine(cmd)), out.error()));
    logger().debugf("fuser output: %v\n", *out);
    const pid_t self = ::getpid();
    for (std::string_view word : fields(*out)) {
        int64_t pid = 0;
        bool okNum = !word.empty() && word.size() < 19;
        for (char c : word) {
            if (c < '0' || c > '9') {
                okNum = false;
                break;
            }
            pid = pid * 10 + (c - '0');
        }
        // A word that is no number is logged and skipped, and a failed kill is only logged as
        // well, so one odd entry does not spare the other holders.
        if (!okNum) {
            logger().warningf("Failed to convert pid %v: %v\n", word,
                              sprintf("strconv.Atoi: parsing %q: invalid syntax", word));
            continue;
        }
        if (pid == self || pid <= 1) continue;
        if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0)
            logger().warningf("Failed to kill process %v: %v\n", pid, errnoText(errno));
    }
    return {};
}

}  // namespace

// Builds the option text for mount(2). Lower directories /a and /b alone give
// "lowerdir=/a:/b,ro,metacopy=off"; with /u and /w, "ro" gives way to "upperdir=/u,workdir=/w".
// The order of lowerDirs matters, since overlayfs takes the leftmost as the top layer. Names go in
// unescaped, so they must not contain the separators ':' and ','.
std::string overlayOptionText(const std::vector<std::string>& lowerDirs, const std::string& upperDir,
                              const std::string& workDir, const std::vector<std::string>& extra) {
    std::string lower;
    for (size_t i = 0; i < lowerDirs.size(); ++i) {
        if (i) lower += ':';
        lower += lowerDirs[i];
    }
    std::vector<std::string> opts{"lowerdir=" + lower};
    if (upperDir.empty() && workDir.empty()) {
        opts.push_back("ro");
    } else {
        opts.push_back("upperdir=" + upperDir);
        opts.push_back("workdir=" + workDir);
    }
    opts.push_back("metacopy=off");
    opts.insert(opts.end(), extra.begin(), extra.end());
    std::string out;
    for (size_t i = 0; i < opts.size(); ++i) {
        if (i) out += ',';
        out += opts[i];
    }
    return out;
}

Result<void> MountOverlayWithOptions(const std::vector<std::string>& lowerDirs,
                                     const std::string& upperDir, const std::string& workDir,
                                     const std::string& target, const std::vector<std::string>& extra) {
    if (lowerDirs.empty()) return errorf("lowerDirs cannot be empty");
    // Both or neither: overlayfs needs a work directory beside a writable upper one, and
    // overlayOptionText chooses read-only only when both are empty.
    if (upperDir.empty() != workDir.empty())
        return errorf("for read-write overlay, both upperDir and workDir must be non-empty");
    std::string opts = overlayOptionText(lowerDirs, upperDir, workDir, extra);
    if (::mount("overlay", target.c_str(), "overlay", 0, opts.c_str()) != 0)
        return errorf("failed to mount overlay filesystem: %w", errnoError(errno));
    return {};
}

Result<void> MountOverlay(const std::vector<std::string>& lowerDirs, const std::string& upperDir,
                          const std::string& workDir, const std::string& target) {
    return MountOverlayWithOptions(lowerDirs, upperDir, workDir, target, {});
}

// Unmounts whatever is mounted at or below dir, innermost first, and succeeds if there is nothing.
// It stops at the first mount that cannot be freed; those already taken down stay down. tries must
// be at least 1, as it bounds the attempts for each mount.
Result<void> UmountRecursive(const std::string& dir, int tries) {
    std::vector<MountEntry> mounts = TRY(GetCurrentMounts());
    std::vector<MountEntry> selected;
    for (auto& m : mounts)
        if (underPrefix(m.Dir, dir)) selected.push_back(std::move(m));
    // Descending order puts every mount before the mount it lies inside.
    std::stable_sort(selected.begin(), selected.end(),
                     [](const MountEntry& a, const MountEntry& b) { return a.Dir > b.Dir; });

    for (const auto& m : selected) {
        struct stat st;
        // The table was read once before the loop, so a mount point can have vanished since. That
        // is skipped, while any other stat failure ends the run.
        if (::stat(m.Dir.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                logger().warningf("Mount path: %s does not exist, skip umount\n", m.Dir);
                continue;
            }
            return errorf("failed to check mount path %q: %w", m.Dir, sysError("stat", m.Dir, errno));
        }
        Error lastErr;
        for (int i = 0; i < tries; ++i) {
            // The type is searched, not compared, because the kernel lists FUSE mounts with a
            // prefix, as in "fuse.rofiles-fuse".
            Result<void> r = m.Type.find("rofiles-fuse") != std::string::npos ? FUserUmount(m.Dir) : Umount(m.Dir);
            if (r) {
                // Forgets the error of an earlier try; otherwise a mount freed at the second
                // attempt would still be reported as failed.
                lastErr = Error();
                break;
            }
            lastErr = r.error();
            logger().warningf("Umounting %v  %v/%v\n", m.Dir, i, tries);
            // Holders are killed after a failed try, and an error from that ends the whole call
            // without further tries. The pause gives them time to go away and is left out after
            // the last try: with tries = 3, a mount waits at most twice, 6 seconds in all.
            TRY(killHolders(m.Dir));
            if (i + 1 < tries) std::this_thread::sleep_for(std::chrono::seconds(3));
        }
        if (!lastErr.empty()) return errorf("failed to umount %q: %w", m.Dir, lastErr);
    }
    return {};
}

// Without flags the kernel refuses with EBUSY while the mount is in use, which is the case
// UmountRecursive handles by killing the holders.
Result<void> Umount(const std::string& path) {
    if (::umount2(path.c_str(), 0) != 0) return errorf("failed to unmount %s: %w", path, errnoError(errno));
    return {};
}

// Detaches the mount from the tree at once, but the kernel finishes the unmount only when the last
// user is gone. Success therefore does not mean that the file system or its device is free.
Result<void> UmountLazy(const std::string& path) {
    if (::umount2(path.c_str(), MNT_DETACH) != 0) return errorf("lazy umount failed: %w", errnoError(errno));
    return {};
}

// Writable because MS_RDONLY is absent from the flags; the kernel ignores source and type on a
// remount. The error is the bare errno text, so the caller has to add the path.
Result<void> RemountRw(const std::string& path) {
    if (::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT, nullptr) != 0) return Unexpected(errnoError(errno));
    return {};
}

Result<std::vector<MountEntry>> GetCurrentMounts() {
    return TRY_WRAP(parseMTab(std::string(kProcMounts)), "failed to parse fstab: %w");
}

Result<std::vector<MountEntry>> ParseFstab(const std::string& path) { return parseMTab(path); }

// Reads the format shared by /proc/mounts and fstab. Empty lines, lines that start with '#' and
// lines with fewer than four fields are skipped without an error, and the two trailing numbers are
// not kept.
Result<std::vector<MountEntry>> parseMTab(const std::string& path) {
    auto content = [&]() -> Result<std::string> {
        // /proc/mounts is a link into /proc/self; an fstab may be a link, too.
        return readRegularFile(path, kReadCapDefault, FollowLinks::Yes);
    }();
    if (!content) return errorf("failed to read %s: %w", path, content.error());
    std::vector<MountEntry> out;
    const std::string& text = *content;
    // Handles a last line with or without a newline: for "a\nb" (size 3) the second round finds no
    // newline, takes 3 as the end and sets start to 4, which ends the loop.
    for (size_t start = 0; start <= text.size();) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        std::string_view line(text.data() + start, nl - start);
        start = nl + 1;
        if (line.empty() || line[0] == '#') continue;
        auto f = fields(line);
        if (f.size() < 4) continue;
        // Unescaping comes after the split, because a blank inside a path is written as \040 and
        // would otherwise cut the path into two fields.
        out.push_back(MountEntry{unescapePath(f[0]), unescapePath(f[1]), std::string(f[2]), std::string(f[3])});
    }
    return out;
}

std::string unescapePath(std::string_view s) { return strings::unescapeMountField(s); }

// Compares plain text, so path must be spelled as in the table: absolute, with links resolved and
// no trailing slash. "/mnt/a/" does not find "/mnt/a".
Result<bool> IsMountPoint(const std::string& path) {
    auto mounts = TRY_WRAP(GetCurrentMounts(), "failed to get mount info: %w");
    for (const auto& m : mounts)
        if (m.Dir == path) return true;
    return false;
}

// Resolves links on both sides, so that a /dev/mapper name and the node it points to count as the
// same device. False also stands for a device that does not resolve and for an unreadable mount
// table, so it does not prove that the device is unused.
bool IsDeviceMounted(const std::string& device) {
    auto resolve = [](const std::string& p) -> std::string {
        char* r = ::realpath(p.c_str(), nullptr);
        if (!r) return "";
        std::string out = r;
        ::free(r);
        return out;
    };
    std::string dev = resolve(device);
    if (dev.empty()) return false;
    auto mounts = GetCurrentMounts();
    if (!mounts) return false;
    for (const auto& m : *mounts) {
        // Sources such as "proc" or "tmpfs" name no device, and realpath would look them up
        // relative to the working directory.
        if (m.FsName.empty() || m.FsName[0] != '/') continue;
        std::string src = resolve(m.FsName);
        if (src.empty()) continue;
        auto blk = file::isBlockDevice(src);
        if (blk && *blk && src == dev) return true;
    }
    return false;
}

Result<void> SetupRoFilesFuse(const std::string& srcDir, const std::string& mountDir) {
    struct stat st;
    if (::stat(srcDir.c_str(), &st) != 0)
        return errorf("failed to check source path %s: %w", srcDir, sysError("stat", srcDir, errno));
    if (!S_ISDIR(st.st_mode)) return errorf("source path %s is not a directory", srcDir);
    if (::stat(mountDir.c_str(), &st) != 0)
        return errorf("failed to check destination path %s: %w", mountDir, sysError("stat", mountDir, errno));
    if (!S_ISDIR(st.st_mode)) return errorf("destination path %s is not a directory", mountDir);

    executil::Cmd cmd{.path = std::string(kRofilesFuseProgram), .args = {"--copyup", path::operand(srcDir), path::operand(mountDir)}};
    executil::Combined res = executil::combinedOutput(cmd);
    if (!res.status)
        return errorf("failed to exec rofiles-fuse command: %w, output: %s", res.status.error(), res.output);
    // Checked even when the command reports success, so that a missing FUSE device is not taken
    // for a working mount.
    if (res.output.find("fuse: device not found") != std::string::npos)
        return errorf("fuse: device not found, try 'modprobe fuse' first, command output: %s", res.output);
    return {};
}

Result<void> FUserUmount(const std::string& path) {
    executil::Cmd cmd{.path = std::string(kFusermountProgram), .args = {"-u", path::operand(path)}};
    TRY_WRAP(executil::run(cmd), "failed to exec fusermount -u command: %w");
    return {};
}

// Releases the current mount and directory first, since nothing would own them once the members
// are overwritten. Clearing o.mounted_ hands the duty to unmount over to this object, and the
// self-check keeps an object from releasing what it is about to keep.
TempMount& TempMount::operator=(TempMount&& o) noexcept {
    if (this != &o) {
        reset();
        dir_ = std::move(o.dir_);
        mounted_ = std::exchange(o.mounted_, false);
        report_ = std::move(o.report_);
    }
    return *this;
}

// Only the address of the logger is kept, so it must outlive this object; the texts are copied.
// Both are format texts that receive the path and then the error.
void TempMount::reportTo(log::Logger& log, const MountReport& report, std::source_location where) {
    report_ = Report{&log, std::string(report.unmountFailed), std::string(report.removeFailed), where};
}

// The flag is set only after `how` has succeeded, so a callback that fails must undo whatever it
// has mounted itself.
Result<void> TempMount::mount(const std::function<Result<void>(const std::string& target)>& how) {
    if (dir_.path().empty()) return errorf("no mount point to mount on");
    if (mounted_) return errorf("%s is mounted already", dir_.path());
    TRY(how(dir_.path()));
    mounted_ = true;
    return {};
}

// The flag is cleared before the attempt, so a failed unmount is reported once and not repeated by
// a later remove() or reset().
Result<void> TempMount::unmount() {
    if (!std::exchange(mounted_, false)) return {};
    return Umount(dir_.path());
}

// The directory is tried even if unmounting failed. The unmount error takes precedence, as it
// usually explains why the removal failed, too.
Result<void> TempMount::remove() {
    Result<void> unmounted = unmount();
    Result<void> removed = dir_.removeEmpty();
    if (!unmounted) return unmounted;
    return removed;
}

// `text` selects which of the two stored formats to use; `what` serves only when no report was
// set. Calling emit directly passes on the stored location, so the level check that warningf would
// make has to be made here.
void TempMount::warn(std::string Report::*text, const std::string& what, const std::string& p, const Error& err) const {
    if (!report_) {
        warnCleanup(what + " " + p, err);
        return;
    }
    if (report_->logger->enabled(log::Priority::Warning))
        report_->logger->emit(log::Priority::Warning, report_->where, sprintf((*report_).*text, p, err));
}

// Has no way to return an error, so failures become warnings. The path is copied first because the
// warnings still need it after the directory has been released; an empty path means there is
// nothing to release.
void TempMount::reset() {
    const std::string p = dir_.path();
    if (p.empty()) return;
    if (auto r = unmount(); !r) warn(&Report::unmountFailed, "unmount", p, r.error());
    if (auto r = dir_.removeEmpty(); !r) warn(&Report::removeFailed, "remove mount point", p, r.error());
}

// Returns success when nothing is mounted there, so it can be called repeatedly. The lazy unmount
// succeeds even while files below the directory are open.
Result<void> umountPersistentOstree() {
    const std::string path(paths::kPersistentOstreeDir);
    bool mounted = TRY_WRAP(IsMountPoint(path), "failed to check if %s is a mount point: %w", path);
    if (!mounted) return {};
    TRY_WRAP(UmountLazy(path), "failed to umount %s: %w", path);
    return {};
}

}  // namespace vt::mount
