/*
 * Moves the files of chosen packages out of a data tree into a checkout of a system commit, then
 * commits that checkout as the new system commit. migrateToSystem drives the run: it makes the
 * checkout, puts the data tree's top-level links in order, migrates one package list after
 * another, commits, and records the new commit in the data tree. The paths come from dpkg list
 * files and are resolved through TreeRoot, so that links in either tree are followed within that
 * tree. The size calculation applies the same skip rules as the move without changing anything.
 * Both share a process-wide cache of opaque directories keyed by path, which has to be emptied
 * when the trees behind those paths change.
 */
#include "internal/subcmd/admin/deploy/migration.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string_view>

#include "internal/subcmd/admin/deploy/recovery.h"
#include "internal/subcmd/admin/engine/helpers.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/fd.h"
#include "pkg/base/path.h"
#include "pkg/deployid/deployid.h"
#include "pkg/dpkg/dpkg.h"
#include "pkg/file/file.h"
#include "pkg/ostree/ostree.h"
#include "pkg/xattrutil/xattrutil.h"

namespace vt::admin {

namespace {

constexpr std::string_view kDpkgInfoRel = "usr/lib/dpkg/var/info";
// The checkout made below this directory asks for hard links (-H), which cannot cross filesystems,
// so this place and the repository have to be on the same one.
constexpr std::string_view kSysTempParent = "/sysroot/ostree";
constexpr std::string_view kSymlinkDirs[] = {"bin", "lib", "lib64", "sbin"};

// Directories known to be opaque, by path; filled by isPathInOpaqueDir, emptied per merge.
std::map<std::string, bool>& opaqueCache() {
    // Built on first use and shared by all callers without a lock, so calls that reach it must not
    // run at the same time.
    static std::map<std::string, bool> cache;
    return cache;
}

// A tree's root, for resolving the paths that its package lists name. Links inside the tree
// are followed as the running system would follow them (an absolute target counts from the
// tree's root), and nothing outside the tree is ever reached: openat2 with RESOLVE_IN_ROOT.
class TreeRoot {
public:
    // Give the root by its real, absolute path. dir() compares the kernel's resolved name with
    // this text, so a root reached through a link would fail that check. The descriptor stays on
    // the opened directory even if its name later changes.
    static Result<TreeRoot> open(const std::string& root) {
        int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return sysErr("open", root);
        return TreeRoot(path::clean(root), UniqueFd(fd));
    }

    const std::string& path() const { return root_; }

    // The real path of the existing directory `rel` (or the root for "" and "/"), every link on
    // the way resolved inside the tree. ENOENT when it is missing.
    Result<std::string> dir(const std::string& rel) const {
        // The added slash brings inputs to one form: "usr/lib" and "/usr/lib" both become
        // "/usr/lib", and the + 1 below then drops one known character to get a name relative to
        // the root descriptor.
        std::string r = path::clean("/" + rel);
        if (r == "/") return root_;
        // Zeroed because openat2 refuses a nonzero mode when no file is being created.
        struct open_how how{};
        how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
        long fd = ::syscall(SYS_openat2, fd_.get(), r.c_str() + 1, &how, sizeof how);
        if (fd < 0) return sysErr("open", path::join(root_, r));
        UniqueFd d(static_cast<int>(fd));
        char buf[PATH_MAX];
        // The /proc entry of the descriptor reads as the path of the directory that was really
        // opened, so /proc must be mounted. readlink adds no terminator and cuts long names
        // silently, so a result that fills the whole buffer is treated as too long rather than
        // used.
        ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(d.get())).c_str(), buf, sizeof buf);
        if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return sysErr("readlink", path::join(root_, r), n < 0 ? errno : ENAMETOOLONG);
        std::string real(buf, static_cast<size_t>(n));
        // The kernel has kept the walk inside the root; the text check guards a renamed root.
        if (!path::within(root_, real)) return errorf("%s resolves outside %s", path::join(root_, r), root_);
        return real;
    }

