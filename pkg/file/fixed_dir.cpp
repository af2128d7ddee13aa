#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>

#include "pkg/base/dir.h"
#include "pkg/base/format.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/file/file.h"

namespace vt::file {

namespace {

// Walks the components of `rel` from the directory `start` (shown as `base`) without following
// a link; with `create`, makes the missing directories. `missing` is set instead of failing
// when a component does not exist or is no directory (for checkFixedDir), which wants no
// descriptor either: the walk's O_PATH opens ask nothing of the file system of a mount point, so
// a dead one (a killed FUSE server's) is no error of the check.
Result<UniqueFd> walkFrom(int start, const std::string& base, const std::string& rel, std::optional<mode_t> create,
                          bool* missing = nullptr) {
    UniqueFd cur;
    std::string shown = base;
    for (std::string_view comp : strings::split(rel, '/')) {
        if (comp.empty() || comp == ".") continue;
        const std::string name(comp);
        shown = shown.empty() ? "/" + name : path::join(shown, name);
        const int at = cur ? cur.get() : start;
        // An entry that the open refused and a look right after finds: a link at the open where
        // it said ELOOP; where it said ENOTDIR, a link, another kind of file, or (a directory
        // again) one exchanged with it in between, opened again, 64 times at most, so that what
        // an open met decides and not the moment after.
        int again = 64;
        for (;;) {
            int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                cur.reset(fd);
                break;
            }
            int e = errno;
            if (e == ENOENT && create) {
                if (::mkdirat(at, name.c_str(), *create) == 0 || errno == EEXIST) continue;
                return sysErr("mkdir", shown);
            }
            if (e == ENOENT && missing) {
                *missing = true;
                return UniqueFd();
            }
            struct stat st {};
            if ((e == ENOTDIR || e == ELOOP) && ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (e == ELOOP || S_ISLNK(st.st_mode)) return Unexpected(refusedLinkError(shown));
                if (S_ISDIR(st.st_mode) && again-- > 0) continue;
            }
            if (e == ENOTDIR && missing) {
                *missing = true;
                return UniqueFd();
            }
            return sysErr("open", shown, e);
        }
    }
    if (missing) return UniqueFd();
    int fd = ::openat(cur ? cur.get() : start, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return sysErr("open", shown.empty() ? std::string("/") : shown);
    return UniqueFd(fd);
}

// The same from "/" for an absolute path.
Result<UniqueFd> walkFixed(const std::string& p, std::optional<mode_t> create, bool* missing = nullptr) {
    if (!p.starts_with('/')) return errorf("%s is not an absolute path", p);
    UniqueFd root = TRY(openFd("/", O_PATH | O_DIRECTORY));
    return walkFrom(root.get(), "", path::clean(p), create, missing);
}

// The same from the open directory `dirFd` (`dir`) for a path below it.
Result<UniqueFd> walkBelow(int dirFd, const std::string& dir, const std::string& rel, std::optional<mode_t> create) {
    const std::string r = path::clean(rel);
    if (path::isAbs(r) || r == ".." || r.starts_with("../")) return errorf("%s is not a path below %s", rel, dir);
    return walkFrom(dirFd, path::clean(dir), r, create);
}

mode_t typeOf(int dirFd, const std::string& name, unsigned char dtype, bool& vanished) {
    switch (dtype) {
        case DT_DIR: return S_IFDIR;
        case DT_REG: return S_IFREG;
        case DT_LNK: return S_IFLNK;
        case DT_CHR: return S_IFCHR;
        case DT_BLK: return S_IFBLK;
        case DT_FIFO: return S_IFIFO;
        case DT_SOCK: return S_IFSOCK;
        default: break;
    }
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        vanished = true;
        return 0;
    }
    return st.st_mode & S_IFMT;
}

}  // namespace

Error refusedLinkError(const std::string& p) {
    return Error::withPayload(sprintf("open %s: is a symbolic link, refused", p), Errno{ELOOP});
}

