// The export file's extractor: entries into their trees, with the checks that keep each beneath its tree.
#include "internal/subcmd/snapshot/exportfile/extractor.h"

#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/base/fd.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"

namespace vt::snapshot {

namespace detail {

namespace {

log::Logger& exportLogger = log::sharedLogger("vantrel/snapshot");

// Links met while resolving one destination before the walk gives up, as the kernel does.
constexpr int kMaxLinkHops = 40;

// Returns the descriptor, or -1 with errno set, as open does. The kernel refuses a path that
// leaves `dirfd` through ".." or an absolute name, and one with a symbolic link in any component,
// not just the last.
int openat2Beneath(int dirfd, const std::string& rel, int flags, mode_t mode = 0) {
    // Zeroed in full, because openat2 rejects a structure with stray bits in it.
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 fails with EINVAL on a nonzero mode without a creating flag, whereas open would
    // ignore it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
}

// A name of an entry as its bytes. A name stored as raw bytes ("hdrcharset=BINARY", or the
// plain header fields) comes back unchanged; a UTF-8 record that the C locale cannot hold (the
// form other writers use for non-ASCII names) has no form in the locale, and its UTF-8 bytes
// are the name.
using NameGetter = const char* (*)(struct archive_entry*);
std::string entryName(struct archive_entry* e, NameGetter inLocale, NameGetter utf8) {
    if (const char* s = inLocale(e)) return s;
    const char* u = utf8(e);
    // With neither form the result is empty. For a hard link name the caller reads that as "not a
    // hard link".
    return u ? u : "";
}

// The type digit that tar headers use, for the warning about skipped entries. It is logged with
// %d, so a character device shows as 51, the code of '3'. Regular files, links and directories are
// handled before that warning, which leaves devices, FIFOs and unknown types (0) to reach it.
int tarTypeByte(mode_t filetype) {
    switch (filetype) {
        case AE_IFREG: return '0';
        case AE_IFLNK: return '2';
        case AE_IFCHR: return '3';
        case AE_IFBLK: return '4';
        case AE_IFDIR: return '5';
        case AE_IFIFO: return '6';
        default: return 0;
    }
}

// Where the entries of one tree go: the tree's directory below an anchor directory that the
// extraction made itself, so every creation is made beneath the anchor without following links.
struct TreeTarget {
    std::string dir;     // the target directory
    std::string anchor;  // its parent
    std::string top;     // its name in the anchor
    // Opened on first use by anchorOf and kept until the extractor is destroyed, so a table entry
    // that no archive name touches costs no descriptor.
    UniqueFd anchorFd;
    // Symbolic links this extraction made in the tree, by relative path: the only links that
    // can stand in the way of a later entry, since the tree started empty.
    std::unordered_set<std::string> links;
    // The last parent directory opened, kept for the entries that follow it.
    std::string cachedParent;
    // Owns the descriptor that openTreeDir hands out as a plain int. Asking the same tree for
    // another directory closes it, so such an int must not be kept across entries.
    UniqueFd cachedParentFd;
};

// Reads the archive front to back and makes each entry as it comes. An entry's name picks a tree
// and a relative path, the links made so far are checked against that path, the object is created
// relative to a parent descriptor, and its metadata is set last. The order of the archive matters:
// a link refuses the entries that come after it and would pass through it.
class Extractor {
public:
    Extractor(struct archive* a, const TreeTable& targets) : a_(a) {
        for (const auto& [key, dir] : targets) {
            // Keys lose one trailing slash here just as they do in resolveTarPath, so the key it
            // returns can be looked up in `trees_` directly.
            std::string k = key;
            if (!k.empty() && k.back() == '/') k.pop_back();
            TreeTarget t;
            t.dir = path::clean(dir);
            t.anchor = path::dir(t.dir);
            t.top = path::base(t.dir);
            trees_.emplace(k, std::move(t));
            keys_[k] = dir;
        }
    }

