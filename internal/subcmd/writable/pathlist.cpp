/*
 * Normalises and validates path lists, empties a directory around a set of kept ones, and mounts
 * what an fstab names below a root. Validation collects the offending entries and puts them into
 * one coded error. Cleaning reduces the keep list to directories inside the target, then walks by
 * descriptor and hands subtrees with nothing to keep to removeTreeOnFs. Mounting resolves each
 * source and target and checks them against the root before running the mount program.
 */
#include "internal/subcmd/writable/pathlist.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/errtypes/errtypes.h"
#include "internal/subcmd/cmdutil/errors/errors.h"
#include "internal/subcmd/writable/fsutil.h"
#include "internal/subcmd/writable/writable.h"
#include "pkg/base/fd.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"
#include "pkg/mount/mount.h"
#include "pkg/utils/utils.h"

namespace vt::writable {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Keeps the first occurrence and the order, on which filterChildPaths depends.
std::vector<std::string> dedupe(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const auto& s : list)
        if (!contains(out, s)) out.push_back(s);
    return out;
}

bool notAbsolute(const std::string& s) { return s.empty() || s[0] != '/'; }

// The message is built in a fixed order: the title, the general text for the code, then the
// details naming the offenders.
Unexpected validationError(const char* code, const char* title, std::vector<std::string> details) {
    errtypes::Error rec{code, {title, std::string(cmdutil::WritableErrorTexts.text(code))}};
    for (auto& d : details) rec.Message.push_back(std::move(d));
    return Unexpected(errtypes::newOperationError(std::move(rec), nullptr));
}

std::string detail(const char* label, const std::vector<std::string>& offenders) {
    return vt::sprintf("%s: %s.", label, strings::join(offenders, ", "));
}

// Walks the open directory `dirfd` at `p` for cleanDirs.
Result<void> cleanWalk(int dirfd, const std::string& p, dev_t dev, const std::vector<std::string>& keep) {
    for (const auto& name : TRY(listNamesAt(dirfd, p))) {
        std::string child = p + "/" + name;
        struct statx stx {};
        if (::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE, &stx) != 0) {
            if (errno == ENOENT) continue;
            return sysErr("lstat", child);
        }
        // A mount is left alone before keep is consulted, so its content survives even if no kept
        // path names it.
        if (statxMountRoot(stx) || statxDev(stx) != dev) {
            logger().warningf("Keeping %s: another filesystem is mounted there", child);
            continue;
        }
        // Goes without a look at keep: cleanDirs has admitted only directories to that list, so no
        // file can be in it.
        if (!S_ISDIR(stx.stx_mode)) {
            if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return sysErr("remove", child);
            continue;
        }
        // The first entry of keep that matches decides, and with no match the subtree goes.
        // Cleaning /data with /data/a/b kept: /data/a is entered because a kept path lies below
        // it, /data/a/b is skipped, and /data/c is removed whole.
        enum class Decision { Remove, Descend, Skip } decision = Decision::Remove;
        for (const auto& k : keep) {
            if (utils::IsChild(child, k)) {
                decision = Decision::Descend;
                break;
            }
            if (k == child) {
                logger().infof("%v is a child of %v, skip it", k, child);
                decision = Decision::Skip;
                break;
            }
        }
        if (decision == Decision::Skip) continue;
        if (decision == Decision::Remove) {
            // Works from the path and checks for mounts itself, so one deeper inside is still
            // kept.
            TRY(removeTreeOnFs(child));
            continue;
        }
        int cfd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (cfd < 0) {
            if (errno == ENOENT) continue;
            return sysErr("open", child);
        }
        UniqueFd owner(cfd);
        // A directory entered this way is not removed afterwards, since it leads to something
        // kept.
        TRY(cleanWalk(cfd, child, dev, keep));
    }
    return ok();
}

}  // namespace

// Resolves links, so two names for one directory give a single entry, in order of first
// appearance. Relative paths and those that do not resolve, such as missing ones, are dropped
// without an error.
std::vector<std::string> uniquePaths(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) {
        if (notAbsolute(s)) continue;
        char buf[PATH_MAX];
        if (!::realpath(s.c_str(), buf)) continue;
        std::string resolved = path::clean(buf);
        if (!contains(out, resolved)) out.push_back(std::move(resolved));
    }
    return out;
}