Result<UniqueFd> openFixedDir(const std::string& p) { return walkFixed(p, std::nullopt); }

Result<UniqueFd> ensureFixedDir(const std::string& p, mode_t perm) { return walkFixed(p, perm); }

Result<void> checkFixedDir(const std::string& p) {
    bool missing = false;
    TRY(walkFixed(p, std::nullopt, &missing));
    return {};
}

Result<UniqueFd> ensureDirAt(int dirFd, const std::string& dir, const std::string& rel, mode_t perm) {
    return walkBelow(dirFd, dir, rel, perm);
}

Result<UniqueFd> openDirAt(int dirFd, const std::string& dir, const std::string& rel) {
    return walkBelow(dirFd, dir, rel, std::nullopt);
}

Result<std::string> readFileAt(int dirFd, const std::string& dir, const std::string& rel, size_t cap) {
    const std::string p = path::join(dir, rel);
    const std::string r = path::clean(rel), name = path::base(r);
    if (path::isAbs(r) || r == "." || r == ".." || r.starts_with("../")) return errorf("%s is not a file below %s", rel, dir);
    auto parent = walkBelow(dirFd, dir, path::dir(r), std::nullopt);
    if (!parent) {
        for (int code : {ENOENT, ENOTDIR})
            if (isErrno(parent.error(), code)) return sysErr("open", p, code);
        return Unexpected(parent.error());
    }
    int fd = ::openat(parent->get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int e = errno;
        struct stat st {};
        // ELOOP of O_NOFOLLOW at a name that a look right after finds: a link at the open.
        if (e == ELOOP && ::fstatat(parent->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return Unexpected(refusedLinkError(p));
        return sysErr("open", p, e);
    }
    UniqueFd file(fd);
    return readRegularFd(file.get(), p, cap);
}

Result<std::string> readFileInRoot(const std::string& root, const std::string& rel, size_t cap) {
    // Rooted before it is cleaned, so a ".." at the top stays at the top, as the open sees it.
    const std::string r = path::clean("/" + rel), p = path::join(root, r);
    int rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) return sysErr("open", p);
    UniqueFd tree(rootFd);
    open_how how{};
    how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, tree.get(), r.c_str(), &how, sizeof how);
        if (fd >= 0) {
            UniqueFd file(static_cast<int>(fd));
            return readRegularFd(file.get(), p, cap);
        }
        if (errno == EINTR || errno == EAGAIN) continue;  // EAGAIN: a rename raced the lookup
        return sysErr("open", p);
    }
}

Result<FixedEntry> openFixedParent(const std::string& p) {
    const std::string clean = path::clean(p);
    if (clean == "/") return errorf("%s names no entry of a directory", p);
    FixedEntry out;
    out.dir = TRY(openFixedDir(path::dir(clean)));
    out.name = path::base(clean);
    out.path = clean;
    return out;
}

namespace {

// The removal `remove` of the entry `p` through the descriptor of the directory that holds it,
// opened as openFixedParent opens it; a missing directory on the way is success.
Result<void> removeFixedWith(const std::string& p, const std::function<Result<void>(const FixedEntry&)>& remove) {
    auto parent = openFixedParent(p);
    if (!parent) {
        if (isErrno(parent.error(), ENOENT)) return {};
        return Unexpected(parent.error());
    }
    return remove(*parent);
}

}  // namespace

Result<void> removeAllFixed(const std::string& p) {
    return removeFixedWith(p, [](const FixedEntry& e) { return removeAllAt(e.dir.get(), e.name, e.path); });
}

Result<void> renameFixed(const std::string& from, const std::string& to) {
    FixedEntry a = TRY(openFixedParent(from));
    FixedEntry b = TRY(openFixedParent(to));
    if (::renameat(a.dir.get(), a.name.c_str(), b.dir.get(), b.name.c_str()) != 0) return sysErr("rename", from);
    return {};
}

