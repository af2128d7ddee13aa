// The small filesystem operations that the whole system repeats: existence tests, removals,
// temporary names, sockets, device nodes, free space, disk usage, the immutable flag and
// flushing. What matters is their exact treatment of missing paths and symbolic links:
// existence tests answer false for a missing path, removing something already missing
// succeeds. Copies are in copy.h, metadata records in attributes.h.
//
//   if (!TRY(file::folderExists(dir))) TRY(file::mkdirAll(dir, 0755));
//   std::string tmp = TRY(file::mkdirTemp("/persistent/ostree", "tmp-checkout-*"));
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/fd.h"
#include "pkg/file/attributes.h"
#include "pkg/file/copy.h"

namespace vt::log {
class Logger;
}

namespace vt::file {

struct StatFsResult {
    uint64_t Blocks = 0;
    uint64_t BlockSize = 0;
    uint64_t BlocksFree = 0;  // including those reserved for the superuser
    uint64_t BlocksUsed = 0;
};

// stat(2) and lstat(2) with Go's error texts ("lstat /x: no such file or directory").
Result<struct stat> statPath(const std::string& path);
Result<struct stat> lstatPath(const std::string& path);

// --- existence and type tests (following links unless said otherwise) ---

// false without error when missing; any other failure is returned.
Result<bool> fileExists(const std::string& path);
// A directory: true; missing: false; another type: false with "IsDir <path>: not a directory".
Result<bool> folderExists(const std::string& path);
// The path itself (not followed); a missing path is an error.
Result<bool> isSymbolicLink(const std::string& path);
// After following links; a missing path or link target is an error.
Result<bool> isRealPathDir(const std::string& path);
// A missing path is an error.
Result<bool> isBlockDevice(const std::string& path);
// A directory directly under "/" (not "/" itself).
bool isTopLevelDir(const std::string& path);
// The last element without its last extension ("b.tar.gz" -> "b.tar", ".bashrc" -> "").
std::string fileNameWithoutExtension(const std::string& path);

// --- thin wrappers ---

struct DirEntry {
    std::string name;
    mode_t type = 0;  // S_IFDIR, S_IFREG, S_IFLNK, ... of the entry itself
    bool isDir() const { return S_ISDIR(type); }
};

// A whole regular file (links followed) of at most `cap` bytes; a FIFO, a device or a socket is
// refused without blocking. For files inside a tree of others, use readRegularFile (no links).
Result<std::string> readFile(const std::string& path, size_t cap = kReadCapDefault);
// Sorted by name; a symbolic link is reported as a link.
Result<std::vector<DirEntry>> readDir(const std::string& path);
// Creates or truncates; perm applies on creation (less the umask). No flush, no rename.
Result<void> writeFile(const std::string& path, std::string_view data, mode_t perm);
// Creates the directory and its missing ancestors (Go's os.MkdirAll); an existing directory
// is fine.
Result<void> mkdirAll(const std::string& path, mode_t perm);
// Removes the path with everything below it, never following links (Go's os.RemoveAll); a
// missing path is fine.
Result<void> removeAll(const std::string& path);
// Removes the entry `rel` below `root` (a file, an empty directory, or with Recursive::Yes a
// directory with everything in it) without following a symbolic link on the way: `root` itself
// and every directory of `rel` are opened without following links (a link fails with ELOOP),
// so nothing outside the tree is ever removed. A missing entry, or a missing or non-directory
// parent, is success.
//
//   TRY(file::removeBeneath(checkout, "usr/etc", file::Recursive::Yes));
enum class Recursive { No, Yes };
Result<void> removeBeneath(const std::string& root, const std::string& rel, Recursive recursive);

// A new directory in `dir` named by `pattern` with its last "*" replaced by a random decimal
// number (appended without "*"), permissions 0700.
Result<std::string> mkdirTemp(const std::string& dir, const std::string& pattern);
// The same in the open directory `dirFd`, which `dir` names in the path given back and in errors.
Result<std::string> mkdirTempAt(int dirFd, const std::string& dir, const std::string& pattern);
struct TempFile {
    UniqueFd fd;
    std::string path;
};
// The same naming for a new regular file, opened read-write, permissions 0600.
Result<TempFile> createTemp(const std::string& dir, const std::string& pattern);
Result<TempFile> createTempAt(int dirFd, const std::string& dir, const std::string& pattern);

// Replaces a file that others read (a list, a cache, a marker, a configuration) so that a
// reader or a crash sees the old file or the new one, never a part: the text goes into a new
// file beside it (".<name>.tmp-<n>", created with O_EXCL | O_NOFOLLOW), which is flushed and
// renamed over the path; then the directory is flushed. A link at the path is replaced, not
// followed. The temporary file is gone on every way out but success. `mode` is set exactly,
// or less the umask (UseUmask::Yes) as for a file created in place.
//
//   TRY(file::replaceFile("/run/vantrel/merge-cache.json", text, 0644));
enum class UseUmask { No, Yes };
Result<void> replaceFile(const std::string& path, std::string_view text, mode_t mode,
                         UseUmask umask = UseUmask::No);
// The same for the entry `name` of the directory `dirFd` (opened for reading, which `dir` names).
Result<void> replaceFileAt(int dirFd, const std::string& dir, const std::string& name, std::string_view text,
                           mode_t mode, UseUmask umask = UseUmask::No);

// What a TempDir writes about its removal at its end, instead of the general clean-up warning:
// on the user's logger and at the user's place in the source, a debug line before the removal
// (the path at "%s"; none when empty) and a warning when it fails (the path at "%s", then the
// error at "%v"; the error alone with ReportPath::No).
enum class ReportPath { Yes, No };
struct RemovalReport {
    std::string_view removing{};
    std::string_view failed{};
    ReportPath path = ReportPath::Yes;
};
// The lines of the commands' working directories.
inline constexpr RemovalReport kWorkDirReport{"Remove tmp dir: %s", "Failed to remove tmp dir %s : %v"};

// The owner of a temporary directory: removed with everything in it on every way out, a failed
// removal reported as a warning. The directory it was made in stays open, and the removal goes
// through that descriptor: a link swapped in at the parent's path later never leads it elsewhere.
//
//   file::TempDir tmp = TRY(file::TempDir::create(kTempDir, "tmp-kernel-*"));
//   tmp.reportTo(logger(), file::kWorkDirReport);
//   TRY(fill(tmp.path()));
//   std::string kept = tmp.release();   // stays
//
//   UniqueFd snap = TRY(file::ensureFixedDir(kSnapDir, 0755));
//   file::TempDir tmp = TRY(file::TempDir::createAt(snap.get(), kSnapDir, "tmp-*"));
class TempDir {
public:
    TempDir() = default;
    // Takes over an existing directory (removed by its path).
    explicit TempDir(std::string path) : path_(std::move(path)) {}
    // Takes over the directory `path` whose parent is open as `parent`.
    TempDir(UniqueFd parent, std::string path) : parent_(std::move(parent)), path_(std::move(path)) {}
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&& o) noexcept
        : parent_(std::move(o.parent_)),
          path_(std::exchange(o.path_, std::string())),
          report_(std::move(o.report_)),
          removal_(o.removal_) {}
    TempDir& operator=(TempDir&& o) noexcept;
    ~TempDir() { reset(); }

