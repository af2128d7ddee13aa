/*
 * Does the merger's file system work below an open directory descriptor: listing, extended
 * attributes, owner and mode, recursive removal, content copying, socket files and disk usage. The
 * attribute calls go through four small wrappers that act on an open descriptor or else on a
 * /proc/self/fd path, and reading, filtering and syncing are built on those. Removal and usage
 * recurse by opening each subdirectory relative to its parent, holding one descriptor per level.
 * Failures come back as Result errors, while several steps treat an entry that has vanished as
 * done. Apart from the generator behind temporary names, nothing is kept between calls.
 */
#include "internal/overlay/fsat.h"
#include "pkg/base/dir.h"
#include "pkg/file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace vt::overlay::detail {

// Reads the whole listing before returning, so callers may remove or move entries of the directory
// while they go through it. Sorting gives a merge the same order on each run, whatever order the
// filesystem reports; the order is by byte, so "Z" comes before "a".
Result<std::vector<DirName>> readDirNames(int dirfd, const std::string& shown) {
    DirStream d = TRY(DirStream::openAt(dirfd, shown));
    std::vector<DirName> names;
    while (const dirent* de = TRY(d.next())) names.push_back({de->d_name, de->d_type});
    std::sort(names.begin(), names.end());
    return names;
}

// Keeps the order of readDirNames and drops the types; the names are moved out, since the entries
// die here anyway.
Result<std::vector<std::string>> readNames(int dirfd, const std::string& shown) {
    auto entries = TRY(readDirNames(dirfd, shown));
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (auto& e : entries) names.push_back(std::move(e.name));
    return names;
}

// For descriptor 7, the name "f" gives "/proc/self/fd/7/f" and an empty name gives
// "/proc/self/fd/7", the directory itself. It needs /proc mounted, and works only in this process
// while the descriptor stays open.
std::string fdPath(int dirfd, const std::string& name) {
    std::string p = "/proc/self/fd/" + std::to_string(dirfd);
    if (!name.empty()) p += "/" + name;
    return p;
}

namespace {

// Like the three wrappers below, it prefers the descriptor and falls back to the name. The l* form
// stops at a link in the last component, while the descriptor part of the path still leads into
// the directory.
ssize_t xList(const XattrTarget& t, char* buf, size_t size) {
    if (t.fd >= 0) return ::flistxattr(t.fd, buf, size);
    return ::llistxattr(fdPath(t.dirfd, t.name).c_str(), buf, size);
}

ssize_t xGet(const XattrTarget& t, const char* name, void* buf, size_t size) {
    if (t.fd >= 0) return ::fgetxattr(t.fd, name, buf, size);
    return ::lgetxattr(fdPath(t.dirfd, t.name).c_str(), name, buf, size);
}

int xSet(const XattrTarget& t, const char* name, const void* v, size_t size) {
    if (t.fd >= 0) return ::fsetxattr(t.fd, name, v, size, 0);
    return ::lsetxattr(fdPath(t.dirfd, t.name).c_str(), name, v, size, 0);
}

int xRemove(const XattrTarget& t, const char* name) {
    if (t.fd >= 0) return ::fremovexattr(t.fd, name);
    return ::lremovexattr(fdPath(t.dirfd, t.name).c_str(), name);
}

// The list can grow between two calls, so the size is never taken as settled: ERANGE asks for the
// current need, adds 1024 bytes of slack and tries again.
Result<std::vector<std::string>> listNames(const XattrTarget& t) {
    std::vector<char> buf(1024);
    for (;;) {
        ssize_t n = xList(t, buf.data(), buf.size());
        if (n < 0) {
            if (errno == ERANGE) {
                ssize_t need = xList(t, nullptr, 0);
                if (need < 0) continue;
                buf.resize(static_cast<size_t>(need) + 1024);
                continue;
            }
            // A filesystem without extended attributes has none to list.
            if (errno == ENODATA || errno == ENOTSUP) return std::vector<std::string>{};
            return errorf("failed to list xattrs for %s: %w", t.shown,
                          sysError("llistxattr", t.shown, errno));
        }
        std::vector<std::string> names;
        // The kernel returns names back to back, each ended by a NUL. "user.a" and "user.bc" fill
        // 15 bytes, so i goes 0, 7, 15 and the loop ends. strnlen is bounded by the bytes left, so
        // the scan cannot run past what was returned.
        for (ssize_t i = 0; i < n;) {
            size_t len = ::strnlen(buf.data() + i, static_cast<size_t>(n - i));
            if (len > 0) names.emplace_back(buf.data() + i, len);
            i += static_cast<ssize_t>(len) + 1;
        }
        return names;
    }
}

// The value, or nullopt when the attribute is absent.
Result<std::optional<std::string>> getValue(const XattrTarget& t, const std::string& name) {
    // Most values fit the first buffer, which saves a separate call for the size. The result is
    // cut to the length returned and not at a NUL, because values may be binary; an empty value
    // stays distinct from an absent attribute.
    std::string value(256, '\0');
    for (;;) {
        ssize_t n = xGet(t, name.c_str(), value.data(), value.size());
        if (n >= 0) {
            value.resize(static_cast<size_t>(n));
            return std::optional<std::string>(std::move(value));
        }
        if (errno == ERANGE) {
            ssize_t need = xGet(t, name.c_str(), nullptr, 0);
            // The second query may fail or report 0 if the value changed in between; doubling, 256
            // to 512 and so on, still makes progress then.
            value.resize(need > 0 ? static_cast<size_t>(need) + 256 : value.size() * 2);
            continue;
        }
        if (errno == ENODATA) return std::optional<std::string>();
        return errorf("failed to get xattr %s for %s: %w", name, t.shown,
                      sysError("lgetxattr", t.shown, errno));
    }
}

// With Skip and Drop, "trusted.overlay.opaque" is left out like the rest of its prefix; with Skip
// and Keep it alone passes. A name such as "user.a" passes in each combination.
bool skipName(const std::string& name, OverlayAttrs overlay, OpaqueMarker opaque) {
    if (overlay == OverlayAttrs::Keep || !name.starts_with(kOverlayXattrPrefix)) return false;
    return !(opaque == OpaqueMarker::Keep && name == kOpaqueXattr);
}

}  // namespace

