/*
 * Gives the program its file system operations on paths: queries, directory listings, tree walks,
 * removal, temporary entries, replacement of files and creation of special nodes. Results come
 * back as values or errors, and system errors carry their errno, so callers can tell a missing
 * entry from a real failure. Listing rests on readNames, the walks on a callback that gets either
 * an entry or an error, and several removals and totals are built on those walks. TempDir holds a
 * descriptor of the parent next to the path, so its directory can be removed through the parent it
 * was made in.
 */
#include "pkg/file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/base/dir.h"
#include "pkg/base/format.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/log/log.h"

namespace vt::file {

namespace {

constexpr size_t kSunPathMax = 107;  // sun_path less its terminating NUL

// Text and errno without operation or path, for places that wrap it in a message of their own. The
// payload keeps isErrno working on the wrapped error.
Error bareErrno(int code) { return Error::withPayload(errnoText(code), Errno{code}); }

// Go's error of a call on two paths: "rename a b: file exists".
Error linkError(std::string_view op, const std::string& a, const std::string& b, int code) {
    return Error::withPayload(sprintf("%s %s %s: %s", op, a, b, errnoText(code)), Errno{code});
}

// Entry names of an open directory, in directory order.
Result<std::vector<std::pair<std::string, unsigned char>>> readNames(int dirFd, const std::string& path) {
    // The name is copied out at once, because a dirent is only good until the next read from the
    // stream. The type byte may be DT_UNKNOWN, so users of the list need an answer for that case.
    DirStream d = TRY(DirStream::openAt(dirFd, path));
    std::vector<std::pair<std::string, unsigned char>> out;
    while (const dirent* e = TRY(d.next())) out.emplace_back(std::string(e->d_name), e->d_type);
    return out;
}

// For walks and removals, which must never leave the tree: a directory that was swapped for a
// link after its lstat is refused rather than followed.
Result<std::vector<std::string>> sortedNames(const std::string& path) {
    // The descriptor closes when the function returns, before a walk goes down into the children.
    // A deep tree therefore does not hold one open directory per level.
    UniqueFd fd = TRY(openFd(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    auto entries = TRY(readNames(fd.get(), path));
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (auto& e : entries) names.push_back(std::move(e.first));
    std::sort(names.begin(), names.end());
    return names;
}

// Varies the names of temporary entries. Uniqueness does not rest on the number but on exclusive
// creation in the callers, which draw again when the name is taken.
uint32_t randomU32() {
    uint32_t v = 0;
    if (::getrandom(&v, sizeof v, 0) != sizeof v) v = static_cast<uint32_t>(::getpid()) ^ static_cast<uint32_t>(::time(nullptr));
    return v;
}

struct TempName {
    std::string dir;  // with a final "/"
    std::string prefix, suffix;
    // Draws a new number on each call, so a retry loop must call it once per try and keep the
    // result for the path it reports.
    std::string name() const { return prefix + std::to_string(randomU32()) + suffix; }
    // What the errors name: "<dir>/<prefix>*<suffix>".
    std::string shown() const { return dir + prefix + "*" + suffix; }
};

Result<TempName> splitPattern(const std::string& dir, const std::string& pattern) {
    if (pattern.find('/') != std::string::npos)
        return errorf("pattern contains path separator");
    TempName t;
    // The last star is the one replaced: "a*b*c" gives the prefix "a*b" and the suffix "c".
    // Without a star the number goes at the end.
    size_t star = pattern.rfind('*');
    if (star == std::string::npos) {
        t.prefix = pattern;
    } else {
        t.prefix = pattern.substr(0, star);
        t.suffix = pattern.substr(star + 1);
    }
    // An empty directory means the one in TMPDIR, or /tmp when that variable is not set. The final
    // "/" added below lets callers simply append a name.
    t.dir = dir.empty() ? std::string(::getenv("TMPDIR") ? ::getenv("TMPDIR") : "/tmp") : dir;
    if (!t.dir.ends_with('/')) t.dir += '/';
    return t;
}

// The directory `dir` that a temporary directory named by `pattern` is made in, opened as
// openFixedDir opens it: a link is refused by name; anything else is what mkdir(2) there would
// have said.
Result<UniqueFd> openTempParentFixed(const std::string& dir, const std::string& pattern) {
    TempName t = TRY(splitPattern(dir, pattern));
    auto parent = openFixedDir(dir);
    if (parent) return parent;
    // The errno is taken from the opening error and put under the name mkdirtemp, so callers see
    // the same form of message as from a failed creation. An error without an errno passes through
    // unchanged.
    const Errno* e = as<Errno>(parent.error());
    if (isErrno(parent.error(), ELOOP) || !e) return Unexpected(parent.error());
    return sysErr("mkdirtemp", t.shown(), e->code);
}

Result<void> walkEntry(const std::string& p, const struct stat& st, const WalkFn& fn, bool& skipParent);

Result<void> walkDir(const std::string& p, const struct stat& st, const WalkFn& fn) {
    // The listing is read before the directory is reported, so a directory that cannot be read is
    // reported once, with its status and the error together. Entries that the callback adds during
    // its own call are not visited.
    auto names = sortedNames(p);
    if (!names) {
        auto r = fn(p, &st, &names.error());
        if (!r) return Unexpected(r.error());
        return {};
    }
    auto act = TRY(fn(p, &st, nullptr));
    if (act == WalkAction::SkipDir) return {};
    // The names are a snapshot. An entry that has gone since then reaches the callback with a null
    // status and an ENOENT error, so a callback must look at the error before it touches the
    // status.
    for (const auto& name : *names) {
        std::string child = path::join(p, name);
        struct stat cst {};
        if (::lstat(child.c_str(), &cst) != 0) {
            Error e = sysError("lstat", child, errno);
            auto r = fn(child, nullptr, &e);
            if (!r) return Unexpected(r.error());
            continue;
        }
        bool skipParent = false;
        TRY(walkEntry(child, cst, fn, skipParent));
        // Set when the callback answered SkipDir for an entry that is not a directory. The loop
        // ends here, while the walk of the level above goes on.
        if (skipParent) break;
    }
    return {};
}

// Sends a directory to walkDir and reports anything else directly. The two call each other;
// skipParent is the way an answer for a file reaches the loop over its siblings.
Result<void> walkEntry(const std::string& p, const struct stat& st, const WalkFn& fn, bool& skipParent) {
    if (S_ISDIR(st.st_mode)) return walkDir(p, st, fn);
    auto act = TRY(fn(p, &st, nullptr));
    // As in Go, skipping from a file skips the rest of its directory.
    if (act == WalkAction::SkipDir) skipParent = true;
    return {};
}

// The kind (S_IFMT bits) that a directory listing tells, or 0 where it does not.
mode_t kindOf(unsigned char dtype) {
    switch (dtype) {
        case DT_REG: return S_IFREG;
        case DT_DIR: return S_IFDIR;
        case DT_LNK: return S_IFLNK;
        case DT_CHR: return S_IFCHR;
        case DT_BLK: return S_IFBLK;
        case DT_FIFO: return S_IFIFO;
        case DT_SOCK: return S_IFSOCK;
        default: return 0;
    }
}

// A walk that asks for a status only where it is needed. The types from the listing sort out
// unwanted entries, and directories nobody wants reported are opened without lstat. It holds the
// callback by reference, so it must not outlive it.
struct KindWalk {
    std::vector<mode_t> kinds;
    const WalkFn& fn;

    bool wanted(mode_t kind) const { return std::find(kinds.begin(), kinds.end(), kind) != kinds.end(); }

    // The entry p, its kind taken from the listing (0: unknown); an entry of no wanted kind that
    // is not a directory costs no status query.
    Result<void> entry(const std::string& p, mode_t kind, bool& skipParent) const {
        if (kind != 0 && kind != S_IFDIR && !wanted(kind)) return {};
        if (kind == S_IFDIR && !wanted(S_IFDIR)) {
            Result<void> r = dir(p, nullptr);
            // Replaced by something else since the listing: looked at as it is now.
            if (r || !(isErrno(r.error(), ENOTDIR) || isErrno(r.error(), ELOOP))) return r;
        }
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            Error e = sysError("lstat", p, errno);
            TRY(fn(p, nullptr, &e));
            return {};
        }
        // Reached when the listing told no type, when the entry is wanted, or when a supposed
        // directory was not one. The fresh status decides from here on, not the listing.
        if (S_ISDIR(st.st_mode)) return dir(p, &st);
        if (!wanted(st.st_mode & S_IFMT)) return {};
        if (TRY(fn(p, &st, nullptr)) == WalkAction::SkipDir) skipParent = true;
        return {};
    }

    // The directory p; st is its status when it was queried (the directory is then reported when
    // wanted). A directory that is no longer one comes back as ENOTDIR or ELOOP, unreported.
    Result<void> dir(const std::string& p, const struct stat* st) const {
        int raw = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (raw < 0) {
            int code = errno;
            if (!st && (code == ENOTDIR || code == ELOOP)) return sysErr("open", p, code);
            // The status is null when the directory was opened on the word of the listing alone,
            // so an error callback cannot count on having one.
            Error e = sysError("open", p, code);
            TRY(fn(p, st, &e));
            return {};
        }
        UniqueFd fd(raw);
        auto names = readNames(fd.get(), p);
        // Closed before the children are visited, which keeps the number of open descriptors
        // independent of the depth.
        fd.reset();
        if (!names) {
            TRY(fn(p, st, &names.error()));
            return {};
        }
        // SkipDir for a reported directory leaves out its contents only. Its siblings are still
        // visited, as skipParent is not touched.
        if (st && wanted(S_IFDIR) && TRY(fn(p, st, nullptr)) == WalkAction::SkipDir) return {};
        std::sort(names->begin(), names->end());
        for (const auto& [name, dtype] : *names) {
            bool skipParent = false;
            TRY(entry(path::join(p, name), kindOf(dtype), skipParent));
            if (skipParent) break;
        }
        return {};
    }
};

Result<void> removeAllAt(const std::string& p) {
    // Removing comes first and asking second: files and links are done with one call, and a link
    // is removed without being followed. A missing entry counts as removed.
    if (::unlink(p.c_str()) == 0 || errno == ENOENT) return {};
    int unlinkErr = errno;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return sysErr("lstat", p);
    }
    // Not a directory, so the first failure was the real one. It was saved because the lstat in
    // between may change errno.
    if (!S_ISDIR(st.st_mode)) return sysErr("unlinkat", p, unlinkErr);
    auto names = sortedNames(p);
    if (!names) {
        if (isErrno(names.error(), ENOENT)) return {};
        return Unexpected(names.error());
    }
    // Children go first, since rmdir takes only an empty directory. The first child that cannot be
    // removed ends the work, and what was removed until then stays removed.
    for (const auto& n : *names) TRY(removeAllAt(path::join(p, n)));
    if (::rmdir(p.c_str()) != 0 && errno != ENOENT) return sysErr("unlinkat", p);
    return {};
}

Result<void> makeNode(const std::string& p, mode_t type, mode_t perm, uint64_t dev) {
    // The mask keeps stray type bits in perm from mixing with the wanted type. mknod still applies
    // the process umask to the permission bits.
    if (::mknod(p.c_str(), type | (perm & 07777), static_cast<dev_t>(dev)) != 0) return sysErr("mknod", p);
    return {};
}

}  // namespace

Result<struct stat> statPath(const std::string& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return sysErr("stat", p);
    return st;
}

Result<struct stat> lstatPath(const std::string& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return sysErr("lstat", p);
    return st;
}

// Follows links, so a dangling link reads as absent. Only ENOENT means no; a path that runs
// through a regular file gives ENOTDIR and comes back as an error.
Result<bool> fileExists(const std::string& p) {
    auto st = statPath(p);
    if (st) return true;
    if (isErrno(st.error(), ENOENT)) return false;
    return Unexpected(st.error());
}

Result<bool> folderExists(const std::string& p) {
    auto st = statPath(p);
    if (!st) {
        if (isErrno(st.error(), ENOENT)) return false;
        return Unexpected(st.error());
    }
    // Something other than a directory is an error and not false. A caller that creates the
    // directory on false thus never mistakes an existing file for a free name.
    if (!S_ISDIR(st->st_mode)) return sysErr("IsDir", p, ENOTDIR);
    return true;
}

Result<bool> isSymbolicLink(const std::string& p) {
    struct stat st = TRY(lstatPath(p));
    return S_ISLNK(st.st_mode);
}

Result<bool> isRealPathDir(const std::string& p) {
    struct stat st = TRY(statPath(p));
    return S_ISDIR(st.st_mode);
}

Result<bool> isBlockDevice(const std::string& p) {
    struct stat st = TRY(statPath(p));
    return S_ISBLK(st.st_mode);
}

// True for "/etc", false for "/etc/ssh". The root has to be excluded by name, as it is its own
// parent and would pass the second test.
bool isTopLevelDir(const std::string& p) { return p != "/" && path::dir(p) == "/"; }

std::string fileNameWithoutExtension(const std::string& p) {
    std::string b = path::base(p);
    std::string e = path::ext(b);
    return b.substr(0, b.size() - e.size());
}

Result<std::string> readFile(const std::string& p, size_t cap) { return readRegularFile(p, cap, FollowLinks::Yes); }

Result<std::vector<DirEntry>> readDir(const std::string& p) {
    UniqueFd fd = TRY(openFd(p, O_RDONLY | O_DIRECTORY));
    auto names = TRY(readNames(fd.get(), p));
    std::vector<DirEntry> out;
    out.reserve(names.size());
    for (auto& [name, dtype] : names) {
        DirEntry e{name, 0};
        switch (dtype) {
            case DT_DIR: e.type = S_IFDIR; break;
            case DT_REG: e.type = S_IFREG; break;
            case DT_LNK: e.type = S_IFLNK; break;
            case DT_CHR: e.type = S_IFCHR; break;
            case DT_BLK: e.type = S_IFBLK; break;
            case DT_FIFO: e.type = S_IFIFO; break;
            case DT_SOCK: e.type = S_IFSOCK; break;
            default: {
                struct stat st {};
                // Some file systems do not tell the type in a listing, so it is asked for relative
                // to the open directory, without following a link. An entry removed in the
                // meantime is left out of the result.
                if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    if (errno == ENOENT) continue;
                    return sysErr("lstat", path::join(p, name));
                }
                e.type = st.st_mode & S_IFMT;
            }
        }
        out.push_back(std::move(e));
    }
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
}

