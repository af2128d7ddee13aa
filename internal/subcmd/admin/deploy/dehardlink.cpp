/*
 * Walks a directory tree by descriptor and swaps each regular file and symbolic link for a fresh
 * inode. replaceWithCopies opens the top; replaceEntries lists one directory, goes down into its
 * subdirectories and handles the other entries one at a time: makeCopy builds a finished copy
 * under a temporary name in the same directory, then a rename puts it in place. Using the same
 * directory keeps the rename atomic. Links found in the tree are copied as links, not followed. A
 * failure stops the walk: entries already swapped stay swapped, and the current temporary entry is
 * removed.
 */
#include "internal/subcmd/admin/deploy/dehardlink.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "pkg/base/fd.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"

namespace vt::admin {

namespace {

// The temporary name of a copy beside the entry it replaces; a few tries for a name the tree
// does not hold.
constexpr std::string_view kTempPrefix = ".vt-copy-";
constexpr int kTempTries = 100;

// Gives the names as a list taken before the first change, so the temporary names made later
// cannot turn up in the walk. The descriptor is duplicated because closedir closes the one it was
// given; the duplicate shares its read position with dirFd, hence the rewind.
Result<std::vector<std::string>> entryNames(int dirFd, const std::string& dirPath) {
    int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return sysErr("dup", dirPath);
    DIR* d = ::fdopendir(dup);
    if (!d) {
        int e = errno;
        ::close(dup);
        return Unexpected(sysError("opendir", dirPath, e));
    }
    ScopeGuard closeDir([d] { ::closedir(d); });
    ::rewinddir(d);
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error; a zeroed errno before each call tells
    // the two apart.
    errno = 0;
    while (struct dirent* e = ::readdir(d)) {
        std::string_view n(e->d_name);
        if (n != "." && n != "..") names.emplace_back(n);
        errno = 0;
    }
    if (errno != 0) return sysErr("readdir", dirPath);
    return names;
}

// The extended attributes of `src` (a descriptor, or a path for a link) set on `dst` alike.
Result<void> copyXAttrs(int srcFd, const std::string& srcPath, int dstFd, const std::string& dstPath) {
    auto list = [&](char* buf, size_t n) {
        return srcFd >= 0 ? ::flistxattr(srcFd, buf, n) : ::llistxattr(srcPath.c_str(), buf, n);
    };
    ssize_t n = list(nullptr, 0);
    if (n < 0) {
        // A file system without extended attributes has nothing to copy.
        if (errno == ENOTSUP) return {};
        return sysErr("listxattr", srcPath);
    }
    std::string names(static_cast<size_t>(n), '\0');
    n = list(names.data(), names.size());
    if (n < 0) return sysErr("listxattr", srcPath);
    names.resize(static_cast<size_t>(n));
    // The list holds names with a NUL after each: with user.a and user.b in it, the first is read
    // at position 0 and the second at 6 + 1 = 7.
    for (size_t pos = 0; pos < names.size();) {
        const char* name = names.c_str() + pos;
        pos += std::char_traits<char>::length(name) + 1;
        auto get = [&](void* buf, size_t size) {
            return srcFd >= 0 ? ::fgetxattr(srcFd, name, buf, size) : ::lgetxattr(srcPath.c_str(), name, buf, size);
        };
        ssize_t len = get(nullptr, 0);
        if (len < 0) return sysErr("getxattr", srcPath);
        std::string value(static_cast<size_t>(len), '\0');
        len = get(value.data(), value.size());
        if (len < 0) return sysErr("getxattr", srcPath);
        int rc = dstFd >= 0 ? ::fsetxattr(dstFd, name, value.data(), static_cast<size_t>(len), 0)
                            : ::lsetxattr(dstPath.c_str(), name, value.data(), static_cast<size_t>(len), 0);
        if (rc != 0) return sysErr("setxattr", dstPath);
    }
    return {};
}

// Copies at most `size` bytes, the length seen by the caller's stat. Passing no offsets makes both
// calls move the descriptors' own positions, so a short copy, an interrupted one or the switch to
// sendfile goes on where the last call stopped.
Result<void> copyContent(int in, int out, off_t size, const std::string& src) {
    off_t left = size;
    while (left > 0) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(left), 0);
        if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
            n = ::sendfile(out, in, nullptr, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysErr("copy", src);
        }
        if (n == 0) break;  // the file shrank
        left -= n;
    }
    return {};
}