    // A new directory as mkdirTemp makes it.
    static Result<TempDir> create(const std::string& dir, const std::string& pattern);
    // A new directory as mkdirTempAt makes it in the open directory (the owner keeps a copy of
    // the descriptor).
    static Result<TempDir> createAt(int dirFd, const std::string& dir, const std::string& pattern);
    // The same in one of the installation's own directories (see openFixedDir), opened without
    // following a link: a link on the way is refused by name.
    static Result<TempDir> createFixed(const std::string& dir, const std::string& pattern);

    // Reports the removal at the end (and by reset()) as `report` says, on `logger`.
    void reportTo(log::Logger& logger, const RemovalReport& report,
                  std::source_location where = std::source_location::current());
    // How the end removes it: with everything in it, or only as an empty directory (as
    // removeEmpty), for one that holds a mount point, which nothing may be removed through.
    enum class Removal { Tree, EmptyOnly };
    void removeAs(Removal removal) { removal_ = removal; }

    const std::string& path() const { return path_; }
    // The directory it lies in (-1 when taken over by path alone).
    int parentFd() const { return parent_.get(); }
    // Removes the directory now and returns a failure (nothing is reported).
    Result<void> remove();
    // Removes the directory now only as an empty one (rmdir(2), "remove <path>: <reason>"; a
    // missing one is success), as for a mount point, which a mount still on it keeps; the owner
    // forgets it either way.
    Result<void> removeEmpty();
    // Removes the directory now as at the owner's end: reported, never failing.
    void reset();
    // Keeps the directory: the owner forgets it and hands its path back.
    std::string release();

private:
    struct Report {
        log::Logger* logger = nullptr;
        std::string removing, failed;
        ReportPath path = ReportPath::Yes;
        std::source_location where;
    };
    UniqueFd parent_;
    std::string path_;
    std::optional<Report> report_;
    Removal removal_ = Removal::Tree;
};