Result<void> writeFile(const std::string& p, std::string_view data, mode_t perm) {
    // The mode counts only when the file is created. An existing file is emptied and rewritten in
    // place, so a reader can see it half written; replaceFile puts a finished file there instead.
    UniqueFd fd = TRY(openFd(p, O_WRONLY | O_CREAT | O_TRUNC, perm));
    TRY(writeAll(fd.get(), data, p));
    // Closing is checked because some file systems report a failed write only then.
    TRY(fd.close(p));
    return {};
}

Result<void> mkdirAll(const std::string& p, mode_t perm) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return sysErr("mkdir", p, ENOTDIR);
    }
    std::string parent = path::dir(p);
    // Parents are made first, each with the same mode less the umask. For "/a/b/c" the calls go to
    // "/a/b" and "/a" and stop at the root; a relative path stops at ".".
    if (parent != p && parent != "." && parent != "/") TRY(mkdirAll(parent, perm));
    if (::mkdir(p.c_str(), perm) != 0) {
        int e = errno;
        // Someone else may have made the directory between the query and mkdir, which is fine.
        // lstat is used here, so a link that holds the name is not accepted and the saved mkdir
        // error is returned.
        if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return sysErr("mkdir", p, e);
    }
    return {};
}

Result<void> removeAll(const std::string& p) {
    if (p.empty()) return {};
    return removeAllAt(p);
}