    // Stops at the first entry that fails. What was extracted before it stays on disk, so the
    // caller has to deal with a partial tree.
    Result<void> run() {
        for (;;) {
            struct archive_entry* e = nullptr;
            int rc = archive_read_next_header(a_, &e);
            if (rc == ARCHIVE_EOF) break;
            // ARCHIVE_WARN is a negative code above ARCHIVE_FAILED and ARCHIVE_FATAL, so an entry
            // read with a warning is still extracted, while those two end the run.
            if (rc < ARCHIVE_WARN) return errorf("next entry: %w", readError());
            TRY(extractEntry(e));
        }
        // The archive reader also takes the end of the stream for the end of the archive;
        // a stream that ends before the end marker is a cut-off file.
        if (source && source->ended) return errorf("next entry: unexpected end of archive (no end-of-archive marker)");
        return ok();
    }

    // To be set before run(). Null is allowed: the check for the end marker is then skipped and
    // errors come from the archive reader alone.
    TarStreamIn* source = nullptr;

private:
    Error readError() {
        // An error held by the stream is the cause of what the archive reader reports, so it takes
        // precedence.
        if (source && !source->pending.empty()) return source->pending;
        const char* s = archive_error_string(a_);
        return Error(s ? s : "unknown archive error");
    }

    // The returned descriptor stays owned by the tree. The anchor must exist already: it is opened
    // but not created, and a symbolic link as its last component is refused.
    Result<int> anchorOf(TreeTarget& t) {
        if (!t.anchorFd) {
            int raw = ::open(t.anchor.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (raw < 0) return sysErr("open", t.anchor);
            t.anchorFd.reset(raw);
        }
        return t.anchorFd.get();
    }

    // The directory `rel` of the tree (relative to the tree's directory; empty for the tree's
    // own directory), opened beneath the anchor, its missing components made with mode 0755.
    Result<int> openTreeDir(TreeTarget& t, const std::string& rel) {
        // The descriptor is tested first because a fresh tree has an empty `cachedParent`, which
        // would otherwise match the tree's own directory (an empty `rel`) before anything was
        // opened.
        if (t.cachedParentFd && t.cachedParent == rel) return t.cachedParentFd.get();
        int anchor = TRY(anchorOf(t));
        std::string full = rel.empty() ? t.top : t.top + "/" + rel;
        // One call covers the usual case where the whole path exists. Just ENOENT leads to the
        // walk below; any other failure, such as a file or a link in the way, is reported.
        int raw = openat2Beneath(anchor, full, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
        if (raw < 0 && errno == ENOENT) {
            // The walk closes each directory as it moves down, so it starts from a duplicate and
            // leaves the tree's anchor descriptor open.
            UniqueFd cur(::dup(anchor));
            if (!cur) return sysErr0("dup");
            size_t start = 0;
            // For "t/a/b" with only "t" present, this opens "t", makes and opens "a" in it, then
            // makes and opens "b". After the last component `start` is full.size() + 1, which ends
            // the loop.
            while (start <= full.size()) {
                size_t slash = full.find('/', start);
                if (slash == std::string::npos) slash = full.size();
                std::string comp = full.substr(start, slash - start);
                start = slash + 1;
                if (comp.empty()) continue;
                int next = openat2Beneath(cur.get(), comp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
                if (next < 0 && errno == ENOENT) {
                    // EEXIST is accepted because the open that follows decides whether the name is
                    // a real directory. The mode is provisional: if the directory has its own
                    // entry later, restoreMetadata sets the one recorded there.
                    if (::mkdirat(cur.get(), comp.c_str(), 0755) != 0 && errno != EEXIST) {
                        return sysErr("mkdir", path::join(t.anchor, full.substr(0, slash)));
                    }
                    next = openat2Beneath(cur.get(), comp, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
                }
                if (next < 0) return sysErr("open", path::join(t.anchor, full.substr(0, slash)));
                cur.reset(next);
            }
            raw = cur.release();
        }
        if (raw < 0) return sysErr("open", path::join(t.anchor, full));
        t.cachedParentFd.reset(raw);
        t.cachedParent = rel;
        return raw;
    }

    // Whether a link this extraction made lies on the way to `rel` (itself included).
    static std::optional<std::string> linkOnPath(const TreeTarget& t, const std::string& rel) {
        // Returns the shortest prefix that is a link. For "a/b/c" it tries "a", "a/b" and then
        // "a/b/c"; at the last one `pos` is npos, so substr takes the whole string and the loop
        // ends.
        if (t.links.empty()) return std::nullopt;
        if (t.links.contains("")) return std::string();
        for (size_t pos = 0;; ++pos) {
            pos = rel.find('/', pos);
            std::string prefix = rel.substr(0, pos);
            if (t.links.contains(prefix)) return prefix;
            if (pos == std::string::npos) return std::nullopt;
        }
    }

    Result<void> checkDestination(const TreeTarget& t, const std::string& rel, const std::string& dest) {
        // With no recorded link on the path, the name alone decides where the entry lands, so the
        // walk with lstat is skipped.
        if (!linkOnPath(t, rel)) return ok();
        return checkNoEscapingSymlink(t.dir, dest);
    }

    // "a/b/c" gives {"a/b", "c"} and "c" gives {"", "c"}, where the empty parent stands for the
    // tree's own directory.
    static std::pair<std::string, std::string> splitRel(const std::string& rel) {
        size_t slash = rel.rfind('/');
        if (slash == std::string::npos) return {"", rel};
        return {rel.substr(0, slash), rel.substr(slash + 1)};
    }

    // The parent directory's descriptor and the last name of the destination; the tree's own
    // directory is the name `top` in the anchor.
    Result<std::pair<int, std::string>> parentOf(TreeTarget& t, const std::string& rel, const std::string& mkdirText,
                                                 const std::string& dest) {
        // The tree's own directory has no parent inside the tree, so it is addressed from the
        // anchor.
        if (rel.empty()) {
            int anchor = TRY(anchorOf(t));
            return std::pair<int, std::string>{anchor, t.top};
        }
        auto [parent, name] = splitRel(rel);
        auto fd = TRY_WRAP(openTreeDir(t, parent), "%s %s: %w", mkdirText, dest);
        return std::pair<int, std::string>{fd, name};
    }

    // A name outside the trees and an unsupported type are logged and skipped with ok(), so the
    // rest of the archive goes on. A path through a link, or a failure to create the object,
    // returns an error and ends the extraction.
    Result<void> extractEntry(struct archive_entry* e) {
        std::string name = entryName(e, archive_entry_pathname, archive_entry_pathname_utf8);
        std::string cleaned = path::clean(name);
        // With the key "data", the name "data/x/y/" gives `rel` "x/y", and "data" itself gives an
        // empty `rel`, meaning the tree's directory.
        auto where = resolveTarPath(cleaned, keys_);
        if (!where) {
            exportLogger.warningf("resolve path for %q: %v, skipping", name, where.error());
            return ok();
        }
        TreeTarget& t = trees_.at(where->key);
        std::string dest = where->rel.empty() ? t.dir : t.dir + "/" + where->rel;
        // Runs before the plain link test below, which would refuse the same entries, so that a
        // path leading out of the tree is reported with the place it resolves to.
        TRY_WRAP(checkDestination(t, where->rel, dest), "unsafe entry %q: %w", name);
        // Nothing is created through a link, not even one that stays inside the tree.
        if (auto link = linkOnPath(t, where->rel)) {
            return errorf("unsafe entry %q: path %q runs through the symbolic link %q", name, cleaned,
                          link->empty() ? where->key : where->key + "/" + *link);
        }

        std::string hardlinkName = entryName(e, archive_entry_hardlink, archive_entry_hardlink_utf8);
        const char* hardlink = hardlinkName.empty() ? nullptr : hardlinkName.c_str();
        mode_t type = archive_entry_filetype(e);
        // A tree is a directory: an entry that would make the tree itself a file or a link (one
        // that the commit of the tree would then follow) is refused.
        if (where->rel.empty() && (hardlink || type != AE_IFDIR)) {
            return errorf("unsafe entry %q: the tree %q must be a directory", name, where->key);
        }
        UniqueFd objFd;  // the created object, for its metadata (files and directories)
        bool isLink = false;
        // Borrowed from the tree's anchor or cached parent; it must not be closed here.
        int parentFd = -1;
        std::string leaf;

        // Tested before the type, since an entry with a hard link name can carry a file type as
        // well.
        if (hardlink) {
            std::string linkName = path::clean(hardlink);
            // A hard link names its source by its path in the archive, not relative to the entry's
            // directory, so it goes through the same table and may lie in another tree. linkat
            // then needs both trees on one filesystem.
            auto src = resolveTarPath(linkName, keys_);
            if (!src) {
                exportLogger.warningf("resolve hardlink target %q: %v, skipping", std::string(hardlink), src.error());
                return ok();
            }
            TreeTarget& st = trees_.at(src->key);
            std::string srcPath = src->rel.empty() ? st.dir : st.dir + "/" + src->rel;
            if (auto r = checkDestination(st, src->rel, srcPath); !r) {
                return errorf("unsafe hardlink source %q: %w", std::string(hardlink), r.error());
            }
            if (auto link = linkOnPath(st, src->rel)) {
                return errorf("unsafe hardlink source %q: path %q runs through the symbolic link %q",
                              std::string(hardlink), linkName, link->empty() ? src->key : src->key + "/" + *link);
            }
            auto [srcParentRel, srcLeaf] = splitRel(src->rel);
            int srcParent;
            if (src->rel.empty()) {
                srcParent = TRY(anchorOf(st));
                srcLeaf = st.top;
            } else {
                // Opened without creating anything: the source must exist already.
                int anchor = TRY(anchorOf(st));
                std::string full = srcParentRel.empty() ? st.top : st.top + "/" + srcParentRel;
                // A descriptor of its own, not the cached parent: parentOf below may replace the
                // cache of the same tree, which would close the source directory before linkat
                // uses it.
                int raw = openat2Beneath(anchor, full, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
                if (raw < 0) {
                    return errorf("hardlink %s -> %s: %w", dest, srcPath, sysError("open", path::join(st.anchor, full), errno));
                }
                objFd.reset(raw);  // held only while linking
                srcParent = raw;
            }
            auto parent = TRY(parentOf(t, where->rel, "mkdir parent for", dest));
            // With flags 0 a link as the source is not followed. An existing destination fails
            // with EEXIST; unlike a regular file, it is not replaced.
            if (::linkat(srcParent, srcLeaf.c_str(), parent.first, parent.second.c_str(), 0) != 0) {
                return errorf("hardlink %s -> %s: %w", dest, srcPath, sysError("link", dest, errno));
            }
            // Must be cleared before the metadata step: it still holds the source's parent
            // directory, whose owner and mode would otherwise be changed if the open below failed.
            objFd.reset();
            parentFd = parent.first;
            leaf = parent.second;
            struct stat lst {};
            if (::fstatat(parentFd, leaf.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode)) {
                isLink = true;
            } else {
                // O_NONBLOCK keeps the open from waiting for a writer should the name be a FIFO.
                // If the open fails, `objFd` stays empty and the metadata is left alone. Otherwise
                // it is set on the inode that both names share.
                int raw = ::openat(parentFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                if (raw >= 0) objFd.reset(raw);
            }
            if (isLink) t.links.insert(where->rel);
        } else if (type == AE_IFREG) {
            auto parent = TRY(parentOf(t, where->rel, "mkdir parent for", dest));
            parentFd = parent.first;
            leaf = parent.second;
            // The special bits wait for restoreMetadata. An entry with mode 04755 is created with
            // at most 0755, then gets its owner, then the full 04755. The umask may narrow the
            // first mode, but not the final fchmod.
            mode_t perm = archive_entry_perm(e) & 0777;
            // O_EXCL makes an existing name fail instead of being opened and written into, and it
            // does not follow a link in the last component.
            int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
            int raw = ::openat(parentFd, leaf.c_str(), flags, perm);
            if (raw < 0 && errno == EEXIST) {
                // A later entry of the same name replaces an earlier regular file, never
                // anything else.
                struct stat old {};
                // The old name is removed rather than truncated, so a hard link made to the
                // earlier file keeps its contents.
                if (::fstatat(parentFd, leaf.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) &&
                    ::unlinkat(parentFd, leaf.c_str(), 0) == 0) {
                    raw = ::openat(parentFd, leaf.c_str(), flags, perm);
                } else {
                    // The calls above may have changed errno; the error should still say that the
                    // name was taken.
                    errno = EEXIST;
                }
            }
            if (raw < 0) return errorf("create file %s: %w", dest, sysError("open", dest, errno));
            objFd.reset(raw);
            TRY_WRAP(copyData(objFd.get(), archive_entry_size(e), dest), "write file %s: %w", dest);
        } else if (type == AE_IFLNK) {
            auto parent = TRY(parentOf(t, where->rel, "mkdir parent for symlink", dest));
            parentFd = parent.first;
            leaf = parent.second;
            std::string linkText = entryName(e, archive_entry_symlink, archive_entry_symlink_utf8);
            // The text is stored as given, even if it points out of the tree. The extraction does
            // not follow it: the name goes into `links`, and a later entry at or below it is
            // refused.
            if (::symlinkat(linkText.c_str(), parentFd, leaf.c_str()) != 0) {
                return errorf("symlink %s -> %s: %w", dest, linkText, sysError("symlink", dest, errno));
            }
            t.links.insert(where->rel);
            isLink = true;
        } else if (type == AE_IFDIR) {
            if (!where->rel.empty()) {
                auto [parentRel, name2] = splitRel(where->rel);
                auto pfd = TRY_WRAP(openTreeDir(t, parentRel), "mkdir %s: %w", dest);
                parentFd = pfd;
                leaf = name2;
                // The directory may exist already, made by openTreeDir for an earlier entry or
                // listed twice. The open below fails if the existing name is not a directory.
                if (::mkdirat(parentFd, leaf.c_str(), archive_entry_perm(e) & 0777) != 0 && errno != EEXIST) {
                    return errorf("mkdir %s: %w", dest, sysError("mkdir", dest, errno));
                }
                int raw = openat2Beneath(parentFd, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
                if (raw < 0) return errorf("mkdir %s: %w", dest, sysError("open", dest, errno));
                objFd.reset(raw);
            } else {
                // Same steps as above, but made in the anchor under the name `top`, since the tree
                // has no parent directory inside itself.
                int anchor = TRY(anchorOf(t));
                parentFd = anchor;
                leaf = t.top;
                if (::mkdirat(anchor, t.top.c_str(), archive_entry_perm(e) & 0777) != 0 && errno != EEXIST) {
                    return errorf("mkdir %s: %w", dest, sysError("mkdir", dest, errno));
                }
                int raw = openat2Beneath(anchor, t.top, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
                if (raw < 0) return errorf("mkdir %s: %w", dest, sysError("open", dest, errno));
                objFd.reset(raw);
            }
        } else {
            exportLogger.warningf("skipping unsupported type %d: %s", tarTypeByte(type), name);
            return ok();
        }

        // Comes after the data, as writing would move the modification time again.
        restoreMetadata(e, dest, objFd.get(), parentFd, leaf, isLink);
        return ok();
    }

    // Writes each block at its own offset, so gaps between blocks of a sparse file stay holes.
    // `end` is the highest offset written so far.
    Result<void> copyData(int fd, la_int64_t size, const std::string& dest) {
        const void* buf = nullptr;
        size_t len = 0;
        la_int64_t offset = 0;
        la_int64_t end = 0;
        for (;;) {
            int rc = archive_read_data_block(a_, &buf, &len, &offset);
            if (rc == ARCHIVE_EOF) break;
            if (rc < ARCHIVE_WARN) return Unexpected(readError());
            auto* p = static_cast<const char*>(buf);
            while (len > 0) {
                ssize_t w = ::pwrite(fd, p, len, offset);
                if (w < 0) {
                    // A signal before any byte was written is no failure; the same range is tried
                    // again.
                    if (errno == EINTR) continue;
                    return sysErr("write", dest);
                }
                // A short write moves on by what was taken: with 10 bytes left and 4 written, 6
                // remain, 4 further on in the buffer and in the file.
                p += w;
                len -= static_cast<size_t>(w);
                offset += w;
            }
            end = std::max(end, offset);
        }
        // A sparse tail leaves the file shorter than its entry.
        if (size > end && ::ftruncate(fd, size) != 0) return sysErr("truncate", dest);
        return ok();
    }

    // Failures here are logged and do not stop the extraction, so an unprivileged run that may not
    // change owners still yields the files.
    void restoreMetadata(struct archive_entry* e, const std::string& dest, int fd, int parentFd, const std::string& leaf,
                         bool isLink) {
        auto uid = static_cast<uid_t>(archive_entry_uid(e));
        auto gid = static_cast<gid_t>(archive_entry_gid(e));
        // Ownership first: a change of owner clears the set-user-ID bit.
        if (isLink) {
            if (::fchownat(parentFd, leaf.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
                exportLogger.warningf("lchown %s (uid=%d, gid=%d): %v", dest, uid, gid, sysError("lchown", dest, errno));
            }
            // A link gets its owner and nothing else; mode, times and extended attributes are not
            // applied to it.
            return;
        }
        if (fd < 0) return;
        if (::fchown(fd, uid, gid) != 0) {
            exportLogger.warningf("chown %s (uid=%d, gid=%d): %v", dest, uid, gid, sysError("chown", dest, errno));
        }
        if (::fchmod(fd, archive_entry_mode(e) & 07777) != 0) {
            exportLogger.warningf("chmod %s: %v", dest, sysError("chmod", dest, errno));
        }
        // Index 0 is the access time and index 1 the modification time. Without a recorded access
        // time the modification time serves for both; without a modification time neither is set.
        if (archive_entry_mtime_is_set(e)) {
            struct timespec ts[2];
            ts[1].tv_sec = archive_entry_mtime(e);
            ts[1].tv_nsec = archive_entry_mtime_nsec(e);
            if (archive_entry_atime_is_set(e)) {
                ts[0].tv_sec = archive_entry_atime(e);
                ts[0].tv_nsec = archive_entry_atime_nsec(e);
            } else {
                ts[0] = ts[1];
            }
            if (::futimens(fd, ts) != 0) exportLogger.warningf("chtimes %s: %v", dest, sysError("utimensat", dest, errno));
        }
        // The position of the iteration is kept in the entry itself, so it is put back to the
        // start before the first call. Attributes come after the change of owner, which on Linux
        // drops file capabilities stored as one.
        archive_entry_xattr_reset(e);
        const char* xname = nullptr;
        const void* value = nullptr;
        size_t size = 0;
        while (archive_entry_xattr_next(e, &xname, &value, &size) == ARCHIVE_OK) {
            if (!xname) continue;
            if (::fsetxattr(fd, xname, value, size, 0) != 0) {
                exportLogger.warningf("setxattr %s %s=%s: %v", dest, std::string(xname),
                                      std::string(static_cast<const char*>(value), size),
                                      sysError("setxattr", dest, errno));
            }
        }
    }

    // Borrowed: the caller opens and frees the archive.
    struct archive* a_;
    // extractEntry holds references into this map while it works on an entry. It is filled in the
    // constructor and not changed in size afterwards.
    std::map<std::string, TreeTarget> trees_;
    // The same keys in the form resolveTarPath takes; the lookup uses the keys, not the
    // directories.
    TreeTable keys_;
};

}  // namespace

// The extractor lives for this one call, so its directory descriptors are closed on return, on
// failure too. `source` may be null.
Result<void> extractArchive(struct archive* a, const TreeTable& targets, TarStreamIn* source) {
    Extractor x(a, targets);
    x.source = source;
    return x.run();
}

}  // namespace detail

// The longest key that is a whole-component prefix wins. With keys "a" and "a/b", "a/b/c" gives
// key "a/b" and rel "c", while "ab/c" does not match "a" because the character after the prefix is
// not a slash. The key "/" is shortened to an empty one and takes absolute names.
Result<TarPath> resolveTarPath(const std::string& cleanedName, const TreeTable& targets) {
    std::string name = cleanedName;
    if (!name.empty() && name.back() == '/') name.pop_back();
    std::optional<TarPath> best;
    for (const auto& [rawKey, dir] : targets) {
        std::string key = rawKey;
        if (!key.empty() && key.back() == '/') key.pop_back();
        // An equal key can be returned at once, since no longer key could be a prefix of the name.
        if (key == name) return TarPath{key, ""};
        if (name.size() > key.size() && name.compare(0, key.size(), key) == 0 && name[key.size()] == '/') {
            if (!best || key.size() > best->key.size()) best = TarPath{key, name.substr(key.size() + 1)};
        }
    }
    if (!best) return errorf("no target mapping for %q", cleanedName);
    return *best;
}

// Compares the text of the paths and does not touch the filesystem, so links are not seen. The
// slash test keeps "/a/bc" out of "/a/b".
bool isWithinDir(const std::string& dir, const std::string& p) {
    std::string d = path::clean(dir);
    std::string c = path::clean(p);
    if (c == d) return true;
    // The root needs its own case: its slash is the whole prefix, so the next character of "/x" is
    // "x" and the test below would fail.
    if (d == "/") return c.starts_with("/");
    return c.size() > d.size() && c.compare(0, d.size(), d) == 0 && c[d.size()] == '/';
}

// Follows the links on the way to `destination` by hand and fails as soon as the path leaves
// `root`. The walk starts at the root's own path, so links in or above the root are not resolved.
// Throughout, `cur` is an absolute path at or below the root whose part under the root is free of
// links.
Result<void> checkNoEscapingSymlink(const std::string& root, const std::string& destination) {
    std::string absRoot = path::clean(root);
    if (!path::isAbs(absRoot)) {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return sysErr0("getcwd");
        absRoot = path::join(cwd, absRoot);
    }
    std::string cleanedDest = path::clean(destination);
    if (!isWithinDir(absRoot, cleanedDest)) {
        return errorf("path %q resolves to %q, escapes extraction root %q", destination, cleanedDest, absRoot);
    }
    // Resolve the part below the root one component at a time; a link's text replaces the
    // link, a dangling one too, so only components that really do not exist stay unresolved.
    std::vector<std::string> todo;
    {
        // For root "/r" and destination "/r/a/b" this skips 3 characters and leaves "a/b"; for
        // root "/" it skips 1. The length test covers a destination equal to the root, where
        // substr would start past the end and throw.
        std::string rel = cleanedDest.size() > absRoot.size() ? cleanedDest.substr(absRoot.size() + (absRoot == "/" ? 0 : 1)) : "";
        std::vector<std::string> parts;
        size_t start = 0;
        while (start < rel.size()) {
            size_t slash = rel.find('/', start);
            if (slash == std::string::npos) slash = rel.size();
            if (slash > start) parts.push_back(rel.substr(start, slash - start));
            start = slash + 1;
        }
        todo.assign(parts.rbegin(), parts.rend());
    }
    std::string cur = absRoot;
    int hops = 0;
    // Empty components are dropped, so doubled and leading slashes do no harm. With b still to
    // come, the text "x/../y" leaves x, "..", y, b as the order of the walk.
    auto pushText = [&todo](const std::string& text) {
        std::vector<std::string> parts;
        size_t start = 0;
        while (start <= text.size()) {
            size_t slash = text.find('/', start);
            if (slash == std::string::npos) slash = text.size();
            if (slash > start) parts.push_back(text.substr(start, slash - start));
            start = slash + 1;
        }
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.push_back(*it);
    };
    while (!todo.empty()) {
        std::string comp = todo.back();
        todo.pop_back();
        if (comp == ".") continue;
        if (comp == "..") {
            // Links in `cur` are already resolved, so its textual parent is the real one. Stepping
            // above the root is refused even if the rest would lead back in: with root "/r", a
            // link in it with the text "../r/a" fails at the "..".
            cur = path::dir(cur);
            if (!isWithinDir(absRoot, cur)) {
                std::string rest;
                for (auto it = todo.rbegin(); it != todo.rend(); ++it) rest += "/" + *it;
                return errorf("path %q resolves to %q, escapes extraction root %q", destination, path::clean(cur + rest),
                              absRoot);
            }
            continue;
        }
        std::string next = cur == "/" ? "/" + comp : cur + "/" + comp;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT) return errorf("resolve %q: %w", cleanedDest, sysError("lstat", next, errno));
            // The rest does not exist: it lies where its names put it.
            std::string joined = next;
            for (auto it = todo.rbegin(); it != todo.rend(); ++it) joined += "/" + *it;
            // The remainder may still hold ".." from a link's text: under root "/r",
            // "/r/missing/../../x" becomes "/x" and is refused.
            joined = path::clean(joined);
            if (!isWithinDir(absRoot, joined)) {
                return errorf("path %q resolves to %q, escapes extraction root %q", destination, joined, absRoot);
            }
            return ok();
        }
        if (S_ISLNK(st.st_mode)) {
            // The count runs over the whole walk: 40 links pass and the next one fails with ELOOP,
            // which also ends a cycle of links pointing at each other.
            if (++hops > detail::kMaxLinkHops) return errorf("resolve %q: %w", cleanedDest, sysError("lstat", next, ELOOP));
            std::string text(PATH_MAX, '\0');
            ssize_t n = ::readlink(next.c_str(), text.data(), text.size());
            if (n < 0) return errorf("resolve %q: %w", cleanedDest, sysError("readlink", next, errno));
            // readlink adds no terminating zero, so the returned length is what bounds the text.
            text.resize(static_cast<size_t>(n));
            if (path::isAbs(text)) {
                std::string target = path::clean(text);
                if (!isWithinDir(absRoot, target)) {
                    std::string joined = target;
                    for (auto it = todo.rbegin(); it != todo.rend(); ++it) joined += "/" + *it;
                    return errorf("path %q resolves to %q, escapes extraction root %q", destination,
                                  path::clean(joined), absRoot);
                }
                // An absolute target inside the root restarts the walk there, so links within the
                // target are resolved as well. For root "/r" and target "/r/x/y" the pushed text
                // is "/x/y".
                cur = absRoot;
                pushText(target.substr(absRoot.size()));
            } else {
                // `cur` is still the directory that holds the link, which is where a relative text
                // starts from.
                pushText(text);
            }
            continue;
        }
        // A file or other non-directory is fine as the last component, but with more to come the
        // path cannot be walked, and it fails as the kernel would.
        if (!S_ISDIR(st.st_mode) && !todo.empty()) {
            return errorf("resolve %q: %w", cleanedDest, sysError("lstat", next + "/" + todo.back(), ENOTDIR));
        }
        cur = next;
    }
    return ok();
}

}  // namespace vt::snapshot
