#include "internal/subcmd/admin/gc/remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pkg/base/base.h"
#include "pkg/base/dir.h"
#include "pkg/file/file.h"
#include "pkg/mount/mount.h"

namespace vt::admin {

namespace {

struct Walk {
    dev_t dev = 0;
    std::string kept;  // the first mount point left in place
};

// A bind mount of the same filesystem shows the parent's device number; the mount-root
// attribute tells it apart.
Result<bool> mountRootAt(int dirfd, const char* name, const std::string& shown, dev_t parentDev, struct statx& stx) {
    if (::statx(dirfd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO, &stx) != 0)
        return sysErr("statx", shown, errno);
    if (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    return makedev(stx.stx_dev_major, stx.stx_dev_minor) != parentDev;
}

Result<void> removeContents(int dirfd, const std::string& shown, Walk& w) {
    UniqueFd own(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!own) return sysErr("dup", shown, errno);
    DirStream ds = TRY(DirStream::adopt(std::move(own), shown));
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (const dirent* e = TRY(ds.next())) entries.emplace_back(e->d_name, e->d_type);
    std::optional<Error> first;
    for (const auto& [name, type] : entries) {
        std::string p = path::join(shown, name);
        if (type != DT_DIR && type != DT_UNKNOWN) {
            // A mounted file cannot be unlinked (EBUSY); nothing of the other filesystem goes.
            if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
            if (errno == EBUSY) {
                if (w.kept.empty()) w.kept = p;
                continue;
            }
            if (!first) first = sysErr("unlinkat", p, errno).error();
            continue;
        }
        struct statx stx {};
        auto root = mountRootAt(dirfd, name.c_str(), p, w.dev, stx);
        if (!root) {
            if (isErrno(root.error(), ENOENT)) continue;
            if (!first) first = root.error();
            continue;
        }
        if (*root) {
            if (w.kept.empty()) w.kept = p;
            continue;
        }
        if (!S_ISDIR(stx.stx_mode)) {
            if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT && !first)
                first = sysErr("unlinkat", p, errno).error();
            continue;
        }
        int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT && !first) first = sysErr("open", p, errno).error();
            continue;
        }
        UniqueFd child(fd);
        if (auto r = removeContents(child.get(), p, w); !r && !first) first = r.error();
        child.reset();
        if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            // A directory that holds a kept mount point stays; that is reported once, below.
            if (errno != ENOTEMPTY && errno != EBUSY && !first) first = sysErr("unlinkat", p, errno).error();
        }
    }
    if (first) return Unexpected(*first);
    return {};
}

}  // namespace

namespace {

// isMountRoot of the entry `name` of the open directory `parent`, which `p` names.
Result<bool> isMountRootAt(int parent, const std::string& name, const std::string& p) {
    struct statx stx {};
    if (::statx(parent, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &stx) != 0)
        return sysErr("statx", p, errno);
    if (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    // A kernel without the attribute: another device than the parent's, or the mount table.
    struct stat pst {};
    if (::fstat(parent, &pst) != 0) return sysErr("lstat", path::dir(p), errno);
    if (makedev(stx.stx_dev_major, stx.stx_dev_minor) != pst.st_dev) return true;
    auto listed = mount::IsMountPoint(path::clean(p));
    return listed && *listed;
}

}  // namespace

Result<bool> isMountRoot(const std::string& p) {
    struct statx stx {};
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_TYPE, &stx) != 0)
        return sysErr("statx", p, errno);
    if (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    // A kernel without the attribute: another device than the parent's, or the mount table.
    std::string parent = path::dir(p);
    struct stat pst {};
    if (::lstat(parent.c_str(), &pst) != 0) return sysErr("lstat", parent, errno);
    if (makedev(stx.stx_dev_major, stx.stx_dev_minor) != pst.st_dev) return true;
    auto listed = mount::IsMountPoint(path::clean(p));
    return listed && *listed;
}

Result<void> removeTree(const std::string& p) {
    if (p.empty()) return {};
    // Through the directory that holds it, reached without following a link: a link swapped in
    // at one of the installation's directories is refused, and nothing where it points goes.
    auto parent = file::openFixedParent(p);
    if (!parent) {
        const Errno* e = as<Errno>(parent.error());
        if (isErrno(parent.error(), ELOOP) || !e) return Unexpected(parent.error());
        if (e->code == ENOENT) return {};
        return sysErr("lstat", p, e->code);
    }
    const int at = parent->dir.get();
    const std::string& name = parent->name;
    struct stat st {};
    if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return sysErr("lstat", p, errno);
    }
    auto root = isMountRootAt(at, name, p);
    if (!root) return Unexpected(root.error());
    if (*root) return typedError(sprintf("%s is a mount point, left in place", p), MountPointKept{p});
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(at, name.c_str(), 0) != 0 && errno != ENOENT) return sysErr("unlinkat", p, errno);
        return {};
    }
    int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return sysErr("open", p, errno);
    UniqueFd dir(fd);
    Walk w{st.st_dev, {}};
    auto r = removeContents(dir.get(), p, w);
    dir.reset();
    if (!w.kept.empty())
        return typedError(sprintf("%s holds the mount point %s, left in place", p, w.kept), MountPointKept{w.kept});
    if (!r) return r;
    if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return sysErr("unlinkat", p, errno);
    return {};
}

}  // namespace vt::admin