    // The content of the regular file `rel`, links (the last one too) resolved inside the tree.
    Result<std::string> readFile(const std::string& rel) const {
        std::string r = path::clean("/" + rel);
        struct open_how how{};
        // O_NONBLOCK keeps the open from waiting for a writer if the name turns out to be a FIFO.
        how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
        how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
        long fd = ::syscall(SYS_openat2, fd_.get(), r.c_str() + 1, &how, sizeof how);
        if (fd < 0) return sysErr("open", path::join(root_, r));
        UniqueFd f(static_cast<int>(fd));
        return readRegularFd(f.get(), path::join(root_, r));
    }

    // The path of `rel` with its parent resolved inside the tree and the last element as it is
    // (not followed).
    Result<std::string> entry(const std::string& rel) const {
        std::string r = path::clean("/" + rel);
        if (r == "/") return root_;
        // Only the parent has to exist; the last element may be missing. With "lib" linking to
        // "usr/lib", "/lib/a.so" becomes <root>/usr/lib/a.so. A missing parent comes back as
        // ENOENT, which callers treat like a missing file.
        return path::join(TRY(dir(path::dir(r))), path::base(r));
    }

    // Makes the directory `rel` and its missing parents (mode `perm`) inside the tree.
    Result<std::string> mkdirAll(const std::string& rel, mode_t perm) const {
        std::string r = path::clean("/" + rel);
        auto existing = dir(r);
        // Only ENOENT leads to creation; an existing directory or another error is returned as it
        // is. The recursion ends at the root at the latest, since dir("/") succeeds without a
        // lookup. For "/a/b/c" with only "/a" present, it climbs to "/a", then makes "b" and "c"
        // on the way back.
        if (existing || !isErrno(existing.error(), ENOENT)) return existing;
        std::string parent = TRY(mkdirAll(path::dir(r), perm));
        std::string p = path::join(parent, path::base(r));
        // The mode is still subject to the umask. EEXIST is let through because the dir() call
        // below decides: a directory made meanwhile is accepted, a dangling link of that name is
        // an error.
        if (::mkdir(p.c_str(), perm) != 0 && errno != EEXIST) return sysErr("mkdir", p);
        return dir(r);
    }

private:
    TreeRoot(std::string root, UniqueFd fd) : root_(std::move(root)), fd_(std::move(fd)) {}
    std::string root_;
    UniqueFd fd_;
};

// The path relative to the tree's root, "/" first.
std::string treePath(const std::string& root, const std::string& p) { return "/" + path::rel(root, p); }

// Walks up from the parent of relPath and stops below the root, so neither the path itself nor the
// root is tested. For "/usr/share/doc/a" it looks at "/usr/share/doc", "/usr/share" and "/usr",
// and the nearest opaque one is the answer. The returned directory is the path as written, not its
// resolved form.
Result<OpaqueDirAnswer> inOpaqueDir(const TreeRoot& tree, const std::string& relPath) {
    for (std::string d = path::dir(path::clean("/" + relPath)); d != "/" && d != "."; d = path::dir(d)) {
        std::string key = path::join(tree.path(), d);
        auto hit = opaqueCache().find(key);
        // Only a cached true ends the walk. A cached false is tested again and overwritten, so a
        // directory that turns opaque later is noticed, while one found opaque stays so until the
        // cache is reset.
        if (hit != opaqueCache().end() && hit->second) return OpaqueDirAnswer{true, key};
        bool opaque = false;
        auto real = tree.dir(d);
        // A directory missing from this tree, or whose path runs through a file, counts as not
        // opaque and the walk goes on upward. Other errors end the call, as the answer would be
        // unknown.
        if (real) {
            auto r = TRY_WRAP(xattrutil::isOpaqueDir(*real), "failed to check if %s is opaque: %w", key);
            opaque = r;
        } else if (!isErrno(real.error(), ENOENT) && !isErrno(real.error(), ENOTDIR)) {
            return errorf("failed to check if %s is opaque: %w", key, real.error());
        }
        opaqueCache()[key] = opaque;
        if (opaque) return OpaqueDirAnswer{true, key};
    }
    return OpaqueDirAnswer{};
}

