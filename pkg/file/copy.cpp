/*
 * Copies files, links, directories and their metadata, and builds trees of hard links. copyFile
 * and copyFileAt follow a source link to its end and then use the same single-file copies that
 * linkOrCopyDir and other callers use directly to keep links as links. The At variants and
 * hardLinkTree work relative to open directory descriptors, so a directory swapped for a link
 * midway does not redirect entries made through them; copyFolder leaves the work to rsync. Where
 * metadata is set, owner comes before mode and both before extended attributes, because a change
 * of owner can clear setuid, setgid and file capabilities. Modification times, where they are
 * copied, come last.
 */
#include "pkg/file/copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/path.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"

namespace vt::file {

namespace {

constexpr int kMaxSymlinkDepth = 10;
constexpr const char* kRsync = "/usr/bin/rsync";

// readlink neither terminates the text nor reports truncation, so a result that fills the whole
// buffer may be cut short. The buffer is then doubled and the read repeated: 4096 bytes returned
// into a 4096-byte buffer leads to another try with 8192.
Result<std::string> readLink(const std::string& p) {
    std::string buf(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
        if (n < 0) return sysErr("readlink", p);
        if (static_cast<size_t>(n) < buf.size()) {
            buf.resize(static_cast<size_t>(n));
            return buf;
        }
        buf.resize(buf.size() * 2);
    }
}

// Copies from the current offsets of both descriptors. Because copy_file_range gets null offsets,
// it advances the descriptors themselves, so a switch to read and write continues where it
// stopped: if 1 GiB is already copied, the first read starts at 1 GiB.
Result<void> copyContent(int in, int out, const std::string& src, const std::string& dst) {
    bool tryRange = true;
    char buf[128 * 1024];
    for (;;) {
        if (tryRange) {
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
            if (n > 0) continue;
            if (n == 0) return {};
            if (errno == EINTR) continue;
            // These errors mean that the kernel or this pair of files does not support the call,
            // so plain reads and writes may still work. Others, such as ENOSPC or EIO, would hit
            // the fallback too and are returned at once.
            if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
                return sysErr("copy_file_range", dst);
            // The switch is final for this file, so the failing call is not repeated for each
            // block.
            tryRange = false;
        }
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysErr("read", src);
        }
        if (n == 0) return {};
        TRY(writeAll(out, std::string_view(buf, static_cast<size_t>(n)), dst));
    }
}

// A destination that is not a regular file (a link above all, which opening would follow out
// of the tree) is removed first; a directory is left for the open to refuse. So is a regular
// file with other names: rewriting it in place would also rewrite them (the source itself, a
// file of another layer, an object of a repository that a checkout was hard-linked from).
Result<void> clearDestination(const std::string& dst) {
    struct stat st {};
    if (::lstat(dst.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return sysErr("lstat", dst);
    }
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink <= 1)) return {};
    // ENOENT here means the entry disappeared after the lstat, which is the state wanted anyway.
    if (::unlink(dst.c_str()) != 0 && errno != ENOENT) return sysErr("remove", dst);
    return {};
}

// `st` is the caller's lstat of `src` and supplies owner and mode. Extended attributes are not
// copied here; the caller adds them afterwards, since writing content and changing the owner can
// both drop file capabilities.
Result<void> copyRegular(const std::string& src, const std::string& dst, const struct stat& st) {
    // The file examined, not a link put in its place since.
    UniqueFd in = TRY(openFd(src, O_RDONLY | O_NOFOLLOW));
    TRY(clearDestination(dst));
    UniqueFd out = TRY(openFd(dst, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, st.st_mode & 07777));
    TRY(copyContent(in.get(), out.get(), src, dst));
    // Owner first: a change of owner clears setuid and setgid, so the mode comes after it.
    if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) return sysErr("chown", dst);
    // The mode given to open is not enough: it passes through the umask and counts only when the
    // file is created. A 0666 source under umask 022 would end up 0644 without this call.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return sysErr("chmod", dst);
    // Closed explicitly because some file systems report a failed write only at close, and a
    // destructor could not return that error.
    TRY(out.close(dst));
    return {};
}