// Filters before reading, so a left-out attribute costs no value query and cannot fail the call. A
// filesystem without attributes yields an empty list.
Result<std::vector<Xattr>> getXattrs(const XattrTarget& t, OverlayAttrs overlay, OpaqueMarker opaque) {
    auto names = TRY(listNames(t));
    std::vector<Xattr> out;
    out.reserve(names.size());
    for (auto& n : names) {
        if (skipName(n, overlay, opaque)) continue;
        auto v = TRY(getValue(t, n));
        // Removed between listing and reading: nothing to carry over.
        if (!v) continue;
        out.push_back({std::move(n), std::move(*v)});
    }
    return out;
}

// Existing attributes of the same name are overwritten and others stay. It stops at the first
// failure, with the earlier attributes already set.
Result<void> setXattrs(const XattrTarget& t, const std::vector<Xattr>& attrs) {
    for (const auto& a : attrs) {
        if (xSet(t, a.name.c_str(), a.value.data(), a.value.size()) != 0)
            return errorf("failed to set xattr %s for %s: %w", a.name, t.shown,
                          sysError("lsetxattr", t.shown, errno));
    }
    return {};
}

Result<bool> isOpaque(const XattrTarget& t) {
    // The marker is one byte, so a small buffer is enough: "y" gives n = 1 and counts, "yes" gives
    // n = 3 and does not, and anything over 8 bytes ends in ERANGE.
    char v[8];
    ssize_t n = xGet(t, std::string(kOpaqueXattr).c_str(), v, sizeof v);
    if (n < 0) {
        if (errno == ENODATA || errno == ENOTSUP) return false;
        if (errno == ERANGE) return false;  // longer than any "y"
        return errorf("failed to get xattr %s for %s: %w", kOpaqueXattr, t.shown,
                      sysError("lgetxattr", t.shown, errno));
    }
    return n == 1 && (v[0] == 'y' || v[0] == 'Y');
}

Result<void> setOpaque(const XattrTarget& t) {
    // The constant is a string_view, which promises no ending NUL, hence the temporary string for
    // the C call.
    if (xSet(t, std::string(kOpaqueXattr).c_str(), "y", 1) != 0)
        return errorf("failed to set opaque directory attribute for %s: %w", t.shown,
                      sysError("lsetxattr", t.shown, errno));
    return {};
}

