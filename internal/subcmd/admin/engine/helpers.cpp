/*
 * Locates the booted system layer and a tree's package database, turns overlayfs whiteouts into
 * marker files, and leaves empty files in place without writing through links. The conversion
 * first walks the tree and only collects paths; then it drops the other character devices and, for
 * each whiteout, creates the marker before removing the device. The lookup of the booted system ID
 * reads a parent file inside the data checkout and turns to the older file name only when the
 * newer one is absent.
 */
#include "internal/subcmd/admin/engine/helpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/fd.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/file/file.h"
#include "pkg/booted/booted.h"
#include "pkg/deployid/deployid.h"

namespace vt::admin {

namespace {

// Follows links, so a link counts only when its target can be reached; any stat failure reads as
// absent.
bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

// Reads the trimmed content of a small regular file.
Result<std::string> readTrimmed(const std::string& p) {
    std::string text = TRY(file::readFile(p));
    return std::string(strings::trimSpace(text));
}

}  // namespace

std::string getSystemLayerRoot() {
    struct stat st;
    // Only a missing directory leads to "/" here; other stat failures go on to the parent file,
    // and an unreadable parent file leads to "/" as well.
    if (::stat(std::string(kSystemDeployDir).c_str(), &st) != 0 && errno == ENOENT) return "/";
    auto id = deployid::ReadOstreeParentFile("/");
    if (!id) return "/";
    std::string dir = path::join(kSystemDeployDir, *id);
    if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) return "/";
    return dir;
}

std::string getDpkgDir(const std::string& root) {
    for (std::string_view candidate : kDpkgDirCandidates) {
        std::string dir = path::join(root, candidate);
        if (exists(path::join(dir, "status"))) return dir;
    }
    return "";
}

bool isWhiteoutFileInfo(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0); }

Result<bool> isWhiteoutFile(const std::string& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return errorf("failed to lstat %s: %w", p, sysError("lstat", p, errno));
    return isWhiteoutFileInfo(st);
}

Result<void> replaceCharFiles(const std::string& root) {
    logger().debugf("Replace char files in %s", root);
    std::vector<std::string> whiteouts, others;
    // The walk only fills the two lists, so the tree is not changed while it is being read. ENOENT
    // is skipped, which covers a root that does not exist and entries that vanish during the walk.
    auto walked = file::walkKinds(root, {S_IFCHR}, [&](const std::string& p, const struct stat* st, const Error* err) -> Result<file::WalkAction> {
        if (err) {
            if (isErrno(*err, ENOENT)) return file::WalkAction::Continue;
            return Unexpected(*err);
        }
        if (S_ISCHR(st->st_mode)) (isWhiteoutFileInfo(*st) ? whiteouts : others).push_back(p);
        return file::WalkAction::Continue;
    });
    if (!walked) return errorf("error walking the path: %w", walked.error());
    for (const auto& p : others) {
        // Made by a user in the tree: a commit cannot carry it, so it is left out, as a block
        // device is, and said so.
        logger().warningf("character device %s cannot be committed, leaving it out", p);
        if (::unlink(p.c_str()) != 0 && errno != ENOENT)
            return errorf("failed to remove char dev file %s: %w", p, sysError("remove", p, errno));
    }
    for (const auto& p : whiteouts) {
        logger().debug(std::source_location::current(), "Create whiteout file for:", p);
        // The marker comes first: if creating it fails, the whiteout is still there and a later
        // run finds it again. In the other order the record of the deletion would be lost.
        TRY_WRAP(createOSTreeWhiteoutFile(p), "failed to create whiteout file: %w");
        if (::unlink(p.c_str()) != 0) return errorf("error removing file: %w", sysError("remove", p, errno));
        logger().debug(std::source_location::current(), "Deleted file:", p);
    }
    return ok();
}

Result<void> createOSTreeWhiteoutFile(const std::string& p) {
    std::string dir = path::dir(p);
    TRY_WRAP(file::mkdirAll(dir, 0755), "failed to create directory %s: %w", dir);
    // A whiteout at "/layer/dir/b" gets the marker "/layer/dir/.ostree-wh.b".
    TRY_WRAP(createEmptyFile(path::join(dir, ".ostree-wh." + path::base(p))), "failed to create empty file: %w");
    return ok();
}