// The same for the entry `name` of the open directory `dir` (`dst` names it in errors).
Result<void> clearDestinationAt(int dir, const std::string& name, const std::string& dst) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return sysErr("lstat", dst);
    }
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink <= 1)) return {};
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return sysErr("remove", dst);
    return {};
}

// With `dstDir` (not -1) the copy is the entry `name` of that open directory.
Result<void> copyFileInternal(const std::string& src, const std::string& dst, int depth, int dstDir = -1,
                              const std::string& name = "") {
    // The source is examined at depths 0 to 10, so a chain of ten links ending in a file is copied
    // and an eleventh link fails. This also ends loops such as a link to itself.
    if (depth > kMaxSymlinkDepth) return errorf("too many symlink depths for %s", src);
    struct stat st = TRY(lstatPath(src));
    if (!S_ISLNK(st.st_mode)) return dstDir < 0 ? lCopyFile(src, dst) : lCopyFileAt(src, dstDir, name, dst);
    std::string target = TRY(readLink(src));
    // A relative target counts from the directory that holds the link, not from the working
    // directory: /a/l pointing to ../b/f is looked up from /a.
    if (!path::isAbs(target)) target = path::join(path::dir(src), target);
    return copyFileInternal(target, dst, depth + 1, dstDir, name);
}

// Creates or reuses one directory of a tree copy and gives it the source's owner, mode and
// attributes, without its times. The mode 0755 is provisional, since the sync replaces it; the
// entries follow later, when the walk reaches them.
Result<void> copyDirectoryEntry(const std::string& srcDir, const std::string& dstDir, const struct stat& st) {
    if (::mkdir(dstDir.c_str(), 0755) != 0) {
        // Saved at once, because the lstat below may overwrite errno before the error text is
        // built.
        int e = errno;
        struct stat dst {};
        // Only a real directory counts as already there: metadata and entries must not go
        // through a link or onto a file standing at that name.
        if (e != EEXIST || ::lstat(dstDir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode))
            return errorf("failed to create directory %s: %w", dstDir, sysError("mkdir", dstDir, e));
    }
    TRY_WRAP(syncFileMetadata(st, srcDir, dstDir, IgnoreMissingSource::No, RemoveExtra::No, KeepOpaque::Yes),
             "failed to sync directory metadata from %s to %s: %w", srcDir, dstDir);
    return {};
}

// --- hard-link trees ---

// Every extended attribute of one open file onto another, none left out.
Result<void> copyAllXattrsFd(int from, int to, const std::string& src, const std::string& dst) {
    std::string names;
    for (;;) {
        ssize_t n = ::flistxattr(from, nullptr, 0);
        // A source file system without extended attributes has nothing to copy, so ENOTSUP counts
        // as success.
        if (n < 0) return errno == ENOTSUP ? Result<void>{} : sysErr("listxattr", src);
        if (n == 0) return {};
        names.resize(static_cast<size_t>(n));
        n = ::flistxattr(from, names.data(), names.size());
        if (n >= 0) {
            names.resize(static_cast<size_t>(n));
            break;
        }
        if (errno != ERANGE) return sysErr("listxattr", src);
    }
    std::string value;
    // The list is a run of names, each ended by a zero byte. For user.a and user.b it holds 14
    // bytes: the first name starts at 0, the second at 7, and the loop ends at 14.
    for (size_t at = 0; at < names.size();) {
        std::string name(names.c_str() + at);
        at += name.size() + 1;
        if (name.empty()) continue;
        // An attribute deleted since the listing answers the size query with ENODATA. It is
        // skipped, as if it had never been listed.
        bool gone = false;
        for (;;) {
            ssize_t n = ::fgetxattr(from, name.c_str(), nullptr, 0);
            if (n < 0 && errno == ENODATA) {
                gone = true;
                break;
            }
            if (n < 0) return sysErr("getxattr " + name, src);
            value.resize(static_cast<size_t>(n));
            n = ::fgetxattr(from, name.c_str(), value.data(), value.size());
            if (n >= 0) {
                value.resize(static_cast<size_t>(n));
                break;
            }
            if (errno != ERANGE) return sysErr("getxattr " + name, src);
        }
        if (gone) continue;
        if (::fsetxattr(to, name.c_str(), value.data(), value.size(), 0) != 0) return sysErr("setxattr " + name, dst);
    }
    return {};
}