Result<std::string> mkdirTemp(const std::string& dir, const std::string& pattern) {
    return mkdirTempAt(AT_FDCWD, dir, pattern);
}

Result<std::string> mkdirTempAt(int dirFd, const std::string& dir, const std::string& pattern) {
    TempName t = TRY(splitPattern(dir, pattern));
    // Without a descriptor the names are paths.
    const std::string at = dirFd == AT_FDCWD ? t.dir : "";
    for (int tries = 0; tries < 10000; ++tries) {
        std::string name = t.name();
        // mkdir fails on any existing entry, a link included, so success means the directory is
        // new. Mode 0700 keeps it to the owner from the start.
        if (::mkdirat(dirFd, (at + name).c_str(), 0700) == 0) return t.dir + name;
        if (errno == EEXIST) continue;
        return sysErr("mkdirtemp", t.shown());
    }
    return sysErr("mkdirtemp", t.shown(), EEXIST);
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
    if (this != &o) {
        // The directory owned so far is removed before the new one is taken over. The other
        // object's path is emptied, since an object without a path removes nothing.
        reset();
        parent_ = std::move(o.parent_);
        path_ = std::exchange(o.path_, std::string());
        report_ = std::move(o.report_);
        removal_ = o.removal_;
    }
    return *this;
}