Result<void> removeEmptyDirFixed(const std::string& p) {
    return removeFixedWith(p, [&p](const FixedEntry& e) -> Result<void> {
        if (::unlinkat(e.dir.get(), e.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return sysErr("remove", p);
        return {};
    });
}

Result<void> removeFixedFile(const std::string& p) {
    return removeFixedWith(p, [](const FixedEntry& e) { return removeAt(e.dir.get(), e.name, e.path); });
}

Result<void> replaceFixedFile(const std::string& p, std::string_view text, mode_t mode, UseUmask umask) {
    FixedEntry parent = TRY(openFixedParent(p));
    return replaceFileAt(parent.dir.get(), path::dir(parent.path), parent.name, text, mode, umask);
}

Result<void> removeAt(int dirFd, const std::string& name, const std::string& shown) {
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    int e = errno;
    if (e == EISDIR || e == EPERM) {
        // As os.Remove: an empty directory goes too.
        if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
        if (errno != ENOTDIR) e = errno;
    }
    return sysErr("remove", shown, e);
}

Result<void> writeFileAt(int dirFd, const std::string& name, const std::string& shown, std::string_view data,
                         mode_t perm) {
    UniqueFd fd = TRY(openAtShown(dirFd, name, shown, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, perm));
    TRY(writeAll(fd.get(), data, shown));
    TRY(fd.close(shown));
    return {};
}

Result<std::vector<DirEntry>> readDirFd(int dirFd, std::string_view shown) {
    DirStream d = TRY(DirStream::openAt(dirFd, std::string(shown)));
    std::vector<DirEntry> out;
    while (const dirent* e = TRY(d.next())) {
        std::string name(e->d_name);
        bool vanished = false;
        mode_t type = typeOf(d.fd(), name, e->d_type, vanished);
        if (vanished) continue;
        out.push_back(DirEntry{std::move(name), type});
    }
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
}

Result<void> removeAllAt(int dirFd, const std::string& name, const std::string& shown) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return errorf("%s is not an entry name", shown);
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    int unlinkErr = errno;
    if (unlinkErr != EISDIR && unlinkErr != EPERM) return sysErr("unlinkat", shown, unlinkErr);
    auto sub = openAtFd(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!sub) {
        if (isErrno(sub.error(), ENOENT)) return {};
        if (isErrno(sub.error(), ENOTDIR) || isErrno(sub.error(), ELOOP)) return sysErr("unlinkat", shown, unlinkErr);
        return Unexpected(sub.error());
    }
    {
        DirStream d = TRY(DirStream::openAt(sub->get(), shown));
        std::vector<std::string> names;
        while (const dirent* e = TRY(d.next())) names.emplace_back(e->d_name);
        for (const auto& n : names) TRY(removeAllAt(sub->get(), n, path::join(shown, n)));
    }
    if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return sysErr("unlinkat", shown);
    return {};
}

Result<void> removeFolderContentAt(int dirFd, const std::string& shown) {
    // In lexical order, as removeFolderContent's walk goes; what vanishes meanwhile is skipped.
    for (const DirEntry& e : TRY(readDirFd(dirFd, shown))) {
        const std::string p = path::join(shown, e.name);
        if (e.isDir()) {
            auto sub = openAtShown(dirFd, e.name, p, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (sub) {
                TRY(removeFolderContentAt(sub->get(), p));
                continue;
            }
            if (isErrno(sub.error(), ENOENT)) continue;
            // Replaced meanwhile by something else than a directory: removed as that.
            if (!isErrno(sub.error(), ENOTDIR) && !isErrno(sub.error(), ELOOP)) return Unexpected(sub.error());
        }
        if (::unlinkat(dirFd, e.name.c_str(), 0) != 0 && errno != ENOENT) return sysErr("remove", p);
    }
    return {};
}

}  // namespace vt::file