// --- the installation's own directories ---

// The fixed directories of the installation ("/persistent/ostree/snapshot", "/var/lib/vantrel/lists",
// ...) are never reached through a symbolic link: a link planted at one of them, or at any
// directory above it, would lead a write or a clean-up elsewhere. These open such a directory
// one component at a time from "/" with O_NOFOLLOW, so a link anywhere on the way is refused
// with "open <path>: is a symbolic link, refused" (naming the link). Mount points are
// fine. The descriptor is O_RDONLY | O_DIRECTORY, for *at() calls and the clean-ups below.
//
//   UniqueFd dir = TRY(file::ensureFixedDir(std::string(kSummaryCacheDir), 0755));
//   for (const auto& e : TRY(file::readDirFd(dir.get(), kSummaryCacheDir))) ...
//       TRY(file::removeAllAt(dir.get(), e.name, path::join(kSummaryCacheDir, e.name)));
Error refusedLinkError(const std::string& path);
// A missing directory is an error (ENOENT).
Result<UniqueFd> openFixedDir(const std::string& path);
// Creates the missing directories on the way (perm less the umask), as mkdirAll does.
Result<UniqueFd> ensureFixedDir(const std::string& path, mode_t perm);
// Only a link on the way is an error: a missing component, or one that is not a directory, is
// left to the caller's own use of the path.
Result<void> checkFixedDir(const std::string& path);
// The same walk below an open directory (such a descriptor above all, or one of a tree that may
// hold links of its own, such as one imported from an export file): `dir` is the path the
// descriptor was opened at, which names the entries in errors. The directory `rel` below it,
// each component opened without following a link (a link is refused as above), made where
// missing with perm less the umask (ensureDirAt), so a write made in it never lands outside.
// `rel` must not be absolute or climb out with "..".
//
//   UniqueFd state = TRY(file::ensureDirAt(checkout.get(), checkoutDir, "usr/share/vantrel/state", 0755));
Result<UniqueFd> ensureDirAt(int dirFd, const std::string& dir, const std::string& rel, mode_t perm);
Result<UniqueFd> openDirAt(int dirFd, const std::string& dir, const std::string& rel);
// The whole regular file `rel` below such a directory, of at most `cap` bytes: its directory
// reached as openDirAt reaches it, the file opened without following a link at its name, so a
// link on the way or at the file is refused, naming it. A missing part, or one that is no
// directory, fails as the open of the whole path would ("open <dir>/<rel>: no such file or
// directory").
//
//   std::string id = TRY(file::readFileAt(checkout.get(), checkoutDir, "usr/share/vantrel/state/ostree-parent"));
Result<std::string> readFileAt(int dirFd, const std::string& dir, const std::string& rel, size_t cap = kReadCapDefault);
// The whole regular file `rel` (with or without a leading "/") of the tree whose root directory
// is `root`, its links followed as the tree's own system would follow them: the root stands for
// "/", so an absolute link, or ".." climbing past the top (of a link or of `rel` itself), stays
// in the tree and nothing resolves out of it. At most `cap` bytes; a FIFO, a device or a socket
// is refused without blocking. A failure names the whole path ("open <root>/<rel>: no such file
// or directory"), also when the root itself cannot be opened.
//
//   std::string text = TRY(file::readFileInRoot(checkoutDir, "/etc/os-release", 256 << 10));
Result<std::string> readFileInRoot(const std::string& root, const std::string& rel, size_t cap = kReadCapDefault);
// The directory that holds `path`, opened as openFixedDir opens it, and the last element.
struct FixedEntry {
    UniqueFd dir;
    std::string name;
    std::string path;  // cleaned
};
Result<FixedEntry> openFixedParent(const std::string& path);
// removeAll of a path below such a directory, through the descriptor of the directory that
// holds it (opened as openFixedParent opens it): a link on the way is refused, a missing
// directory on the way is success.
Result<void> removeAllFixed(const std::string& path);
// rmdir(2) of such a path, the same way; a missing one is success ("remove <path>: <reason>").
Result<void> removeEmptyDirFixed(const std::string& path);
// removeFile and replaceFile of such paths, the same way.
Result<void> removeFixedFile(const std::string& path);
Result<void> replaceFixedFile(const std::string& path, std::string_view text, mode_t mode,
                              UseUmask umask = UseUmask::No);