Result<TempDir> TempDir::create(const std::string& dir, const std::string& pattern) {
    TempName t = TRY(splitPattern(dir, pattern));
    // The directory that mkdir(2) would make it in, held for the removal.
    int fd = ::open(t.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return sysErr("mkdirtemp", t.shown());
    UniqueFd parent(fd);
    return createAt(parent.get(), dir.empty() ? t.dir : dir, pattern);
}

Result<TempDir> TempDir::createFixed(const std::string& dir, const std::string& pattern) {
    UniqueFd parent = TRY(openTempParentFixed(dir, pattern));
    return createAt(parent.get(), dir, pattern);
}

Result<TempDir> TempDir::createAt(int dirFd, const std::string& dir, const std::string& pattern) {
    // The object keeps a duplicate, so the caller may close its own descriptor at any time.
    int fd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return sysErr("mkdirtemp", path::join(dir, pattern));
    UniqueFd parent(fd);
    std::string made = TRY(mkdirTempAt(parent.get(), dir, pattern));
    return TempDir(std::move(parent), std::move(made));
}

void TempDir::reportTo(log::Logger& logger, const RemovalReport& report, std::source_location where) {
    // The texts are copied but the logger is kept as a pointer, so it must live longer than this
    // object. The stored location is the one later used for both messages.
    report_ = Report{&logger, std::string(report.removing), std::string(report.failed), report.path, where};
}

Result<void> TempDir::remove() {
    // The path is given up before the removal starts. A second call, or the reset that follows,
    // does nothing, even when this attempt failed; the caller holds the only report of the
    // failure.
    std::string p = std::exchange(path_, std::string());
    UniqueFd parent = std::move(parent_);
    if (p.empty()) return {};
    if (parent) return removeAllAt(parent.get(), path::base(p), p);
    return removeAll(p);
}

Result<void> TempDir::removeEmpty() {
    std::string p = std::exchange(path_, std::string());
    UniqueFd parent = std::move(parent_);
    if (p.empty()) return {};
    // With a parent held, only the last component is used, relative to that descriptor. Otherwise
    // the whole path is. A directory that still has entries makes this fail and is left as it is.
    const int at = parent ? parent.get() : AT_FDCWD;
    const std::string name = parent ? path::base(p) : p;
    if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return sysErr("remove", p);
    return {};
}

std::string TempDir::release() {
    // Ends the ownership without removing anything: the directory stays and is the receiver's to
    // clean up. With the path empty, a later reset returns at once.
    parent_.reset();
    return std::exchange(path_, std::string());
}

void TempDir::reset() {
    if (path_.empty()) return;
    // Copied because the removal clears path_, while the messages afterwards still need it.
    std::string p = path_;
    auto removeNow = [this] { return removal_ == Removal::EmptyOnly ? removeEmpty() : remove(); };
    if (!report_) {
        if (auto r = removeNow(); !r) warnCleanup("remove temporary directory " + p, r.error());
        return;
    }
    const Report& rep = *report_;
    if (!rep.removing.empty() && rep.logger->enabled(log::Priority::Debug))
        rep.logger->emit(log::Priority::Debug, rep.where, sprintf(rep.removing, p));
    auto r = removeNow();
    if (r || !rep.logger->enabled(log::Priority::Warning)) return;
    rep.logger->emit(log::Priority::Warning, rep.where,
                     rep.path == ReportPath::Yes ? sprintf(rep.failed, p, r.error()) : sprintf(rep.failed, r.error()));
}

Result<TempFile> createTemp(const std::string& dir, const std::string& pattern) {
    return createTempAt(AT_FDCWD, dir, pattern);
}

Result<TempFile> createTempAt(int dirFd, const std::string& dir, const std::string& pattern) {
    TempName t = TRY(splitPattern(dir, pattern));
    const std::string at = dirFd == AT_FDCWD ? t.dir : "";
    for (int tries = 0; tries < 10000; ++tries) {
        std::string name = t.name();
        // O_EXCL makes the open fail on any entry already there, a dangling link included, so the
        // descriptor returned belongs to a file made by this call. The loop draws another name for
        // EEXIST only.
        int fd = ::openat(dirFd, (at + name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return TempFile{UniqueFd(fd), t.dir + name};
        if (errno == EEXIST) continue;
        return sysErr("open", t.shown());
    }
    return sysErr("open", t.shown(), EEXIST);
}

Result<void> removeBeneath(const std::string& root, const std::string& rel, Recursive recursive) {
    // Later steps start from this descriptor. A link as the last component of the root is refused,
    // and the parent of the entry is then looked up relative to the root by openBeneath.
    UniqueFd rootFd = TRY(openFd(root, O_PATH | O_DIRECTORY | O_NOFOLLOW));
    const std::string shown = path::join(root, rel);
    auto parent = openBeneath(rootFd.get(), path::dir(rel), O_PATH | O_DIRECTORY);
    if (!parent) {
        // Without the parent directory the entry cannot exist either, so there is nothing to
        // remove and the call succeeds.
        if (isErrno(parent.error(), ENOENT) || isErrno(parent.error(), ENOTDIR)) return ok();
        return Unexpected(parent.error());
    }
    const std::string base = path::base(rel);
    if (::unlinkat(parent->get(), base.c_str(), 0) == 0 || errno == ENOENT) return ok();
    // unlink on a directory answers EISDIR on Linux and EPERM by POSIX. These two lead on to the
    // removal of a directory; other errors are final.
    if (errno != EISDIR && errno != EPERM) return sysErr("remove", shown);
    if (recursive == Recursive::No) {
        if (::unlinkat(parent->get(), base.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return ok();
        return sysErr("remove", shown);
    }
    // A directory: removed with its content, reached through the descriptor of its parent.
    return removeAll("/proc/self/fd/" + std::to_string(parent->get()) + "/" + base);
}

Result<void> replaceFile(const std::string& p, std::string_view text, mode_t mode, UseUmask umask) {
    const std::string dir = path::dir(p);
    // Opened for reading and not with O_PATH, because the directory is flushed at the end and
    // fsync does not work on an O_PATH descriptor.
    UniqueFd dirFd = TRY(openFd(dir, O_RDONLY | O_DIRECTORY));
    return replaceFileAt(dirFd.get(), dir, path::base(p), text, mode, umask);
}

Result<void> replaceFileAt(int dirFd, const std::string& dir, const std::string& base, std::string_view text,
                           mode_t mode, UseUmask umask) {
    // Without the umask the file starts private and gets its mode once it is complete.
    const mode_t createMode = umask == UseUmask::Yes ? mode : 0600;
    std::string tmpName, tmpPath;
    UniqueFd fd;
    for (int tries = 0; tries < 10000 && !fd; ++tries) {
        // The temporary file lies in the target's own directory, since rename works only within
        // one file system. For the base "hosts" the name is like ".hosts.tmp-123".
        tmpName = "." + base + ".tmp-" + std::to_string(randomU32());
        tmpPath = path::join(dir, tmpName);
        int raw = ::openat(dirFd, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode);
        if (raw >= 0) fd.reset(raw);
        else if (errno != EEXIST) return sysErr("open", tmpPath);
    }
    if (!fd) return sysErr("open", tmpPath, EEXIST);
    // From here on each early return removes the temporary file. It is called off after the
    // rename, when that name is gone.
    ScopeGuard removeTmp([&] { (void)::unlinkat(dirFd, tmpName.c_str(), 0); });
    TRY(writeAll(fd.get(), text, tmpPath));
    if (umask == UseUmask::No && ::fchmod(fd.get(), mode) != 0) return sysErr("chmod", tmpPath);
    // The data must be on disk before the rename. Otherwise a crash could leave the final name
    // pointing at a file without its content.
    if (::fsync(fd.get()) != 0) return sysErr("fsync", tmpPath);
    TRY(fd.close(tmpPath));
    // The switch is atomic: a reader opens either the old file or the complete new one. A link at
    // the name is replaced, not followed.
    if (::renameat(dirFd, tmpName.c_str(), dirFd, base.c_str()) != 0) return sysErr("rename", tmpPath);
    removeTmp.dismiss();
    // The rename is durable only once the directory is flushed.
    if (::fsync(dirFd) != 0) return sysErr("fsync", dir);
    return ok();
}

Result<void> walk(const std::string& root, const WalkFn& fn) {
    struct stat st {};
    // The root is not followed if it is a link, but reported as one. When it cannot be queried,
    // the callback decides: returning an action makes the walk succeed with nothing visited.
    if (::lstat(root.c_str(), &st) != 0) {
        Error e = sysError("lstat", root, errno);
        auto r = fn(root, nullptr, &e);
        if (!r) return Unexpected(r.error());
        return {};
    }
    bool skipParent = false;
    return walkEntry(root, st, fn, skipParent);
}

Result<void> walkKinds(const std::string& root, std::vector<mode_t> kinds, const WalkFn& fn) {
    KindWalk w{std::move(kinds), fn};
    bool skipParent = false;
    // Kind 0 stands for unknown and makes the root go through lstat, as no listing has told its
    // type.
    return w.entry(root, 0, skipParent);
}

Result<void> removeFile(const std::string& p) {
    // Only a confirmed absence skips the removal; another failed test still tries it.
    if (auto exists = fileExists(p); exists && !*exists) return {};
    if (::unlink(p.c_str()) == 0 || errno == ENOENT) return {};
    int e = errno;
    if (e == EISDIR || e == EPERM) {
        // Go's os.Remove also removes an empty directory.
        if (::rmdir(p.c_str()) == 0 || errno == ENOENT) return {};
        // The rmdir error replaces the first one when it says more, such as ENOTEMPTY for a filled
        // directory. ENOTDIR only means that the entry was no directory, and then the unlink error
        // is the useful one.
        if (errno != ENOTDIR) e = errno;
    }
    return sysErr("remove", p, e);
}

Result<void> renameFolder(const std::string& src, const std::string& dst) {
    std::string parent = path::dir(dst);
    // Parents made here stay even if the rename fails. There is no fallback to copying, so a move
    // to another file system ends with the error of rename.
    TRY_WRAP(mkdirAll(parent, 0777), "failed to create parent directory %s: %w", parent);
    if (::rename(src.c_str(), dst.c_str()) != 0) return Unexpected(linkError("rename", src, dst, errno));
    return {};
}

Result<void> renameFolderFixed(const std::string& src, const std::string& dst) {
    std::string parent = path::dir(dst);
    // Held open until the rename, which then works relative to the two descriptors and does not
    // look up the parents by path again.
    UniqueFd to = TRY_WRAP(ensureFixedDir(parent, 0777), "failed to create parent directory %s: %w", parent);
    auto from = openFixedParent(src);
    if (!from) {
        // The source's directory is missing or not one: what the rename itself says.
        const Errno* e = as<Errno>(from.error());
        if (isErrno(from.error(), ELOOP) || !e) return Unexpected(from.error());
        return Unexpected(linkError("rename", src, dst, e->code));
    }
    if (::renameat(from->dir.get(), from->name.c_str(), to.get(), path::base(dst).c_str()) != 0)
        return Unexpected(linkError("rename", src, dst, errno));
    return {};
}

Result<void> removeFolderContent(const std::string& dir) {
    // Unlinks whatever is not a directory and leaves the directories standing, so the tree remains
    // as an empty frame. A missing root or an entry that disappears on the way is no error.
    return walk(dir, [](const std::string& p, const struct stat* st, const Error* err) -> Result<WalkAction> {
        if (err) {
            if (isErrno(*err, ENOENT)) return WalkAction::Continue;
            return Unexpected(*err);
        }
        if (S_ISDIR(st->st_mode)) return WalkAction::Continue;
        if (::unlink(p.c_str()) != 0 && errno != ENOENT) return sysErr("remove", p);
        return WalkAction::Continue;
    });
}

Result<void> removeAllFilesInDir(const std::string& dir) {
    auto isDir = isRealPathDir(dir);
    if (!isDir) {
        if (isErrno(isDir.error(), ENOENT)) return {};
        return Unexpected(isDir.error());
    }
    if (!*isDir) return errorf("%s is not a directory", dir);
    UniqueFd fd = TRY(openFd(dir, O_RDONLY | O_DIRECTORY));
    // All names are read before the first removal, since changing a directory during its listing
    // may make entries be passed over. Subdirectories go with their content, while the directory
    // itself stays.
    auto names = TRY(readNames(fd.get(), dir));
    for (const auto& entry : names) TRY(removeAll(path::join(dir, entry.first)));
    return {};
}

Result<void> mkEmptyDir(const std::string& dir) {
    bool exists = TRY_WRAP(folderExists(dir), "failed to check if directory exists: %w");
    if (exists) {
        // An existing directory is emptied and keeps its owner, mode and inode. The mode 0755
        // further down applies only to a new one.
        TRY_WRAP(removeAllFilesInDir(dir), "failed to remove all files in directory %s: %w", dir);
        return {};
    }
    TRY_WRAP(mkdirAll(dir, 0755), "failed to create temporary destination directory: %w");
    return {};
}

Result<void> createSocket(const std::string& p) {
    // bind fails on an existing name, so whatever is there is removed first, a whole directory
    // tree included.
    TRY_WRAP(removeAll(p), "failed to remove existing socket file: %w");
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return errorf("failed to create socket: %w", bareErrno(errno));
    UniqueFd sock(s);

    auto bindTo = [&](std::string_view name) -> Result<void> {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        // For a path the length also counts the closing NUL, which the zeroed structure supplies:
        // "/run/a" gives 2 + 6 + 1 = 9. An abstract name has no terminator, and its bytes count
        // exactly.
        socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        if (!name.empty() && name[0] == '@') {
            addr.sun_path[0] = '\0';  // an abstract name
        } else {
            ++len;
        }
        if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) return Unexpected(bareErrno(errno));
        return {};
    };

    if (p.size() <= kSunPathMax || p.starts_with("@")) {
        TRY_WRAP(bindTo(p), "failed to bind socket: %w");
        return {};
    }

    std::string abs = p;
    if (!path::isAbs(p)) {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd))
            return errorf("failed to bind socket: %w", newError("failed to resolve absolute socket path: %w", bareErrno(errno)));
        abs = path::join(cwd, p);
    } else {
        abs = path::clean(p);
    }
    // What matters for the long form is only the last component: a path of 200 bytes works as long
    // as its file name fits into sun_path.
    std::string name = path::base(abs);
    if (name.size() > kSunPathMax) {
        Error limit("unix socket path exceeds sun_path limit");
        return errorf("failed to bind socket: %w",
                      newError("%w: socket file name %q exceeds %d bytes", limit, name, kSunPathMax));
    }
    // The working directory is process-wide: the short relative name is only bound while it
    // points at the parent, and the old one comes back through a descriptor, not by name.
    char oldCwdText[PATH_MAX];
    std::string oldCwd = ::getcwd(oldCwdText, sizeof oldCwdText) ? oldCwdText : "";
    int cwdFd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (cwdFd < 0)
        return errorf("failed to bind socket: %w", newError("failed to get current working directory: %w", bareErrno(errno)));
    UniqueFd oldDir(cwdFd);
    std::string parent = path::dir(abs);
    if (::chdir(parent.c_str()) != 0)
        return errorf("failed to bind socket: %w",
                      newError("failed to change directory to socket parent %s: %w", parent, bareErrno(errno)));
    auto bound = bindTo(name);
    // The old directory is restored whether or not the bind worked. If both steps fail, the bind
    // error is the one returned, as it came first.
    if (::fchdir(oldDir.get()) != 0) {
        Error e = bareErrno(errno);
        if (!bound) return errorf("failed to bind socket: %w", bound.error());
        return errorf("failed to bind socket: %w",
                      newError("failed to restore working directory %s after binding socket: %w", oldCwd, e));
    }
    if (!bound) return errorf("failed to bind socket: %w", bound.error());
    return {};
}

Result<std::vector<std::string>> findSockets(const std::string& root) {
    std::vector<std::string> out;
    TRY(walk(root, [&](const std::string& p, const struct stat* st, const Error* err) -> Result<WalkAction> {
        if (err) {
            // Entries that vanish during the walk are passed over. The same rule makes a missing
            // root give an empty list and not an error.
            if (isErrno(*err, ENOENT)) return WalkAction::Continue;
            return Unexpected(*err);
        }
        if (S_ISSOCK(st->st_mode)) out.push_back(p);
        return WalkAction::Continue;
    }));
    return out;
}

Result<StatFsResult> statFs(const std::string& p) {
    struct statfs s {};
    if (::statfs(p.c_str(), &s) != 0) return sysErr("statfs", p);
    // Checked while the value is still signed; converted first, a negative size would turn into a
    // huge block size.
    if (s.f_bsize <= 0) return errorf("invalid block size: %d", static_cast<int64_t>(s.f_bsize));
    StatFsResult r;
    r.Blocks = s.f_blocks;
    r.BlockSize = static_cast<uint64_t>(s.f_bsize);
    r.BlocksFree = s.f_bfree;
    // The free count includes the blocks reserved for root, so used blocks are those really
    // occupied and not all that an ordinary user cannot get.
    r.BlocksUsed = s.f_blocks - s.f_bfree;
    return r;
}

Result<void> removeImmutableAttribute(const std::string& p) {
    // O_NONBLOCK keeps the open from waiting if the path is a pipe. Reading is enough, since an
    // immutable file cannot be opened for writing.
    auto fd = TRY_WRAP(openFd(p, O_RDONLY | O_NONBLOCK), "failed to open file %s: %w", p);
    int flags = 0;
    if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
        return errorf("failed to get flags for file %s: %w", p, bareErrno(errno));
    // The flags are written back only if the bit was set, with the others unchanged. A file
    // without it is not modified and needs no right to change flags.
    if (flags & FS_IMMUTABLE_FL) {
        flags &= ~FS_IMMUTABLE_FL;
        if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0)
            return errorf("failed to set flags for file %s: %w", p, bareErrno(errno));
    }
    return {};
}

uint64_t alignToBlockSize(uint64_t size, uint64_t blockSize) {
    if (blockSize == 0) return size;
    // Rounds up to whole blocks: with 4096, a size of 1 gives 4096, 4096 stays 4096 and 4097 gives
    // 8192. A size of 0 stays 0.
    return (size + blockSize - 1) / blockSize * blockSize;
}

Result<uint64_t> calculateDiskUsage(const std::string& root, uint64_t blockSize) {
    uint64_t total = 0;
    auto r = walk(root, [&](const std::string& p, const struct stat* st, const Error* err) -> Result<WalkAction> {
        if (err) {
            if (isErrno(*err, ENOENT)) return WalkAction::Continue;
            return errorf("walk error for %s: %w", p, *err);
        }
        if (S_ISREG(st->st_mode)) {
            // A file of 5000 bytes with blocks of 4096 adds 8192, while a directory adds its size
            // unrounded. Links, sockets and devices add nothing.
            total += alignToBlockSize(static_cast<uint64_t>(st->st_size), blockSize);
        } else if (S_ISDIR(st->st_mode)) {
            total += static_cast<uint64_t>(st->st_size);
        }
        return WalkAction::Continue;
    });
    if (!r) return errorf("failed to calculate directory size for %s: %w", root, r.error());
    return total;
}

uint32_t deviceMajor(uint64_t dev) { return static_cast<uint32_t>((dev >> 8) & 0xfff); }

// The minor number is stored in two pieces: its low 8 bits at the bottom and the next 12 from bit
// 20 on. Minor 256 with major 0 is 0x100000, and the shift by 12 brings it back to 0x100.
uint32_t deviceMinor(uint64_t dev) { return static_cast<uint32_t>((dev & 0xff) | ((dev >> 12) & 0xfff00)); }

uint64_t makeDev(uint32_t major, uint32_t minor) {
    // The counterpart of deviceMajor and deviceMinor; the layouts must change together. Major 8
    // and minor 1 give 0x801.
    return (static_cast<uint64_t>(minor) & 0xff) | ((static_cast<uint64_t>(major) & 0xfff) << 8) |
           ((static_cast<uint64_t>(minor) & 0xfff00) << 12);
}

Result<void> createCharDevice(const std::string& p, mode_t perm, uint32_t major, uint32_t minor) {
    return makeNode(p, S_IFCHR, perm, makeDev(major, minor));
}

Result<void> createBlockDevice(const std::string& p, mode_t perm, uint32_t major, uint32_t minor) {
    return makeNode(p, S_IFBLK, perm, makeDev(major, minor));
}

Result<void> createWhiteoutFile(const std::string& p) { return makeNode(p, S_IFCHR, 0644, 0); }

Result<void> createNamedPipe(const std::string& p) {
    if (::mkfifo(p.c_str(), 0644) != 0) return sysErr("mkfifo", p);
    return {};
}

// Tells the node that createWhiteoutFile makes: a character device with number 0. The type must be
// tested too, because st_rdev is normally 0 for regular files as well.
bool isWhiteout(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == 0; }

Result<void> syncFileToDisk(const std::string& p) {
    // Asked first so that a missing file gets a plain message of its own instead of an open error.
    if (!TRY(fileExists(p))) return errorf("file does not exist: %s", p);
    auto fd = TRY_WRAP(openFd(p, O_RDWR), "failed to open file: %w");
    if (::fsync(fd.get()) != 0) return errorf("failed to sync file to disk: %w", sysError("sync", p, errno));
    TRY(fd.close(p));
    return {};
}

}  // namespace vt::file
