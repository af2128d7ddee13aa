// The export file's tar writer: headers, extended attributes and content of the trees and files.
#include "internal/subcmd/snapshot/exportfile/tar_writer.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "pkg/base/dir.h"
#include "pkg/base/fd.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"

namespace vt::snapshot::detail {

namespace {

// The names of a directory, sorted bytewise, "." and ".." left out.
Result<std::vector<std::string>> sortedNames(int dirfd, const std::string& shown) {
    // An open or read failure ends the walk with an error instead of returning a shortened list,
    // so no entry is dropped silently.
    DirStream d = TRY(DirStream::openAt(dirfd, shown));
    std::vector<std::string> names;
    while (const dirent* e = TRY(d.next())) names.emplace_back(e->d_name);
    // std::string compares bytes as unsigned values and ignores the locale, so the same set of
    // names gives the same entry order whatever order the file system returns them in.
    std::sort(names.begin(), names.end());
    return names;
}

// Every extended attribute of an open file (fd >= 0) or of the path itself (links not
// followed); `path` names it in errors.
Result<std::vector<std::pair<std::string, std::string>>> readXattrs(int fd, const std::string& path) {
    // Both lambdas choose the system call by `fd`. With -1 the "l" variants work on the path,
    // which reads a symlink's own attributes and not those of its target.
    auto list = [&](char* buf, size_t n) {
        return fd >= 0 ? ::flistxattr(fd, buf, n) : ::llistxattr(path.c_str(), buf, n);
    };
    auto get = [&](const char* name, void* buf, size_t n) {
        return fd >= 0 ? ::fgetxattr(fd, name, buf, n) : ::lgetxattr(path.c_str(), name, buf, n);
    };
    std::vector<std::pair<std::string, std::string>> out;
    std::vector<char> names;
    for (;;) {
        // The first call only asks for the size, the second fills the buffer. If the list grows in
        // between, ERANGE sends the loop back to ask again; if it shrinks, the resize below drops
        // the unused tail.
        ssize_t n = list(nullptr, 0);
        if (n < 0) {
            // A file system without extended attributes counts as a file that has none, so such
            // trees can still be archived.
            if (errno == ENOTSUP) return out;
            return sysErr("llistxattr", path);
        }
        if (n == 0) return out;
        names.resize(static_cast<size_t>(n));
        n = list(names.data(), names.size());
        if (n < 0) {
            if (errno == ERANGE) continue;
            return sysErr("llistxattr", path);
        }
        names.resize(static_cast<size_t>(n));
        break;
    }
    // The list holds names back to back, each ended by a NUL. For "user.a" and "user.b" it is 14
    // bytes long, and `pos` goes 0, 7, 14.
    for (size_t pos = 0; pos < names.size();) {
        std::string name(names.data() + pos);
        pos += name.size() + 1;
        if (name.empty()) continue;
        std::string value;
        for (;;) {
            ssize_t n = get(name.c_str(), nullptr, 0);
            if (n < 0) {
                // The attribute was removed after the list was read. It is left out and the
                // remaining ones are still collected.
                if (errno == ENODATA) break;
                return sysErr("lgetxattr", path);
            }
            value.resize(static_cast<size_t>(n));
            n = get(name.c_str(), value.data(), value.size());
            if (n < 0) {
                // The value grew between the size query and the read, so its size is asked for
                // again.
                if (errno == ERANGE) continue;
                if (errno == ENODATA) break;
                return sysErr("lgetxattr", path);
            }
            value.resize(static_cast<size_t>(n));
            out.emplace_back(name, std::move(value));
            break;
        }
    }
    return out;
}

// Null counts as ASCII, because the archive entry getters return null for a field that is not set.
bool nonAscii(const char* s) {
    if (!s) return false;
    for (; *s; ++s)
        if (static_cast<unsigned char>(*s) > 127) return true;
    return false;
}

// Whether a name of the entry needs the binary fallback of the pax writer.
bool hasNonAsciiName(struct archive_entry* e) {
    return nonAscii(archive_entry_pathname(e)) || nonAscii(archive_entry_symlink(e)) ||
           nonAscii(archive_entry_hardlink(e)) || nonAscii(archive_entry_uname(e)) || nonAscii(archive_entry_gname(e));
}

// Rounds half a second upwards: 10 s and 499'999'999 ns give 10, 10 s and 500'000'000 ns give 11.
time_t roundedSeconds(const struct timespec& ts) { return ts.tv_sec + (ts.tv_nsec >= 500'000'000 ? 1 : 0); }

// Adds up the lengths of regular files, descending through directory descriptors. Links, devices
// and the directories themselves add nothing, and a file with several hard links counts once for
// each name. The first failure ends the whole sum.
Result<uint64_t> dirSizeAt(int dirfd, const std::string& shown) {
    uint64_t total = 0;
    auto names = TRY(sortedNames(dirfd, shown));
    for (const auto& n : names) {
        struct stat st {};
        if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysErr("lstat", shown + "/" + n);
        if (S_ISREG(st.st_mode)) {
            total += static_cast<uint64_t>(st.st_size);
        } else if (S_ISDIR(st.st_mode)) {
            // If the directory was replaced by a link after fstatat, O_NOFOLLOW makes the open
            // fail, so the walk does not leave the tree.
            int raw = ::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (raw < 0) return sysErr("open", shown + "/" + n);
            UniqueFd sub(raw);
            total += TRY(dirSizeAt(sub.get(), shown + "/" + n));
        }
    }
    return total;
}

}  // namespace

// An ID without a name is cached too, as an empty optional, so it is not looked up again for every
// file it owns. The returned pointer refers to the map's own element, which stays in place when
// the map grows, so it is valid as long as the cache.
const std::string* NameCache::user(uid_t uid) {
    auto it = users_.find(uid);
    if (it == users_.end()) {
        std::optional<std::string> name;
        std::vector<char> buf(16384);
        struct passwd pw {};
        struct passwd* res = nullptr;
        // A return of 0 with a null `res` means that there is no such user, hence both tests.
        // `pw_name` points into `buf`, so it is copied before the buffer goes away.
        if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res) name = res->pw_name;
        it = users_.emplace(uid, std::move(name)).first;
    }
    return it->second ? &*it->second : nullptr;
}