// renameFolder of such paths: the destination's parent made (0777 less the umask) as
// ensureFixedDir makes it, the rename through both directories' descriptors.
Result<void> renameFolderFixed(const std::string& from, const std::string& to);
// rename(2) between two such paths, through the descriptors of both directories; the error
// of the rename itself is "rename <from>: <reason>".
Result<void> renameFixed(const std::string& from, const std::string& to);
// Go's os.Remove of the entry `name` (a file, a link or an empty directory); a missing entry is
// success, as with removeFile. `shown` names it in errors.
Result<void> removeAt(int dirFd, const std::string& name, const std::string& shown);
// writeFile of the entry `name`, never through a link at it.
Result<void> writeFileAt(int dirFd, const std::string& name, const std::string& shown, std::string_view data,
                         mode_t perm);
// The entries of an open directory, sorted by name, as readDir reports them; `shown` names the
// directory in errors.
Result<std::vector<DirEntry>> readDirFd(int dirFd, std::string_view shown);
// Removes the entry `name` of the open directory with everything below it, never following a
// link (a link is removed as a link); a missing entry is success. `shown` names it in errors.
Result<void> removeAllAt(int dirFd, const std::string& name, const std::string& shown);

// --- walking ---

enum class WalkAction { Continue, SkipDir };
// Called with the entry's lstat; on a failure to lstat or read the entry, with st null and
// err set (returning success then skips it). A returned error ends the walk.
using WalkFn = std::function<Result<WalkAction>(const std::string& path, const struct stat* st, const Error* err)>;
// Go's filepath.Walk: the root first, then each directory's entries in lexical order,
// never following symbolic links.
Result<void> walk(const std::string& root, const WalkFn& fn);
// As walk, but fn sees only the entries (the root among them) of the given kinds (S_IFSOCK,
// S_IFCHR, ...: the S_IFMT bits), each with its lstat, and the failures (st null, err set). The
// kind comes from the directory listing where it tells, so entries of other kinds cost no status
// query; directories are entered whether reported or not, never through a link.
Result<void> walkKinds(const std::string& root, std::vector<mode_t> kinds, const WalkFn& fn);

// --- changing operations ---

// Missing (also a dangling link), or vanished meanwhile: success.
Result<void> removeFile(const std::string& path);
// Creates the destination's parent (0777 less umask), then renames.
Result<void> renameFolder(const std::string& src, const std::string& dst);
// Removes every non-directory below `dir`; all directories stay, emptied.
Result<void> removeFolderContent(const std::string& dir);
// The same below an open directory (`shown` names it in errors), each directory below opened
// without following a link (a link is removed as a link) and every entry removed through the
// descriptor of the directory that holds it.
Result<void> removeFolderContentAt(int dirFd, const std::string& shown);
// Removes every entry of `dir` with everything below; keeps `dir` (and a link to it).
Result<void> removeAllFilesInDir(const std::string& dir);
// Makes sure `dir` exists and is empty.
Result<void> mkEmptyDir(const std::string& dir);

// Leaves a Unix socket file at the path (whatever stood there is removed first). Paths longer
// than 107 bytes are bound through their parent directory; this changes the working directory
// for the moment of binding.
Result<void> createSocket(const std::string& path);
// Every socket file at or below `root`; a missing root gives an empty list.
Result<std::vector<std::string>> findSockets(const std::string& root);

Result<StatFsResult> statFs(const std::string& path);
// Clears FS_IMMUTABLE_FL when set; other flags stay.
Result<void> removeImmutableAttribute(const std::string& path);
// Regular files rounded up to the block size, directories as reported, nothing else.
Result<uint64_t> calculateDiskUsage(const std::string& root, uint64_t blockSize);
uint64_t alignToBlockSize(uint64_t size, uint64_t blockSize);

// The Linux 32-bit device number encoding.
uint32_t deviceMajor(uint64_t dev);
uint32_t deviceMinor(uint64_t dev);
uint64_t makeDev(uint32_t major, uint32_t minor);

Result<void> createCharDevice(const std::string& path, mode_t perm, uint32_t major, uint32_t minor);
Result<void> createBlockDevice(const std::string& path, mode_t perm, uint32_t major, uint32_t minor);
// An overlay whiteout: character device 0:0, 0644.
Result<void> createWhiteoutFile(const std::string& path);
Result<void> createNamedPipe(const std::string& path);
// A character device 0:0.
bool isWhiteout(const struct stat& st);

// Flushes an existing file's data and metadata.
Result<void> syncFileToDisk(const std::string& path);

}  // namespace vt::file