// The directory's own metadata, once its entries are in: times last, since each entry made
// changes them.
Result<void> copyDirMetadataFd(int from, int to, const std::string& src, const std::string& dst) {
    struct stat st {};
    if (::fstat(from, &st) != 0) return sysErr("stat", src);
    // Owner first: a change of owner clears setgid, so the mode comes after it.
    if (::fchown(to, st.st_uid, st.st_gid) != 0) return sysErr("chown", dst);
    if (::fchmod(to, st.st_mode & 07777) != 0) return sysErr("chmod", dst);
    TRY(copyAllXattrsFd(from, to, src, dst));
    // UTIME_OMIT leaves the destination's access time alone, so only the modification time is
    // carried over.
    const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, st.st_mtim};
    if (::futimens(to, times) != 0) return sysErr("utimes", dst);
    return {};
}

// The directory `name` in `parent`, made if missing; a file or a link standing at that name
// gives way to it, and the open never follows a link.
Result<UniqueFd> makeDirAt(int parent, const std::string& name, const std::string& shown) {
    for (int attempt = 0;; ++attempt) {
        // Mode 0700 keeps others out of a new directory while it is being filled;
        // copyDirMetadataFd sets the real mode at the end.
        if (::mkdirat(parent, name.c_str(), 0700) == 0 || errno == EEXIST) {
            auto fd = openAtFd(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
            if (fd) return fd;
            if (attempt > 0 || !(isErrno(fd.error(), ENOTDIR) || isErrno(fd.error(), ELOOP)))
                return errorf("failed to open %s: %w", shown, fd.error());
            if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return sysErr("remove", shown);
            continue;
        }
        return sysErr("mkdir", shown);
    }
}

// A copy in place of a link that cannot be made (another file system, or too many names): the
// same content, owner, mode, every attribute and modification time.
Result<void> copyInsteadOfLink(int srcDir, int dstDir, const std::string& name, const std::string& src,
                               const std::string& dst) {
    struct stat st {};
    if (::fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysErr("lstat", src);
    const struct timespec times[2] = {{.tv_sec = 0, .tv_nsec = UTIME_OMIT}, st.st_mtim};
    if (S_ISREG(st.st_mode)) {
        UniqueFd in = TRY_WRAP(openAtFd(srcDir, name, O_RDONLY | O_NOFOLLOW), "failed to open %s: %w", src);
        // O_EXCL turns an existing entry into an error instead of rewriting a file that may have
        // other names. The file stays at 0600 until its owner and final mode are set.
        UniqueFd out =
            TRY_WRAP(openAtFd(dstDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600), "failed to create %s: %w", dst);
        TRY(copyContent(in.get(), out.get(), src, dst));
        if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) return sysErr("chown", dst);
        if (::fchmod(out.get(), st.st_mode & 07777) != 0) return sysErr("chmod", dst);
        TRY(copyAllXattrsFd(in.get(), out.get(), src, dst));
        // Set after the content, because each write moves the modification time.
        if (::futimens(out.get(), times) != 0) return sysErr("utimes", dst);
        TRY(out.close(dst));
        return {};
    }
    if (S_ISLNK(st.st_mode)) {
        std::string target = TRY(readLink(src));
        if (::symlinkat(target.c_str(), dstDir, name.c_str()) != 0) return sysErr("symlink", dst);
    } else if (::mknodat(dstDir, name.c_str(), st.st_mode, st.st_rdev) != 0) {
        return sysErr("mknod", dst);
    }
    if (::fchownat(dstDir, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0) return sysErr("chown", dst);
    // mknodat applied the umask, so the exact mode is set here. Links are left out because this
    // call would follow them and change the target.
    if (!S_ISLNK(st.st_mode) && ::fchmodat(dstDir, name.c_str(), st.st_mode & 07777, 0) != 0) return sysErr("chmod", dst);
    // The empty list excludes nothing, so overlay attributes are carried too, unlike in the
    // single-file copies.
    TRY(syncXattr(src, dst, {}));
    if (::utimensat(dstDir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return sysErr("utimes", dst);
    return {};
}

// Links one entry and copes with a name already taken. If both names are the same inode, the link
// exists from before and the call succeeds, so a repeated run over the same tree passes. Any other
// non-directory is unlinked and the link tried once more; a second EEXIST is returned as an error.
Result<void> linkEntryAt(int srcDir, int dstDir, const std::string& name, const std::string& src, const std::string& dst) {
    for (int attempt = 0;; ++attempt) {
        // With flags 0 a symbolic link is itself linked, not the file it points to.
        if (::linkat(srcDir, name.c_str(), dstDir, name.c_str(), 0) == 0) return {};
        int e = errno;
        if (e == EMLINK || e == EXDEV) return copyInsteadOfLink(srcDir, dstDir, name, src, dst);
        if (e != EEXIST || attempt > 0) return Unexpected(Error::withPayload(sprintf("link %s %s: %s", src, dst, errnoText(e)), Errno{e}));
        struct stat a {}, b {};
        if (::fstatat(srcDir, name.c_str(), &a, AT_SYMLINK_NOFOLLOW) != 0) return sysErr("lstat", src);
        if (::fstatat(dstDir, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) != 0) return sysErr("lstat", dst);
        if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return {};
        // A directory there is not removed: that would delete what the tree does not name.
        if (S_ISDIR(b.st_mode)) return Unexpected(Error::withPayload(sprintf("link %s %s: %s", src, dst, errnoText(e)), Errno{e}));
        if (::unlinkat(dstDir, name.c_str(), 0) != 0 && errno != ENOENT) return sysErr("remove", dst);
    }
}

// Fills `dstFd` from `srcFd`, descending into a subdirectory as soon as it is met. An error stops
// the whole run and leaves the entries made so far in place. `src` and `dst` mostly name things in
// errors, but copyInsteadOfLink also uses them for links and special files.
Result<void> hardLinkTreeAt(int srcFd, int dstFd, const std::string& src, const std::string& dst) {
    auto entries = TRY(readDirFd(srcFd, src));
    for (const DirEntry& e : entries) {
        std::string from = path::join(src, e.name), to = path::join(dst, e.name);
        if (!e.isDir()) {
            TRY(linkEntryAt(srcFd, dstFd, e.name, from, to));
            continue;
        }
        // Both descriptors stay open during the recursion, so each level of depth holds two more
        // of the process's limit.
        UniqueFd sub = TRY_WRAP(openAtFd(srcFd, e.name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW), "failed to open %s: %w", from);
        UniqueFd made = TRY(makeDirAt(dstFd, e.name, to));
        TRY(hardLinkTreeAt(sub.get(), made.get(), from, to));
    }
    // Comes last because adding entries changes the directory's modification time, and because the
    // final mode might not permit writing into it.
    return copyDirMetadataFd(srcFd, dstFd, src, dst);
}

}  // namespace

// Copies a link as a link and a regular file with its content. An existing destination is replaced
// or rewritten only for a regular file; for a link, symlink fails with EEXIST.
Result<void> lCopyFile(const std::string& src, const std::string& dst) {
    struct stat st = TRY(lstatPath(src));
    if (S_ISLNK(st.st_mode)) {
        std::string target = TRY(readLink(src));
        if (::symlink(target.c_str(), dst.c_str()) != 0)
            return Unexpected(Error::withPayload(sprintf("symlink %s %s: %s", target, dst, errnoText(errno)),
                                                 Errno{errno}));
        if (::lchown(dst.c_str(), st.st_uid, st.st_gid) != 0) return sysErr("lchown", dst);
    } else if (S_ISREG(st.st_mode)) {
        TRY(copyRegular(src, dst, st));
    } else {
        // Sockets, FIFOs, devices and directories count as success although nothing is created, so
        // a caller cannot conclude from the result that `dst` exists.
        return {};
    }
    return syncXattr(src, dst, {std::string(xattrutil::kOverlayPrefix)});
}

// Does what lCopyFile does, but creates the entry `name` below the open directory `dstDir`. `dst`
// is the readable path for errors, and it must lead to the same entry because a link's attributes
// are set through it.
Result<void> lCopyFileAt(const std::string& src, int dstDir, const std::string& name, const std::string& dst) {
    struct stat st = TRY(lstatPath(src));
    const std::vector<std::string> excluded{std::string(xattrutil::kOverlayPrefix)};
    if (S_ISLNK(st.st_mode)) {
        std::string target = TRY(readLink(src));
        if (::symlinkat(target.c_str(), dstDir, name.c_str()) != 0)
            return Unexpected(Error::withPayload(sprintf("symlink %s %s: %s", target, dst, errnoText(errno)),
                                                 Errno{errno}));
        if (::fchownat(dstDir, name.c_str(), st.st_uid, st.st_gid, AT_SYMLINK_NOFOLLOW) != 0)
            return sysErr("lchown", dst);
        // A link has no descriptor to set attributes on: they go by its path, which lies below
        // the directory just made.
        return syncXattr(src, dst, excluded);
    }
    if (!S_ISREG(st.st_mode)) return {};
    UniqueFd in = TRY(openFd(src, O_RDONLY));
    TRY(clearDestinationAt(dstDir, name, dst));
    UniqueFd out = TRY(openAtShown(dstDir, name, dst, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, st.st_mode & 07777));
    TRY(copyContent(in.get(), out.get(), src, dst));
    if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) return sysErr("chown", dst);
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return sysErr("chmod", dst);
    // Set through the descriptor, so the attributes reach the file just written even if its name
    // has been replaced meanwhile. This must happen before the close.
    TRY(syncXattrFd(src, out.get(), dst, excluded));
    TRY(out.close(dst));
    return {};
}

// Follows links at `src`, so the destination gets the content of the final target and not a link.
Result<void> copyFile(const std::string& src, const std::string& dst) { return copyFileInternal(src, dst, 0); }

Result<void> copyFileAt(const std::string& src, int dstDir, const std::string& name, const std::string& dst) {
    return copyFileInternal(src, dst, 0, dstDir, name);
}

Result<void> copyFolder(const std::string& src, const std::string& dst) {
    // -a recurses and keeps links, modes, owners and times; A adds ACLs and X extended attributes.
    // Hard links are not covered by these options, so two names of one source file arrive as
    // separate files.
    auto c = executil::combinedOutput(executil::Cmd{.path = kRsync, .args = {"-aAX", path::operand(src), path::operand(dst)}});
    if (!c.status) return errorf("failed to copy folder: %w, output: %s", c.status.error(), c.output);
    return {};
}

// Recreates the directories of `srcDir` under `dstDir` and links or copies everything else into
// them. It depends on walk reporting a directory before its entries, since each entry is created
// by path inside a directory that must already exist.
Result<void> linkOrCopyDir(const std::string& srcDir, const std::string& dstDir, LinkMode mode) {
    TRY_WRAP(lstatPath(srcDir), "failed to stat src directory %s: %w", srcDir);
    return walk(srcDir, [&](const std::string& p, const struct stat* st, const Error* err) -> Result<WalkAction> {
        if (err) {
            // An entry that vanished while the walk was under way is passed over; other walk
            // errors end the run.
            if (isErrno(*err, ENOENT)) return WalkAction::Continue;
            return errorf("walk error for %s: %w", p, *err);
        }
        std::string rel = path::rel(srcDir, p);
        if (rel.empty()) return errorf("failed to get relative path: %w", newError("Rel: can't make %s relative to %s", p, srcDir));
        std::string dst = path::join(dstDir, rel);
        // Directories are created anew in both modes, because they cannot be hard-linked.
        if (S_ISDIR(st->st_mode)) {
            TRY_WRAP(copyDirectoryEntry(p, dst, *st), "failed to process directory %s: %w", p);
        } else if (mode == LinkMode::HardLink) {
            // Stricter than linkEntryAt: a name already present or a different file system is an
            // error here, with no replacement and no fallback to copying.
            if (::linkat(AT_FDCWD, p.c_str(), AT_FDCWD, dst.c_str(), 0) != 0) {
                Error e = Error::withPayload(sprintf("link %s %s: %s", p, dst, errnoText(errno)), Errno{errno});
                return errorf("failed to link file from %s to %s: %w", p, dst, e);
            }
        } else {
            TRY_WRAP(lCopyFile(p, dst), "failed to copy file %s: %w", p);
        }
        return WalkAction::Continue;
    });
}

// `dstDir` may already exist, and entries in it that the source lacks are kept. O_NOFOLLOW refuses
// a link as the last component of either path. The top directory also receives the source's
// metadata, which replaces the initial 0700.
Result<void> hardLinkTree(const std::string& srcDir, const std::string& dstDir) {
    UniqueFd src = TRY_WRAP(openFd(srcDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW), "failed to open source directory %s: %w", srcDir);
    if (::mkdir(dstDir.c_str(), 0700) != 0 && errno != EEXIST)
        return errorf("failed to create directory %s: %w", dstDir, sysError("mkdir", dstDir, errno));
    UniqueFd dst = TRY_WRAP(openFd(dstDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW), "failed to open destination directory %s: %w", dstDir);
    TRY_WRAP(hardLinkTreeAt(src.get(), dst.get(), path::clean(srcDir), path::clean(dstDir)),
             "failed to hard-link %s to %s: %w", srcDir, dstDir);
    return {};
}

// lchown changes a link itself, so this works for every file type.
Result<void> syncOwner(const struct stat& srcInfo, const std::string& dst) {
    if (::lchown(dst.c_str(), srcInfo.st_uid, srcInfo.st_gid) != 0) return sysErr("lchown", dst);
    return {};
}

// chmod follows links and would alter the target, so callers must not pass a link;
// syncFileMetadata checks for that.
Result<void> syncMode(const struct stat& srcInfo, const std::string& dst) {
    if (::chmod(dst.c_str(), srcInfo.st_mode & 07777) != 0) return sysErr("chmod", dst);
    return {};
}

// Brings an existing `dst` in line with `srcInfo` for owner and mode, while the attributes are
// read afresh from `src`. Times are not touched. A failure leaves the earlier steps applied.
Result<void> syncFileMetadata(const struct stat& srcInfo, const std::string& src, const std::string& dst,
                              IgnoreMissingSource ignoreMissing, RemoveExtra removeExtra, KeepOpaque keepOpaque) {
    TRY_WRAP(syncOwner(srcInfo, dst), "failed to sync owner for %s: %w", dst);
    if (!S_ISLNK(srcInfo.st_mode)) TRY_WRAP(syncMode(srcInfo, dst), "failed to sync mode for %s: %w", dst);
    TRY_WRAP(xattrutil::syncXAttrs(src, dst, ignoreMissing, removeExtra, keepOpaque), "failed to sync xattrs for %s: %w",
             dst);
    return {};
}

namespace {

// The attributes of a single-file copy onto the path `dst`, or onto the open file `dstFd`.
Result<void> syncXattrTo(const std::string& src, const std::string& dst, int dstFd,
                         const std::vector<std::string>& excludedPrefixes) {
    auto names = xattrutil::listXAttrs(src);
    if (!names) {
        if (isErrno(names.error(), ENODATA)) return {};
        return errorf("failed to list xattrs for %s: %w", src, names.error());
    }
    for (const auto& name : *names) {
        bool excluded = false;
        // A plain prefix match on the full name: with trusted.overlay. in the list,
        // trusted.overlay.opaque is skipped and trusted.t is copied.
        for (const auto& prefix : excludedPrefixes) excluded = excluded || name.starts_with(prefix);
        if (excluded) continue;
        // Reading is stricter than setting: a listed attribute that cannot be read stops the copy
        // whatever its namespace.
        auto value = TRY_WRAP(xattrutil::getXAttr(src, name), "failed to get xattr %s for %s: %w", name, src);
        auto set = dstFd >= 0 ? xattrutil::setXAttrFd(dstFd, name, value) : xattrutil::setXAttr(dst, name, value);
        // Only a lost security label matters; a file system that refuses other namespaces
        // (user.* on a link, say) must not stop the copy.
        if (!set && name.starts_with("security."))
            return errorf("failed to set xattr %s for %s: %w", name, dst, set.error());
    }
    return {};
}

}  // namespace

Result<void> syncXattr(const std::string& src, const std::string& dst, const std::vector<std::string>& excludedPrefixes) {
    return syncXattrTo(src, dst, -1, excludedPrefixes);
}

Result<void> syncXattrFd(const std::string& src, int dstFd, const std::string& dst,
                         const std::vector<std::string>& excludedPrefixes) {
    return syncXattrTo(src, dst, dstFd, excludedPrefixes);
}

}  // namespace vt::file