Result<void> createEmptyFile(const std::string& p, mode_t perm) {
    auto fail = [&](const char* op, int code) { return errorf("failed to create file %s: %w", p, sysError(op, p, code)); };
    std::string dir = path::dir(p), name = path::base(p);
    // The directory is reached without following a link, neither at it nor on the way (the
    // marks and flags lie in the installation's own directories).
    UniqueFd dirFd;
    if (path::isAbs(dir)) {
        auto opened = file::openFixedDir(dir);
        if (!opened) {
            // ELOOP, and an error that carries no errno, are passed on whole; other errors are
            // rebuilt from their code so that they read like the failures below.
            const Errno* e = as<Errno>(opened.error());
            if (isErrno(opened.error(), ELOOP) || !e) return errorf("failed to create file %s: %w", p, opened.error());
            return fail("open", e->code);
        }
        dirFd = std::move(*opened);
    } else {
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dfd < 0) return fail("open", errno);
        dirFd.reset(dfd);
    }
    // Another process may create or remove the name between two calls, so each pass starts again
    // with an exclusive create. After three passes that all met an existing entry, the result is
    // EEXIST.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // O_EXCL makes this fail for whatever already has the name, a dangling link included, so
        // success means the file is new and empty.
        int fd = ::openat(dirFd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm);
        if (fd >= 0) {
            UniqueFd f(fd);
            return ok();
        }
        // From here on the name was taken; other failures, such as a full disk, end the call.
        if (errno != EEXIST) return fail("open", errno);
        // Something is there: look at it without opening it for writing.
        int pfd = ::openat(dirFd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        // O_PATH only refers to the entry, so a FIFO cannot block here and a device is not opened.
        // If the entry has vanished meanwhile, the next pass can create it.
        if (pfd < 0) {
            if (errno == ENOENT) continue;
            return fail("open", errno);
        }
        UniqueFd pathFd(pfd);
        struct stat st;
        if (::fstat(pathFd.get(), &st) != 0) return fail("fstat", errno);
        // A file that shares its inode with other names (a repository object, a layer's file)
        // is replaced, never written.
        if (S_ISREG(st.st_mode) && st.st_nlink <= 1) {
            // Reopened through the descriptor, so the file truncated is the one examined.
            std::string self = "/proc/self/fd/" + std::to_string(pathFd.get());
            // The /proc entry leads to the inode held by pathFd, even if the name now points
            // elsewhere. O_NOFOLLOW must not be added, because that entry is itself a link.
            // O_TRUNC does the whole job, so closing the descriptor is enough.
            int wfd = ::open(self.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
            if (wfd >= 0) {
                UniqueFd w(wfd);
                return ok();
            }
            if (errno != ENOENT) return fail("open", errno);
            // No /proc: replace the file instead of writing into it.
        }
        // A directory is refused, never removed; other kinds are unlinked by name, and the next
        // pass creates the file.
        if (S_ISDIR(st.st_mode)) return fail("open", EISDIR);
        if (::unlinkat(dirFd.get(), name.c_str(), 0) != 0 && errno != ENOENT) return fail("remove", errno);
    }
    return fail("open", EEXIST);
}

Result<std::string> getBootedSystemDeployID() {
    std::string dir = TRY_WRAP(booted::GetBootedDataCheckoutDir(), "failed to get booted root upper dir: %w");
    // The order counts: in "/target/root/x" the second prefix is at the front only once the first
    // is cut, which leaves "/x".
    if (dir.starts_with(kChrootTargetPrefix)) {
        logger().debugf("Run in chroot by pellium");
        dir.erase(0, kChrootTargetPrefix.size());
    }
    if (dir.starts_with(kBootEnvRootPrefix)) {
        logger().debugf("Run in normal");
        dir.erase(0, kBootEnvRootPrefix.size());
    }
    auto first = readTrimmed(path::join(dir, deployid::kOstreeParentFile));
    if (first) return *first;
    // A newer file that exists but cannot be read is reported here, so an ID from the older file
    // does not hide the problem.
    if (!isErrno(first.error(), ENOENT)) return errorf("failed to read ostree parent file: %w", first.error());
    return TRY_WRAP(readTrimmed(path::join(dir, deployid::kLegacyOstreeParentFile)), "failed to read ostree parent file: %w");
}

}  // namespace vt::admin