std::vector<std::string> filterChildPaths(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const auto& s : dedupe(list)) {
        // Compares only with entries kept so far: /a, /a/b, /c gives /a, /c, but /a/b, /a keeps
        // both.
        bool below = std::any_of(out.begin(), out.end(), [&](const std::string& kept) { return utils::IsChild(kept, s); });
        if (!below) out.push_back(s);
    }
    return out;
}

std::vector<std::string> convertToAbsPath(const std::string& root, const std::vector<std::string>& list) {
    std::vector<std::string> out;
    // An absolute entry is placed below root and does not replace it: /usr with root /mnt becomes
    // /mnt/usr.
    for (const auto& s : list) out.push_back(path::join(root, s));
    return out;
}

std::vector<std::string> CheckDirInvalid(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) {
        struct stat st {};
        // lstat does not follow a final link, so a symbolic link to a directory is reported as
        // invalid, like a missing path or a file.
        if (::lstat(s.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) out.push_back(s);
    }
    return out;
}

std::vector<std::string> CheckDirNotToplevel(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const auto& s : list)
        if (!file::isTopLevelDir(s)) out.push_back(s);
    return out;
}

// The spelling is checked before the disk, because once joined to root a relative entry would look
// like an absolute one. An empty list is valid.
Result<void> CheckWhitelistValid(const std::string& root, const std::vector<std::string>& list) {
    if (list.empty()) return ok();
    std::vector<std::string> relative;
    for (const auto& s : list)
        if (notAbsolute(s)) relative.push_back(s);
    if (!relative.empty())
        return validationError("030002", "set whitelist failed.", {detail("not absolute paths", relative)});
    auto invalid = CheckDirInvalid(convertToAbsPath(root, list));
    if (!invalid.empty())
        return validationError("030001", "set whitelist failed.", {detail("invalid dir path", invalid)});
    return ok();
}

Result<void> CheckOverlayDirValid(const std::string& root, const std::vector<std::string>& list) {
    if (list.empty()) return ok();
    std::vector<std::string> relative;
    for (const auto& s : list)
        if (notAbsolute(s)) relative.push_back(s);
    // Both kinds of misspelling are gathered before returning, so one error names them together.
    // Existence is checked only once the spelling is right.
    auto notTop = CheckDirNotToplevel(list);
    if (!relative.empty() || !notTop.empty())
        return validationError("030002", "set overlay target failed.",
                               {detail("not absolute paths", relative), detail("not top level paths", notTop)});
    auto invalid = CheckDirInvalid(convertToAbsPath(root, list));
    if (!invalid.empty())
        return validationError("030001", "set overlay target failed.", {detail("invalid dir path", invalid)});
    return ok();
}

// Empties dir but leaves dir itself in place. A missing dir is success, and one that is named in
// keepIn or is not a directory is left alone.
Result<void> cleanDirs(const std::string& dir, const std::vector<std::string>& keepIn) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT) return ok();
        return errorf("error walking %v: %w", dir, sysError("lstat", dir, errno));
    }
    if (contains(keepIn, dir)) return ok();
    if (!S_ISDIR(st.st_mode)) return ok();
    std::vector<std::string> keep;
    for (const auto& k : keepIn) {
        struct stat ks {};
        // Entries that are missing, are not directories or lie outside dir are dropped. A regular
        // file named in keepIn is therefore not protected from the walk.
        if (::lstat(k.c_str(), &ks) == 0 && S_ISDIR(ks.st_mode) && utils::IsChild(dir, k)) keep.push_back(path::clean(k));
    }
    // The walk builds child paths as p + "/" + name and compares them as text with the cleaned
    // keep list. Left as "/data/", dir would give "/data//a", which never equals "/data/a".
    std::string root = path::clean(dir);
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errorf("error walking %v: %w", dir, sysError("open", root, errno));
    UniqueFd owner(fd);
    TRY_WRAP(cleanWalk(fd, root, st.st_dev, keep), "error walking %v: %w", dir);
    return ok();
}