// Works as user() does, with a map of its own because a user and a group may share the same
// number.
const std::string* NameCache::group(gid_t gid) {
    auto it = groups_.find(gid);
    if (it == groups_.end()) {
        std::optional<std::string> name;
        std::vector<char> buf(16384);
        struct group gr {};
        struct group* res = nullptr;
        if (getgrgid_r(gid, &gr, buf.data(), buf.size(), &res) == 0 && res) name = res->gr_name;
        it = groups_.emplace(gid, std::move(name)).first;
    }
    return it->second ? &*it->second : nullptr;
}

// libarchive returns null when it has recorded no error; the fallback keeps a null pointer out of
// std::string.
std::string TarWriter::archiveError() const {
    const char* s = archive_error_string(a_);
    return s ? s : "unknown archive error";
}

// Fills an entry from the stat data alone; extended attributes are added later by addXattrs.
// `linkText` is used for symlinks only. Sockets and unknown types are refused, which ends the
// export of the tree that holds them.
Result<Entry> TarWriter::headerFor(const struct stat& st, const std::string& name, const std::string& linkText) {
    Entry e(archive_entry_new());
    if (!e) return errorf("out of memory");
    archive_entry_set_pathname(e.get(), name.c_str());
    switch (st.st_mode & S_IFMT) {
        case S_IFDIR: archive_entry_set_filetype(e.get(), AE_IFDIR); break;
        case S_IFREG:
            archive_entry_set_filetype(e.get(), AE_IFREG);
            // The header promises this many bytes, so copyContent must be given the same st_size.
            archive_entry_set_size(e.get(), st.st_size);
            break;
        case S_IFLNK:
            archive_entry_set_filetype(e.get(), AE_IFLNK);
            archive_entry_set_symlink(e.get(), linkText.c_str());
            break;
        case S_IFCHR:
            archive_entry_set_filetype(e.get(), AE_IFCHR);
            archive_entry_set_rdev(e.get(), st.st_rdev);
            break;
        case S_IFBLK:
            archive_entry_set_filetype(e.get(), AE_IFBLK);
            archive_entry_set_rdev(e.get(), st.st_rdev);
            break;
        case S_IFIFO: archive_entry_set_filetype(e.get(), AE_IFIFO); break;
        case S_IFSOCK: return errorf("sockets are not supported: %s", name);
        default: return errorf("unsupported file type %o: %s", st.st_mode & S_IFMT, name);
    }
    // The mask removes the type bits and keeps setuid, setgid and sticky: 0104755 becomes 04755.
    archive_entry_set_perm(e.get(), st.st_mode & 07777);
    archive_entry_set_uid(e.get(), st.st_uid);
    archive_entry_set_gid(e.get(), st.st_gid);
    // An ID without a name leaves the field unset, and the entry then carries the number alone.
    if (auto* u = names_.user(st.st_uid)) archive_entry_copy_uname(e.get(), u->c_str());
    if (auto* g = names_.group(st.st_gid)) archive_entry_copy_gname(e.get(), g->c_str());
    // Whole seconds: the header then needs no extended record for the time.
    archive_entry_set_mtime(e.get(), roundedSeconds(st.st_mtim), 0);
    return e;
}