// The package's own control files: "<package>.<name>" where the name holds no further point,
// as dpkg names them; a package "<package>.x" beside it keeps its own.
Result<std::vector<std::string>> controlFiles(const std::string& infoDir, const std::string& pkg) {
    auto entries = file::readDir(infoDir);
    if (!entries) return Unexpected(entries.error());
    std::vector<std::string> out;
    // The point belongs to the prefix, so package "foo" does not pick up "foobar.list".
    std::string prefix = pkg + ".";
    for (const auto& e : *entries) {
        if (!e.name.starts_with(prefix)) continue;
        std::string_view rest = std::string_view(e.name).substr(prefix.size());
        // For package "foo", "foo.list" leaves "list" and is kept; "foo.x.list" leaves "x.list"
        // and is passed over.
        if (rest.empty() || rest.find('.') != std::string_view::npos) continue;
        out.push_back(path::join(infoDir, e.name));
    }
    return out;
}

Result<void> linkToUsr(const std::string& entry, const std::string& name) {
    // The target is relative, so the link leads to the same tree's usr wherever that tree is
    // mounted. Nothing may exist at entry, since symlink() does not replace.
    std::string target = "usr/" + name;
    logger().debugf("Creating symlink for %s -> usr/%s", entry, name);
    if (::symlink(target.c_str(), entry.c_str()) != 0)
        return errorf("failed to create symlink %s: %w", entry, sysError("symlink", entry, errno));
    return ok();
}