bool beneathRoot(const std::string& root, const std::string& p) {
    // With the whole system as root there is nothing to stay inside of, so no check of links or
    // existence is made.
    if (root.empty() || path::clean(root) == "/") return true;
    std::string rel = path::rel(root, p);
    // For root /mnt, /mnt/usr becomes "usr" and goes on, while /etc becomes "../etc" and is
    // refused without touching the disk.
    if (rel.empty() || rel == ".." || rel.starts_with("../")) return false;
    if (rel == ".") return true;
    auto rfd = openFd(root, O_PATH | O_DIRECTORY);
    if (!rfd) return false;
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    // The textual test cannot see links, so the kernel resolves the path again and fails on any
    // symbolic link or step above root. The path must exist for this, and a kernel without openat2
    // makes the answer false.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, rfd->get(), rel.c_str(), &how, sizeof how);
    if (fd < 0) return false;
    ::close(static_cast<int>(fd));
    return true;
}

// Entries are handled in file order. With ignore set, a failed entry becomes a warning and the
// next one is tried; otherwise the first failure returns, and mounts made before it stay.
Result<void> MountFstab(const std::string& fstabPath, IgnoreFailures ignore) {
    auto entries = TRY(mount::ParseFstab(fstabPath));
    const bool ign = ignore == IgnoreFailures::Yes;
    std::string root = fstabPath;
    // /mnt/etc/fstab gives the root /mnt. The system's own /etc/fstab gives an empty root, which
    // beneathRoot accepts without restriction.
    if (root.ends_with("/etc/fstab")) root.resize(root.size() - std::string_view("/etc/fstab").size());

    for (const auto& e : entries) {
        if (e.Type == "swap") continue;
        std::string source = e.FsName;
        // These tags are not paths, so they are turned into a device before the mounted checks and
        // the mount call use the source.
        if (source.starts_with("UUID=") || source.starts_with("LABEL=")) {
            auto dev = utils::GetDeviceFromBlkid(source);
            if (!dev) {
                if (!ign) return Unexpected(dev.error());
                logger().warningf("Ignore error: failed to get device from blkid %s: %v", source, dev.error());
                continue;
            }
            source = *dev;
        } else if (e.Options.find("bind") != std::string::npos) {
            // A bind source is a path in the tree being set up, so it is taken below root, unlike
            // a device.
            source = path::join(root, source);
            struct stat st {};
            if (::lstat(source.c_str(), &st) != 0) {
                // A bind source that does not exist is skipped with a warning even when failures
                // are not ignored, and so is one of the wrong type below; other lstat errors
                // follow the ignore setting.
                if (errno == ENOENT) {
                    logger().warningf("Cannot mount bind mount point %v: not exist", source);
                    continue;
                }
                Error err = sysError("lstat", source, errno);
                if (!ign) return Unexpected(err);
                logger().warningf("Ignore error: failed to stat %v: %v", source, err);
                continue;
            }
            if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
                logger().warningf("Cannot mount bind mount point %v: not a directory or regular file", source);
                continue;
            }
        }
        if (mount::IsDeviceMounted(source)) continue;
        std::string target = path::join(root, e.Dir);
        auto mounted = mount::IsMountPoint(target);
        if (!mounted) {
            if (!ign) return errorf("failed to check if %v is mounted: %v", e.Dir, mounted.error());
            logger().warningf("Ignore error: failed to check if %v is mounted: %v", e.Dir, mounted.error());
            continue;
        }
        // Skipping a target already in use keeps a repeated run from stacking a second mount on
        // it.
        if (*mounted) continue;
        // The fstab belongs to the root being set up: what it names must stay inside that root
        // and must not read as an option of mount.
        std::string refusal;
        if (source.starts_with("-") || target.starts_with("-")) {
            refusal = vt::sprintf("refusing to mount %s on %s: a path must not begin with \"-\"", source, target);
        } else if (!beneathRoot(root, target) || (e.Options.find("bind") != std::string::npos && !beneathRoot(root, source))) {
            // The target is checked for every entry that gets here, the source only for bind
            // mounts, since a device normally lies outside root.
            refusal = vt::sprintf("refusing to mount %s on %s: not a path beneath %s without symbolic links", source,
                                  target, root);
        }
        if (!refusal.empty()) {
            if (!ign) return errorf("%s", refusal);
            logger().warningf("Ignore error: %s", refusal);
            continue;
        }
        // The values go as separate arguments, so spaces in a path do not split it.
        executil::Cmd cmd{.path = kMountProgram, .args = {"-t", e.Type, "-o", e.Options, source, target}};
        if (auto r = executil::run(cmd); !r) {
            if (!ign) return Unexpected(r.error());
            logger().warningf("Ignore error: failed to mount %s to %s: %v", source, target, r.error());
        }
    }
    return ok();
}

}  // namespace vt::writable