// Call this before writeHeader, since the attributes go out with the header. `path` is read only
// when `fd` is negative, while `shownName` appears in the wrapping message.
Result<void> TarWriter::addXattrs(struct archive_entry* e, int fd, const std::string& path, const std::string& shownName) {
    auto attrs = TRY_WRAP(readXattrs(fd, path), "failed to get xattrs for %s: %w", shownName);
    for (auto& [k, v] : attrs) archive_entry_xattr_add_entry(e, k.c_str(), v.data(), v.size());
    return ok();
}

Result<void> TarWriter::writeHeader(struct archive_entry* e, const std::string& name) {
    int rc = archive_write_header(a_, e);
    // Names are bytes. The pax writer stores them as UTF-8 records; one it cannot translate
    // (in the C locale this program runs in, any byte above 127) it stores unchanged under
    // "hdrcharset=BINARY" for that entry alone and says so with a warning: that fallback
    // is what keeps every name as it was, and the entries of ASCII names as they always were.
    if (rc == ARCHIVE_WARN && hasNonAsciiName(e)) rc = ARCHIVE_OK;
    // ARCHIVE_WARN is below ARCHIVE_OK as well, so a warning on an entry whose names are all ASCII
    // is an error here.
    if (rc < ARCHIVE_OK) {
        return errorf("failed to write tar header for %s: %w", name, streamError());
    }
    return ok();
}

// Moves the content in rounds: get room from the sink, read into it, mark it filled, then pass the
// same memory to the archive. The header must already be written, and `sink` must be set unless
// `size` is 0, in which case nothing is done.
Result<void> TarWriter::copyContent(int fd, int64_t size, const std::string& shown) {
    int64_t left = size;
    while (left > 0) {
        // Read straight into the stream's current piece: the archive writer passes the bytes
        // on unchanged, so they take no copy.
        auto [room, cap] = sink->space(static_cast<size_t>(left));
        if (!room) return Unexpected(streamError());
        ssize_t r;
        do {
            r = ::read(fd, room, cap);
        } while (r < 0 && errno == EINTR);
        if (r < 0) return sysErr("read", shown);
        // The header has already announced `size` bytes, so a short file cannot be completed. With
        // 100 announced and 60 left in the file, one round reads 60, the next reads 0 while `left`
        // is 40, and the copy fails.
        if (r == 0) return errorf("%s shrank while being archived", shown);
        if (tracker_) tracker_->addAndReport(static_cast<uint64_t>(r));
        auto n = static_cast<size_t>(r);
        sink->filled(n);
        const char* p = room;
        size_t rest = n;
        // The archive may accept fewer bytes than offered, so the rest is offered again. A result
        // of 0 counts as failure, as the loop would otherwise never end.
        while (rest > 0) {
            la_ssize_t w = archive_write_data(a_, p, rest);
            if (w <= 0) return Unexpected(streamError());
            p += w;
            rest -= static_cast<size_t>(w);
        }
        if (!sink->settled()) return errorf("archive writer kept part of %s", shown);
        left -= r;
    }
    return ok();
}

// Looks for the most specific cause first: the error pending in the sink, then the worker's, and
// only then libarchive's own text. Without a sink only the last is available.
Error TarWriter::streamError() {
    if (sink && !sink->pending.empty()) return sink->pending;
    if (sink) {
        if (Error e = sink->workerError(); !e.empty()) return e;
    }
    return Error(archiveError());
}

Result<void> TarWriter::finishEntry() {
    if (archive_write_finish_entry(a_) < ARCHIVE_OK) return Unexpected(streamError());
    return ok();
}

