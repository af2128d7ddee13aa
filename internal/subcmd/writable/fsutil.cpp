/*
 * Reads small files and the mount table, and deletes trees without leaving the filesystem they
 * start on. Removal opens each directory relative to its parent's descriptor and lists it in full
 * before deleting. Mount points stop it: the entry stays, and a flag passed up the recursion keeps
 * the directories above it. Entries that vanish in the meantime count as already removed.
 */
#include "internal/subcmd/writable/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "pkg/base/fd.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/file/file.h"
#include "pkg/mount/mount.h"

namespace vt::writable {

namespace {
// Made at process start, shared with every other user of the name.
log::Logger& componentLogger = log::sharedLogger("tarnwick");
}  // namespace

log::Logger& logger() { return componentLogger; }

Result<std::string> readRegularFile(const std::string& p) {
    UniqueFd fd = TRY(openFd(p, O_RDONLY | O_NOFOLLOW));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return sysErr("stat", p);
    // The type is checked on the open descriptor, so the file examined is the one read even if the
    // name is replaced in between.
    if (!S_ISREG(st.st_mode)) return errorf("read %s: not a regular file", p);
    // Refuses a large file before reading it. The size is only a first hint, since a file can grow
    // or report 0 as those in /proc do, so the loop below checks again.
    if (static_cast<size_t>(st.st_size) > kReadCap) return errorf("read %s: larger than %d bytes", p, kReadCap);
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysErr("read", p);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > kReadCap) return errorf("read %s: larger than %d bytes", p, kReadCap);
    }
    return out;
}

Result<std::vector<MountInfo>> readMountInfo() {
    std::string text = TRY(file::readFile("/proc/self/mountinfo"));
    std::vector<MountInfo> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::vector<std::string> f;
        std::string w;
        while (ls >> w) f.push_back(w);
        // The number of optional fields before the lone "-" varies, so the type and source are
        // found from it. In "36 35 98:0 /a /b rw - ext4 /dev/x rw" it is field 6: root /a, mount
        // point /b, type ext4, source /dev/x. Lines too short for this are skipped.
        auto sep = std::find(f.begin(), f.end(), "-");
        if (f.size() < 6 || sep == f.end() || f.end() - sep < 3) continue;
        // Unescaped only after splitting, because the kernel writes a space in a path as \040 and
        // decoding earlier would break the fields apart.
        out.push_back(MountInfo{mount::unescapePath(f[4]), mount::unescapePath(f[3]), *(sep + 1),
                                mount::unescapePath(*(sep + 2))});
    }
    return out;
}

// The mask says whether the kernel reports the attribute at all; without that bit a clear
// attribute means unknown, not "no mount".
bool statxMountRoot(const struct statx& stx) {
    return (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

dev_t statxDev(const struct statx& stx) { return makedev(stx.stx_dev_major, stx.stx_dev_minor); }

Result<std::vector<std::string>> listNamesAt(int dirfd, const std::string& p) {
    // closedir also closes the descriptor it was given, so the stream gets a duplicate and the
    // caller keeps dirfd. The duplicate shares the read position, hence the rewind before listing.
    int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return sysErr("dup", p);
    DIR* d = ::fdopendir(dup);
    if (!d) {
        ::close(dup);
        return sysErr("open", p);
    }
    ScopeGuard closeDir([&] { ::closedir(d); });
    ::rewinddir(d);
    std::vector<std::string> names;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) return sysErr("readdirent", p);
            break;
        }
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        names.push_back(std::move(n));
    }
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

void warnKept(const std::string& p) {
    logger().warningf("Keeping %s: another filesystem is mounted there", p);
}

// Removes the entries of the open directory `dirfd` (at `p`, on device `dev`); `kept` is set
// when something had to stay because it is or holds a mount point.
Result<void> removeContents(int dirfd, const std::string& p, dev_t dev, bool& kept) {
    for (const auto& name : TRY(listNamesAt(dirfd, p))) {
        std::string child = p + "/" + name;
        struct statx stx {};
        if (::statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE, &stx) != 0) {
            if (errno == ENOENT) continue;
            return sysErr("statx", child);
        }
        // Both tests are needed: a bind mount of the same filesystem has the same device and shows
        // only in the attribute, while the device still reveals other filesystems where the
        // attribute is not reported.
        if (statxMountRoot(stx) || statxDev(stx) != dev) {
            warnKept(child);
            kept = true;
            continue;
        }
        if (S_ISDIR(stx.stx_mode)) {
            int cfd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (cfd < 0) {
                if (errno == ENOENT) continue;
                return sysErr("open", child);
            }
            UniqueFd owner(cfd);
            // Each subdirectory has its own flag. If a holds a mount and b does not, a stays and b
            // is still removed, whereas sharing the parent's flag would keep b as well.
            bool childKept = false;
            TRY(removeContents(cfd, child, dev, childKept));
            if (childKept) {
                kept = true;
                continue;
            }
            if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return sysErr("unlinkat", child);
        } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
            return sysErr("unlinkat", child);
        }
    }
    return ok();
}

}  // namespace

// Tries the cheapest evidence first and reads the mount table only when statx fails or finds
// nothing. If the table cannot be read either, the answer is false.
bool isMountRoot(const std::string& p) {
    std::string cleaned = path::clean(p);
    struct statx stx {};
    if (::statx(AT_FDCWD, cleaned.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &stx) == 0) {
        if (statxMountRoot(stx)) return true;
        struct statx parent {};
        // The root directory has no other parent to compare with, so it is left out here.
        if (cleaned != "/" && ::statx(AT_FDCWD, path::dir(cleaned).c_str(), 0, STATX_TYPE, &parent) == 0 &&
            statxDev(parent) != statxDev(stx))
            return true;
    }
    auto mounts = readMountInfo();
    if (!mounts) return false;
    return std::any_of(mounts->begin(), mounts->end(), [&](const MountInfo& m) { return m.mountPoint == cleaned; });
}

Result<void> removeTreeOnFs(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return ok();
        return sysErr("lstat", p);
    }
    // Comes before the type check because a single file can be a mount point too.
    if (isMountRoot(p)) {
        warnKept(p);
        return ok();
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) return sysErr("unlink", p);
        return ok();
    }
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return ok();
        return sysErr("open", p);
    }
    UniqueFd owner(fd);
    bool kept = false;
    TRY(removeContents(fd, p, st.st_dev, kept));
    // With something kept inside, rmdir would fail on a directory that is not empty, so it is not
    // tried and the call still succeeds.
    if (!kept && ::rmdir(p.c_str()) != 0 && errno != ENOENT) return sysErr("rmdir", p);
    return ok();
}

}  // namespace vt::writable