// A dangling link counts as existing, because lstat looks at the link itself. A failed lstat
// counts as absent, whatever its cause.
bool lexists(const std::string& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// Decides on the text of a listed path alone. The first group is skipped only as the exact name,
// so "/bin" stays but "/bin/ls" is moved; the second is skipped with everything below it.
bool shouldSkipMoveToSysPath(const std::string& p) {
    if (p.empty() || p == "/.") return true;
    for (std::string_view top : {"/bin", "/lib", "/lib64", "/sbin"})
        if (p == top) return true;
    for (std::string_view top : {"/etc", "/var", "/opt", "/boot"}) {
        if (p == top) return true;
        // The character after the prefix must be a slash: "/opt/x" is skipped, while "/optical"
        // has an 'i' there and is not.
        if (p.size() > top.size() && p.starts_with(top) && p[top.size()] == '/') return true;
    }
    return false;
}

// Entries are keyed by path, so without this call they would outlive a tree that is replaced or
// changed at the same path.
void resetOpaqueCache() { opaqueCache().clear(); }

// p includes the root: with dataRoot "/data", "/data/usr/a" is looked up as "/usr/a".
Result<OpaqueDirAnswer> isPathInOpaqueDir(const std::string& p, const std::string& dataRoot) {
    TreeRoot tree = TRY(TreeRoot::open(dataRoot));
    return inOpaqueDir(tree, treePath(tree.path(), path::clean(p)));
}

// packages must be sorted in ascending order, because names are found by binary search. A name has
// to equal the file name without ".list" exactly, including an architecture part such as ":amd64"
// where there is one.
Result<std::vector<std::string>> getSysPackageListFiles(const std::string& dataRoot,
                                                        const std::vector<std::string>& packages) {
    std::string infoDir = path::join(dataRoot, kDpkgInfoRel);
    std::vector<std::string> out;
    auto entries = file::readDir(infoDir);
    if (!entries) {
        // A tree without a package database has no list files: the pattern matches nothing.
        if (isErrno(entries.error(), ENOENT) || isErrno(entries.error(), ENOTDIR)) return out;
        return errorf("failed to get dpkg info files: %w", entries.error());
    }
    for (const auto& e : *entries) {
        if (!e.name.ends_with(".list")) continue;
        std::string p = path::join(infoDir, e.name);
        // A file that cannot be examined is logged and left out; it does not fail the whole
        // search.
        auto st = file::statPath(p);
        if (!st) {
            logger().warningf("failed to stat file %s: %v", p, st.error());
            continue;
        }
        if (!S_ISREG(st->st_mode)) {
            logger().debugf("Skip non-regular file %s, mode: %o", p, static_cast<uint32_t>(st->st_mode));
            continue;
        }
        // 5 is the length of ".list": "curl.list" has 9 characters, which leaves "curl".
        std::string pkg = e.name.substr(0, e.name.size() - 5);
        if (std::binary_search(packages.begin(), packages.end(), pkg)) out.push_back(p);
    }
    return out;
}

namespace {

// The paths of a list file that lies in the tree, the file itself reached inside the tree.
Result<std::vector<std::string>> readTreeListFile(const TreeRoot& tree, const std::string& listFile) {
    // listFile has to lie below the tree's root. It is turned into a path relative to the tree and
    // opened again from there, so a link on the way cannot lead to a list outside.
    auto text = TRY_WRAP(tree.readFile(treePath(tree.path(), path::clean(listFile))),
                         "failed to read dpkg list file %s: %w", listFile);
    return dpkg::parseListFile(text);
}

}  // namespace

// Adds up the lengths of the regular files that migratePkgFilesToSystem would move. Directories,
// links and the package's control files are not counted, so the sum is an estimate of file
// content, not of disk blocks.
Result<uint64_t> calcSysLayerMigrationSize(const std::string& listFile, const std::string& dataRoot) {
    TreeRoot tree = TRY(TreeRoot::open(dataRoot));
    std::vector<std::string> paths = TRY(readTreeListFile(tree, listFile));
    uint64_t total = 0;
    for (const std::string& p : paths) {
        if (shouldSkipMoveToSysPath(p)) continue;
        logger().debugf("File path: %s", p);
        std::string shown = path::join(tree.path(), p);
        auto src = tree.entry(p);
        // A failure to resolve the parent is put into the same result as a failed lstat, so one
        // check below handles both.
        Result<struct stat> st = src ? file::lstatPath(*src) : Result<struct stat>(src.error());
        if (!st) {
            // A list may name files that this tree does not hold; they add nothing.
            if (isErrno(st.error(), ENOENT) || isErrno(st.error(), ENOTDIR)) {
                logger().debugf("Skipping move for non-existent file %s", shown);
                continue;
            }
            return errorf("failed to lstat file %s: %w", shown, st.error());
        }
        if (!S_ISREG(st->st_mode)) continue;
        auto opaque = TRY_WRAP(inOpaqueDir(tree, p), "failed to check if %s is in opaque dir: %w", shown);
        // An opaque directory hides what lower layers hold at its path, so files below it stay in
        // the data tree and do not count.
        if (opaque.inside) {
            logger().debugf("skip path %s in opaque dir %s", shown, opaque.dir);
            continue;
        }
        total += static_cast<uint64_t>(st->st_size);
    }
    return total;
}

// Brings each top-level name to a link into usr where that loses nothing. A missing name gets a
// link if usr/<name> exists, a link is kept unless it is dead with nothing to replace it, a real
// directory is kept with a warning, and anything else is replaced.
Result<void> prepareSymlinksForMigration(const std::string& dataRoot) {
    logger().debugf("Preparing symlinks for migration in %s", dataRoot);
    for (std::string_view n : kSymlinkDirs) {
        std::string name(n);
        logger().debugf("Preparing symlink for %s", name);
        std::string entry = path::join(dataRoot, name);
        std::string usrTarget = path::join(dataRoot, "usr", name);
        struct stat st;
        if (::lstat(entry.c_str(), &st) != 0) {
            if (errno != ENOENT) return errorf("failed to stat directory %s: %w", entry, sysError("lstat", entry, errno));
            // Without this check the new link would dangle.
            if (!lexists(usrTarget)) {
                logger().debugf("Target usr/%s does not exist, skipping symlink: %s", name, entry);
                continue;
            }
            TRY(linkToUsr(entry, name));
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            struct stat target;
            // Removal needs both conditions: the link leads nowhere and usr/<name> is absent. No
            // new link follows, as it would have nothing to point to.
            if (::stat(entry.c_str(), &target) != 0 && !lexists(usrTarget)) {
                logger().debugf("Removing dangling symlink %s (usr/%s does not exist)", entry, name);
                if (::unlink(entry.c_str()) != 0 && errno != ENOENT)
                    return errorf("failed to remove dangling symlink %s: %w", entry, sysError("remove", entry, errno));
            }
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            logger().warningf("Directory %s is not a symlink, but it is a directory, please check. To avoid potential "
                              "data loss, the directory will not be deleted.",
                              entry);
            continue;
        }
        // What is left here is neither a link nor a directory. It has to go first, because
        // symlink() fails on an existing name.
        logger().debugf("Remove non-directory: %s", entry);
        if (::unlink(entry.c_str()) != 0 && errno != ENOENT)
            return errorf("failed to remove directory %s: %w", entry, sysError("remove", entry, errno));
        TRY(linkToUsr(entry, name));
    }
    return ok();
}

// Copies each listed file or link into the checkout and then removes it from the data tree;
// directories are recreated there but not removed here. The package's control files go last, the
// list file among them, so the same list cannot be read from the data tree for a second run.
Result<void> migratePkgFilesToSystem(const std::string& listFile, const std::string& dataRootIn,
                                     const std::string& sysCheckoutIn) {
    logger().debugf("Migrating package files to system layer: %s", listFile);
    TreeRoot data = TRY(TreeRoot::open(path::clean(dataRootIn)));
    TreeRoot sys = TRY(TreeRoot::open(path::clean(sysCheckoutIn)));
    // Both trees are opened and the whole list is read before anything moves, since the list file
    // itself is moved at the end.
    std::vector<std::string> paths = TRY(readTreeListFile(data, listFile));

    for (const std::string& p : paths) {
        if (shouldSkipMoveToSysPath(p)) continue;
        logger().debugf("File path: %s", p);
        std::string shownS = path::join(data.path(), p), shownD = path::join(sys.path(), p);
        auto s = data.entry(p);
        Result<struct stat> st = s ? file::lstatPath(*s) : Result<struct stat>(s.error());
        if (!st) {
            if (isErrno(st.error(), ENOENT) || isErrno(st.error(), ENOTDIR)) {
                logger().debugf("Skipping move for non-existent file %s", shownS);
                continue;
            }
            return errorf("failed to lstat file %s: %w", shownS, st.error());
        }
        // s holds a value here: had it failed, st would carry its error and the loop would have
        // left above.
        const std::string& src = *s;
        // Devices, FIFOs and sockets stay behind. That includes overlayfs whiteouts in the form of
        // character devices, which mark a deletion and are not package content.
        if (!S_ISREG(st->st_mode) && !S_ISLNK(st->st_mode) && !S_ISDIR(st->st_mode)) continue;
        auto opaque = TRY_WRAP(inOpaqueDir(data, p), "failed to check if %s is in opaque dir: %w", shownS);
        if (opaque.inside) {
            logger().debugf("skip path %s in opaque dir %s", shownS, opaque.dir);
            continue;
        }

        if (S_ISDIR(st->st_mode)) {
            // entry() does not follow the last element and lstat does not either, so a link in the
            // checkout counts as a non-directory, even one that leads to a directory, and gives
            // way to a real one.
            auto d = sys.entry(p);
            if (d) {
                struct stat dst;
                if (::lstat(d->c_str(), &dst) != 0) {
                    if (errno != ENOENT) return errorf("failed to lstat destination path %s: %w", shownD, sysError("lstat", *d, errno));
                } else if (!S_ISDIR(dst.st_mode)) {
                    // Removed, never written: a file of the checkout shares its inode with the repository.
                    if (::unlink(d->c_str()) != 0 && errno != ENOENT)
                        return errorf("failed to remove non-directory destination %s: %w", shownD, sysError("remove", *d, errno));
                }
            } else if (!isErrno(d.error(), ENOENT) && !isErrno(d.error(), ENOTDIR)) {
                return errorf("failed to lstat destination path %s: %w", shownD, d.error());
            }
            // An existing directory is reused with its content; only its metadata is then brought
            // in line with the source.
            auto made = TRY_WRAP(sys.mkdirAll(p, 0755), "failed to create directory %s: %w", shownD);
            TRY_WRAP(file::syncFileMetadata(*st, src, made, file::IgnoreMissingSource::No, file::RemoveExtra::Yes,
                                            file::KeepOpaque::No),
                     "failed to sync directory metadata for %s: %w", shownD);
            // The source directory stays in the data tree, since it may still hold files of other
            // packages or files that were skipped.
            logger().debugf("Move directory %s to system %s", shownS, shownD);
            continue;
        }

        // Missing parents start out as 0755 and get the source's metadata only if the list names
        // them too.
        auto parent = TRY_WRAP(sys.mkdirAll(path::dir(path::clean("/" + p)), 0755),
                               "failed to create directory %s: %w", path::dir(shownD));
        std::string dst = path::join(parent, path::base(path::clean("/" + p)));
        // Clears whatever is there, so the copy gets an inode of its own instead of writing
        // through one shared with the repository, and so symlink() finds the name free.
        TRY_WRAP(file::removeAll(dst), "failed to remove file %s: %w", shownD);
        if (S_ISREG(st->st_mode)) {
            TRY_WRAP(file::copyFile(src, dst), "failed to copy file %s to %s: %w", shownS, shownD);
            logger().debugf("Move regular file %s to system %s", shownS, shownD);
        } else {
            char buf[PATH_MAX];
            ssize_t n = ::readlink(src.c_str(), buf, sizeof buf);
            if (n < 0) return errorf("failed to read symlink %s: %w", shownS, sysError("readlink", src, errno));
            // The link text is carried over as it is, without resolving it. The length from
            // readlink is needed because the buffer has no terminator.
            std::string target(buf, static_cast<size_t>(n));
            if (::symlink(target.c_str(), dst.c_str()) != 0)
                return errorf("failed to create symlink %s: %w", shownD, sysError("symlink", dst, errno));
            logger().debugf("Move symlink %s to system %s", shownS, shownD);
        }
        // dst was created anew just above, so RemoveExtra is No here, unlike for directories,
        // which may have been in the checkout before.
        TRY_WRAP(file::syncFileMetadata(*st, src, dst, file::IgnoreMissingSource::No, file::RemoveExtra::No,
                                        file::KeepOpaque::No),
                 "failed to sync file metadata for %s: %w", shownD);
        // The source goes only once content and metadata are in place; an error before this point
        // leaves this file in the data tree.
        if (::unlink(src.c_str()) != 0 && errno != ENOENT)
            return errorf("failed to remove file %s: %w", shownS, sysError("remove", src, errno));
    }

    // The package's control files follow its files.
    std::string pkg = path::base(listFile);
    // "/usr/lib/dpkg/var/info/curl.list" gives the package "curl" here and the directory
    // "/usr/lib/dpkg/var/info" below.
    if (pkg.ends_with(".list")) pkg.resize(pkg.size() - 5);
    std::string infoRel = path::dir(treePath(data.path(), path::clean(listFile)));
    auto infoDir = TRY_WRAP(data.dir(infoRel), "failed to find control files for %s: %w", pkg);
    auto controls = TRY_WRAP(controlFiles(infoDir, pkg), "failed to find control files for %s: %w", pkg);
    for (const std::string& c : controls) {
        auto wh = TRY_WRAP(isWhiteoutFile(c), "failed to check if %s is whiteout: %w", c);
        // A whiteout stands for a deleted control file, so there is no content to carry over.
        if (wh) continue;
        std::string rel = path::join(infoRel, path::base(c));
        std::string shownD = path::join(sys.path(), rel);
        // Unlike package files, control files get no directories made for them: the info directory
        // must already exist in the checkout, or the migration fails here.
        auto d = TRY_WRAP(sys.entry(rel), "failed to copy file %s to %s: %w", c, shownD);
        // Removed before the copy for the same reason as package files: the old file may share its
        // inode with the repository.
        TRY_WRAP(file::removeFile(d), "failed to remove file %s: %w", shownD);
        TRY_WRAP(file::copyFile(c, d), "failed to copy file %s to %s: %w", c, shownD);
        logger().debugf("Move control file %s to system %s", c, shownD);
        if (::unlink(c.c_str()) != 0 && errno != ENOENT)
            return errorf("failed to remove file %s: %w", c, sysError("remove", c, errno));
    }
    return ok();
}

// Returns the ID of the new commit, which is sysCommit's content plus the migrated packages. With
// an empty listFiles the steps still run, so a commit is made and recorded all the same.
Result<std::string> migrateToSystem(const std::vector<std::string>& listFiles, const std::string& sysCommit,
                                    const std::string& dataRoot, const std::string& branch) {
    const std::string tmpParent(kSysTempParent);
    UniqueFd parentFd = TRY_WRAP(file::openFixedDir(tmpParent), "failed to create temporary directory: %w");
    auto made = TRY_WRAP(file::TempDir::createAt(parentFd.get(), tmpParent, "tmp-*"),
                         "failed to create temporary directory: %w");
    made.reportTo(logger(), file::kWorkDirReport);
    const std::string tmp = made.path();
    std::string checkout = path::join(tmp, kCheckoutName);
    logger().debugf("Checking out system commit: %s ...", sysCommit);
    // The checkout goes by the path: it must still lead to the directory made above.
    TRY_WRAP(file::checkFixedDir(tmp), "failed to checkout system commit: %w");
    // -H makes the checkout out of hard links to repository objects. Code that changes the
    // checkout must therefore replace files and not write into them.
    TRY_WRAP(checkoutSystemWithFallback(sysCommit, checkout, {"-H"}), "failed to checkout system commit: %w");

    std::string etc = path::join(checkout, "etc");
    struct stat st;
    // lstat does not follow links, so a link named etc is removed as well, even if it leads to a
    // directory.
    if (::lstat(etc.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        TRY_WRAP(file::removeAll(etc), "failed to remove etc file: %w");
    }
    // EEXIST is the usual case when the checkout already had a real etc. The migration skips
    // "/etc" paths, so nothing is added to this directory below.
    if (::mkdir(etc.c_str(), 0755) != 0 && errno != EEXIST)
        return errorf("failed to create etc directory: %w", sysError("mkdir", etc, errno));

    // Has to come before the packages: a listed "/lib/a.so" is found in the data tree only if
    // "lib" leads to usr/lib.
    TRY_WRAP(prepareSymlinksForMigration(dataRoot), "failed to prepare symlinks for migration: %w");
    // The first failing package ends the run before the commit, so no commit is made from a partly
    // migrated checkout.
    for (const std::string& list : listFiles)
        TRY_WRAP(migratePkgFilesToSystem(list, dataRoot, checkout), "failed to handle package files: %w");

    // The commit reads and consumes the tree by the path: it must still lead there.
    TRY_WRAP(file::checkFixedDir(checkout), "failed to commit system checkout dir: %w");
    // --consume uses up the checkout while committing, so it cannot be used afterwards.
    // --link-checkout-speedup lets unchanged hard-linked files be recognised without reading them
    // again, and --parent=none gives the commit no history.
    std::string commit = TRY_WRAP(ostree::Commit(std::string(kSystemRepo), branch, checkout,
                                                 {"--subject=Submit changes to system layer", "--link-checkout-speedup",
                                                  "--consume", "--parent=none"}),
                                  "failed to commit system checkout dir: %w");
    logger().debugf("New system commit ID: %s", commit);
    // Written only after the commit succeeded, so the data tree does not come to name a commit
    // that was not made. The recorded value is "<commit>.0", while the caller gets the plain ID.
    TRY_WRAP(deployid::writeOstreeParentFile(dataRoot, commit + ".0"), "failed to write ostree-parent file: %w");
    return commit;
}

}  // namespace vt::admin