// Makes the copy of one entry beside it under a fresh name; gives the name.
Result<std::string> makeCopy(int dirFd, const std::string& dirPath, const std::string& name, const struct stat& st) {
    std::string srcPath = path::join(dirPath, name);
    UniqueFd src;
    std::string target;
    if (S_ISREG(st.st_mode)) {
        int raw = ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
        if (raw < 0) return sysErr("open", srcPath);
        src = UniqueFd(raw);
    } else {
        // One byte more than the target needs: for a target of 10 bytes the buffer holds 11, so a
        // result of 11 means the target grew since the stat and may be cut off.
        std::string buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n = ::readlinkat(dirFd, name.c_str(), buf.data(), buf.size());
        if (n < 0) return sysErr("readlink", srcPath);
        if (static_cast<size_t>(n) == buf.size()) return errorf("readlink %s: the target changed while read", srcPath);
        target.assign(buf.data(), static_cast<size_t>(n));
    }
    for (int i = 0; i < kTempTries; ++i) {
        std::string tmp = std::string(kTempPrefix) + std::to_string(i);
        std::string tmpPath = path::join(dirPath, tmp);
        UniqueFd out;
        if (S_ISREG(st.st_mode)) {
            // O_EXCL refuses a name already there, so no existing file is written; mode 0600 keeps
            // the content private until owner and mode are set.
            int raw = ::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (raw < 0) {
                if (errno == EEXIST) continue;
                return sysErr("create", tmpPath);
            }
            out = UniqueFd(raw);
        } else if (::symlinkat(target.c_str(), dirFd, tmp.c_str()) != 0) {
            if (errno == EEXIST) continue;
            return sysErr("symlink", tmpPath);
        }
        // Set only once the entry was created here, so a name that belonged to something else is
        // not unlinked.
        ScopeGuard removeTmp([dirFd, tmp] { (void)::unlinkat(dirFd, tmp.c_str(), 0); });
        if (S_ISREG(st.st_mode)) {
            TRY(copyContent(src.get(), out.get(), st.st_size, srcPath));
            // The owner before the mode: a change of owner drops the set-ID bits.
            if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) return sysErr("chown", tmpPath);
            if (::fchmod(out.get(), st.st_mode & 07777) != 0) return sysErr("chmod", tmpPath);
            // After the change of owner, which clears file capabilities kept in an extended
            // attribute. The times come last, since writing the content moves them.
            TRY(copyXAttrs(src.get(), srcPath, out.get(), tmpPath));
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            if (::futimens(out.get(), times) != 0) return sysErr("utimens", tmpPath);
            TRY(out.close(tmpPath));
        } else {
            if (::fchownat(dirFd, tmp.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
                return sysErr("chown", tmpPath);
            TRY(copyXAttrs(-1, srcPath, -1, tmpPath));
            const struct timespec times[2] = {st.st_atim, st.st_mtim};
            if (::utimensat(dirFd, tmp.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return sysErr("utimens", tmpPath);
        }
        removeTmp.dismiss();
        return tmp;
    }
    return errorf("no free temporary name beside %s", srcPath);
}

Result<void> replaceEntries(int dirFd, const std::string& dirPath) {
    std::vector<std::string> names = TRY(entryNames(dirFd, dirPath));
    for (const std::string& name : names) {
        std::string p = path::join(dirPath, name);
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysErr("stat", p);
        if (S_ISDIR(st.st_mode)) {
            int raw = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (raw < 0) return sysErr("open", p);
            UniqueFd sub(raw);
            TRY(replaceEntries(sub.get(), p));
            continue;
        }
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
        std::string tmp = TRY(makeCopy(dirFd, dirPath, name, st));
        if (::renameat(dirFd, tmp.c_str(), dirFd, name.c_str()) != 0) {
            int e = errno;
            (void)::unlinkat(dirFd, tmp.c_str(), 0);
            return Unexpected(sysError("rename", path::join(dirPath, tmp), e));
        }
    }
    return {};
}

}  // namespace

// Link counts are not looked at: two names of one inode end as two separate files, and a second
// run copies everything again. A missing `dir` is an error here.
Result<void> replaceWithCopies(const std::string& dir) {
    int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (raw < 0) return sysErr("open", dir);
    UniqueFd fd(raw);
    return replaceEntries(fd.get(), dir);
}

}  // namespace vt::admin