// The order matters: a change of owner can clear the set-user-ID and set-group-ID bits and drop
// file capabilities, so the mode comes after the owner and the attributes come last.
Result<void> syncMetadata(const struct stat& srcSt, const XattrTarget& src, const XattrTarget& dst,
                          ExtraAttrs extra, OpaqueMarker opaque) {
    int rc = dst.fd >= 0 ? ::fchown(dst.fd, srcSt.st_uid, srcSt.st_gid)
                         : ::fchownat(dst.dirfd, dst.name.c_str(), srcSt.st_uid, srcSt.st_gid,
                                      AT_SYMLINK_NOFOLLOW);
    if (rc != 0)
        return errorf("failed to sync owner for %s: %w", dst.shown, sysError("lchown", dst.shown, errno));
    if (!S_ISLNK(srcSt.st_mode)) {
        // Keeps the set-ID and sticky bits along with the nine permission bits and drops the file
        // type.
        mode_t mode = srcSt.st_mode & 07777;
        // The destination is a node this merge created, never a link: following is harmless.
        rc = dst.fd >= 0 ? ::fchmod(dst.fd, mode) : ::fchmodat(dst.dirfd, dst.name.c_str(), mode, 0);
        if (rc != 0)
            return errorf("failed to sync mode for %s: %w", dst.shown, sysError("chmod", dst.shown, errno));
    }
    auto attrs = getXattrs(src, OverlayAttrs::Skip, opaque);
    if (!attrs) {
        // A source that vanished meanwhile has nothing more to give.
        if (isErrno(attrs.error(), ENOENT)) return {};
        return errorf("failed to sync xattrs for %s: %w", dst.shown,
                      newError("failed to get xattrs for %s: %w", src.shown, attrs.error()));
    }
    if (extra == ExtraAttrs::Remove) {
        // Read with the same filter as the source. With OpaqueMarker::Drop the destination's own
        // overlay attributes never show up in this list, so they are never removed here.
        auto have = getXattrs(dst, OverlayAttrs::Skip, opaque);
        if (!have)
            return errorf("failed to sync xattrs for %s: %w", dst.shown,
                          newError("failed to get xattrs for %s: %w", dst.shown, have.error()));
        for (const auto& h : *have) {
            bool wanted = std::any_of(attrs->begin(), attrs->end(),
                                      [&](const Xattr& a) { return a.name == h.name; });
            if (wanted) continue;
            // An attribute that is already gone is what was wanted, so ENODATA passes.
            if (xRemove(dst, h.name.c_str()) != 0 && errno != ENODATA)
                return errorf("failed to sync xattrs for %s: %w", dst.shown,
                              newError("failed to remove xattr %s for %s: %w", h.name, dst.shown,
                                       sysError("lremovexattr", dst.shown, errno)));
        }
    }
    auto set = setXattrs(dst, *attrs);
    if (!set)
        return errorf("failed to sync xattrs for %s: %w", dst.shown,
                      newError("failed to set xattrs for %s: %w", dst.shown, set.error()));
    return {};
}

namespace {

// Works with removeAllAt in mutual recursion. The names are read in full first, so deleting does
// not disturb a listing in progress.
Result<void> removeContent(int fd, const std::string& shown) {
    auto names = TRY(readNames(fd, shown));
    for (const auto& n : names) TRY(removeAllAt(fd, n, shown + "/" + n));
    return {};
}

}  // namespace

Result<void> removeAllAt(int dirfd, const std::string& name, const std::string& shown) {
    // Tries the entry as a plain file first, which needs no status query for the common case.
    // Links are unlinked themselves, not their targets.
    if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    if (errno != EISDIR) {
        int e = errno;
        struct stat st;
        // Linux answers EISDIR for a directory, but POSIX allows EPERM. That code also means a
        // real refusal, so a status query decides: only a directory goes on to the recursive part.
        if (e != EPERM || ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode))
            return sysErr("unlinkat", shown, e);
    }
    // O_NOFOLLOW keeps the removal inside the tree if the directory has been swapped for a link
    // since the unlink attempt.
    int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
        if (errno == ENOENT) return {};
        return sysErr("open", shown);
    }
    UniqueFd subFd(sub);
    TRY(removeContent(subFd.get(), shown));
    subFd.reset();
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return sysErr("unlinkat", shown);
    return {};
}

std::string tempName(std::string_view prefix) {
    // One generator per thread, so no lock is needed. The number has at most ten digits and
    // uniqueness is not checked, so the caller's create call must refuse an existing name.
    static thread_local std::mt19937_64 rng(std::random_device{}());
    return std::string(prefix) + std::to_string(rng() % 10000000000ULL);
}