// One tree: pre-order, names sorted within each directory.
Result<void> addDirToTar(TarWriter& w, int dirfd, const std::string& dirPath, const std::string& entryPrefix) {
    // The names are collected before the first entry is written. One that disappears before its
    // turn fails at fstatat and ends the export.
    auto names = TRY(sortedNames(dirfd, dirPath));
    for (const auto& n : names) {
        std::string path = dirPath + "/" + n;
        std::string name = entryPrefix + "/" + n;
        struct stat st {};
        if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysErr("lstat", path);
        std::string linkText;
        if (S_ISLNK(st.st_mode)) {
            // readlinkat cuts a long target without an error, so a full buffer is taken as
            // possibly cut and doubled. A link with st_size 10 starts with 65 bytes; if its target
            // now has 65 or more, the read fills the buffer and is repeated with 130.
            std::string buf(static_cast<size_t>(std::max<off_t>(st.st_size, 64)) + 1, '\0');
            for (;;) {
                ssize_t r = ::readlinkat(dirfd, n.c_str(), buf.data(), buf.size());
                if (r < 0) {
                    return errorf("Failed to resolve symlink for %q: %w", path, sysError("readlink", path, errno));
                }
                if (static_cast<size_t>(r) < buf.size()) {
                    linkText.assign(buf.data(), static_cast<size_t>(r));
                    break;
                }
                buf.resize(buf.size() * 2);
            }
        }
        Entry e = TRY_WRAP(w.headerFor(st, name, linkText), "failed to create tar header: %w");
        UniqueFd fd;
        // Only files and directories are opened. Opening a FIFO for reading would wait for a
        // writer, and a symlink is described by its text.
        if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) {
            int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0);
            int raw = ::openat(dirfd, n.c_str(), flags);
            if (raw < 0) {
                Error err = sysError("open", path, errno);
                if (S_ISREG(st.st_mode)) return errorf("failed to open file: %w", err);
                return Unexpected(err);
            }
            fd.reset(raw);
        }
        // Through the open file where there is one: no second walk of the path.
        TRY(w.addXattrs(e.get(), fd ? fd.get() : -1, path, path));
        // The order is fixed: attributes are in the entry before its header goes out, content
        // follows the header, and finishEntry closes the entry before the next one begins.
        TRY(w.writeHeader(e.get(), name));
        if (S_ISREG(st.st_mode)) {
            TRY_WRAP(w.copyContent(fd.get(), st.st_size, path), "failed to write file content for %s: %w", name);
        }
        TRY_WRAP(w.finishEntry(), "failed to write file content for %s: %w", name);
        // The subtree is read through the descriptor opened above, so it belongs to the directory
        // whose header was just written. One descriptor stays open for each level of nesting.
        if (S_ISDIR(st.st_mode)) TRY(addDirToTar(w, fd.get(), path, name));
    }
    return ok();
}

// Type, size, attributes and content all come from one open descriptor, so they describe the same
// file even if the path is replaced meanwhile.
Result<void> addFileToTar(TarWriter& w, const std::string& name, const std::string& path) {
    UniqueFd fd = TRY_WRAP(openFd(path, O_RDONLY), "failed to open file %s: %w", path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return errorf("failed to stat file %s: %w", path, sysError("fstat", path, errno));
    if (!S_ISREG(st.st_mode)) return errorf("failed to stat file %s: not a regular file", path);
    Entry e = TRY(w.headerFor(st, name, ""));
    // headerFor has set the names of owner and group. They are removed again, so a single file
    // carries only the numeric IDs.
    archive_entry_set_uname(e.get(), nullptr);
    archive_entry_set_gname(e.get(), nullptr);
    auto attrs = TRY_WRAP(readXattrs(fd.get(), path), "failed to get xattrs for %s: %w", path);
    for (auto& [k, v] : attrs) archive_entry_xattr_add_entry(e.get(), k.c_str(), v.data(), v.size());
    // The entry is stored under `name`, which headerFor has set; `path` is passed here only for
    // the error text.
    TRY(w.writeHeader(e.get(), path));
    TRY_WRAP(w.copyContent(fd.get(), st.st_size, path), "failed to write file content for %s: %w", path);
    TRY_WRAP(w.finishEntry(), "failed to write file content for %s: %w", path);
    return ok();
}

// The synthetic "extra/var" directory of an extra tree that lacks one.
Result<void> addEmptyExtraVar(TarWriter& w) {
    // The zeroed stat makes the entry belong to user 0 and group 0; only mode and time are filled
    // in.
    struct stat st {};
    st.st_mode = S_IFDIR | 0755;
    clock_gettime(CLOCK_REALTIME, &st.st_mtim);
    std::string name = std::string(kExtraTreeKey) + "/" + std::string(kExtraVarDir);
    Entry e = TRY_WRAP(w.headerFor(st, name, ""), "failed to create tar header: %w");
    TRY(w.writeHeader(e.get(), name));
    return w.finishEntry();
}

// Only ENOENT counts as missing. After any other failure the result is false, so the later open of
// the directory reports the real error. A dangling link exists and gives false too.
bool isMissingDir(const std::string& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace vt::snapshot::detail

namespace vt::snapshot {

// A link at `dir` itself is followed, as O_NOFOLLOW is not given; links below it are not.
Result<uint64_t> dirSize(const std::string& dir) {
    int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (raw < 0) return sysErr("open", dir);
    UniqueFd fd(raw);
    return detail::dirSizeAt(fd.get(), dir);
}

Result<uint64_t> calculateTotalSize(const TreeTable& dirs, const TreeTable& files) {
    uint64_t total = 0;
    for (const auto& [key, dir] : dirs) {
        // Only the extra tree may be absent and then adds 0. Any other missing tree makes dirSize
        // fail.
        if (key == kExtraTreeKey && detail::isMissingDir(dir)) continue;
        total += TRY(dirSize(dir));
    }
    for (const auto& [name, file] : files) {
        struct stat st {};
        // Single files are measured through links, unlike the entries inside a tree.
        if (::stat(file.c_str(), &st) != 0) return sysErr("stat", file);
        if (S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_size);
    }
    return total;
}

}  // namespace vt::snapshot