// Both calls use and advance the descriptors' own positions, so a switch from copy_file_range to
// sendfile goes on at the byte reached. One call moves at most 1 GiB, and 0 bytes means the end of
// the source.
Result<void> copyContent(int from, int to, const std::string& shownFrom, const std::string& shownTo) {
    bool useRange = true;
    for (;;) {
        ssize_t n;
        if (useRange) {
            n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
            if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                          errno == EOPNOTSUPP || errno == EBADF)) {
                // These codes say the pair of files or the kernel does not support the call, not
                // that the copy failed, so sendfile takes over for the rest.
                useRange = false;
                continue;
            }
        } else {
            n = ::sendfile(to, from, nullptr, 1 << 30);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            return errorf("failed to copy %s to %s: %w", shownFrom, shownTo,
                          sysError("copy", shownTo, errno));
        }
        if (n == 0) return {};
    }
}

Result<void> createSocketAt(int dirfd, const std::string& name, const std::string& shown) {
    TRY_WRAP(removeAllAt(dirfd, name, shown), "failed to remove existing socket file: %w");
    // Binding is what creates the file. The socket closes on return and the file stays, with
    // nobody listening on it.
    int s = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return errorf("failed to create socket: %w", sysError("socket", "", errno));
    UniqueFd sock(s);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Bound through the directory's descriptor, so that neither a long path nor a link inside
    // the layer matters.
    constexpr size_t kMax = sizeof addr.sun_path - 1;
    std::string target = fdPath(dirfd, name);
    // With descriptor 7 the prefix "/proc/self/fd/7/" takes 16 bytes; Linux has 108 in sun_path
    // and one is left for the NUL, so names up to 91 bytes take this way.
    if (target.size() <= kMax) {
        std::memcpy(addr.sun_path, target.data(), target.size());
        if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            return errorf("failed to bind socket: %w", sysError("bind", shown, errno));
        return {};
    }
    if (name.size() > kMax)
        return errorf("%w: socket file name %q exceeds %d bytes",
                      newError("unix socket path exceeds sun_path limit"), name, kMax);
    // A name too long for the descriptor path: bind it from inside the directory for a moment.
    int cwd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (cwd < 0) return errorf("failed to get current working directory: %w", sysError("open", ".", errno));
    // Held open to find the way back: the working directory belongs to the whole process, so it
    // must be restored whether or not the bind worked.
    UniqueFd cwdFd(cwd);
    if (::fchdir(dirfd) != 0)
        return errorf("failed to change directory to socket parent %s: %w", path::dir(shown),
                      sysError("chdir", path::dir(shown), errno));
    std::memcpy(addr.sun_path, name.data(), name.size());
    int rc = ::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Saved because the fchdir below may overwrite errno.
    int bindErr = errno;
    if (::fchdir(cwdFd.get()) != 0 && rc == 0)
        return errorf("failed to restore working directory %s after binding socket: %w", ".",
                      sysError("chdir", ".", errno));
    if (rc != 0) return errorf("failed to bind socket: %w", sysError("bind", shown, bindErr));
    return {};
}

// With 4096-byte blocks, a directory of size 4096 holding a 5000-byte file and a link gives 4096 +
// 8192 + 0 = 12288. A file with two names in the tree counts twice.
Result<uint64_t> diskUsageAt(int dirfd, const std::string& name, uint64_t blockSize,
                             const std::string& shown) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return uint64_t{0};
        return errorf("walk error for %s: %w", shown, sysError("lstat", shown, errno));
    }
    if (S_ISREG(st.st_mode)) return file::alignToBlockSize(static_cast<uint64_t>(st.st_size), blockSize);
    if (!S_ISDIR(st.st_mode)) return uint64_t{0};
    uint64_t total = static_cast<uint64_t>(st.st_size);
    int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
        if (errno == ENOENT) return uint64_t{0};
        return errorf("walk error for %s: %w", shown, sysError("open", shown, errno));
    }
    UniqueFd subFd(sub);
    auto names = TRY_WRAP(readNames(subFd.get(), shown), "walk error for %s: %w", shown);
    for (const auto& n : names) total += TRY(diskUsageAt(subFd.get(), n, blockSize, shown + "/" + n));
    return total;
}

}  // namespace vt::overlay::detail
