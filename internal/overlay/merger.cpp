/*
 * Merges layer C into layer B, entry by entry, in hard-link, copy or move mode, or only adds up
 * the sizes such a merge would write and delete. Merger checks and keeps the settings; each Merge
 * call makes a MergeRun, which opens the layer roots and walks C in name order. For each name,
 * mergeFile classifies the entry in A, B and C and hands it to the handler for C's kind, whose
 * Step tells the walk whether to descend. Optional layer A is read but not changed: it decides
 * where B needs whiteouts and opaque markers. A failed entry is counted and its siblings go on.
 */
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <sys/xattr.h>

#include "internal/overlay/fsat.h"
#include "internal/overlay/movescan.h"
#include "pkg/base/dir.h"
#include "pkg/file/file.h"
#include "internal/overlay/overlay.h"
#include "pkg/log/log.h"

namespace vt::overlay {

using namespace detail;

namespace detail {
log::Logger& logger = log::sharedLogger("internal/overlay");
}  // namespace detail

namespace {
// Directories under this prefix stand in B beside the entry they will replace, for example
// ".tmp-merge-1234567890".
constexpr std::string_view kTempPrefix = ".tmp-merge-";

// linkat and renameat answer ENOENT for a missing source and for a missing destination directory
// alike. This tells the two apart, so that only a source that is gone is passed over.
bool vanished(int dirfd, const std::string& name) {
    struct stat st;
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

bool isDirType(FileType t) { return t == FileType::Dir || t == FileType::OpaqueDir; }

// true when overlay(A, B) shows something at the path.
bool overlayExists(FileType a, FileType b) {
    // B decides first: content in B shows, and a whiteout in B hides A. With A a regular file, the
    // result is true where B has nothing and false where B has a whiteout.
    if (b != FileType::NotExist && b != FileType::Whiteout) return true;
    return a != FileType::NotExist && b != FileType::Whiteout;
}

// true when overlay(A, B) shows a directory at the path.
bool isDirectoryInOverlay(FileType a, FileType b) {
    // A's directory counts only where B has nothing. A regular file in B over a directory in A
    // gives false, and mergeDirectory then rebuilds the path.
    return isDirType(b) || (b == FileType::NotExist && isDirType(a));
}

// Makes the layer path independent of the working directory at construction time, so a change of
// directory before Merge does not point the merger at another layer.
Result<std::string> absPath(std::string_view p) {
    if (path::isAbs(p)) return path::clean(p);
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf))
        return errorf("failed to get absolute path for %s: %w", p, sysError("getwd", "", errno));
    return path::join(std::string(buf), std::string(p));
}

// One entry of one layer as the walk sees it.
struct Entry {
    // A default Entry means "nothing there", which is what classify returns for a missing name.
    FileType type = FileType::NotExist;
    // Stays 0 for devices, pipes and sockets; for a link it is the length of the target. The
    // accounting of a dry run uses it.
    uint64_t size = 0;
    // Complete only when classify made the status query. The shortcut in mergeFile fills in the
    // kind bits of st_mode and nothing else.
    struct stat st {};
    UniqueFd dir;  // the opened directory, for entries of C that are directories
};

// The listing of C's directory at one level of the walk, and how far the walk got in it.
struct LevelNames {
    // Refers to the listing held by the walk call for this level, so it must not outlive that
    // call.
    const std::vector<DirName>& entries;
    size_t next = 0;  // the entry after the one being merged
    // Set once the remaining sibling directories have been handed to the move scan, so that a
    // level is scanned ahead at most once.
    bool prefetched = false;
};

// An open directory of the walk in each layer; -1 where the layer has no directory there.
struct Level {
    // The descriptors are borrowed: the walk call one level up, or run for the top, owns them and
    // keeps them open until the walk below returns.
    int a = -1;
    int b = -1;
    int c = -1;
    // B's directory was made by this merge: nothing in it but what the merge puts there.
    bool bFresh = false;
    // Path below the layer roots, empty at the top and "d/e" two levels down. It serves messages,
    // depth and the move scan, while the calls on files use the descriptors.
    std::string rel;
    // Null in the level a caller builds; walk points it at its listing in its own copy.
    LevelNames* names = nullptr;
};

// Continue means the entry is finished, Enter asks the walk to descend with the descriptors in
// Step, and Skip marks an opaque directory handled as a whole. The walk descends for Enter and
// treats the other two alike.
enum class Next { Continue, Enter, Skip };

// What classify looks at beyond the kind: the opaque marker of a directory, and an open
// descriptor of it for the walk below.
enum class TestOpaque { No, Yes };
// Keeping the directory open ties the marker check, the attribute copy and the later walk to the
// same directory, even if its name is replaced meanwhile.
enum class OpenDir { No, Yes };

// How buildTree fills the new tree: hard links to the source files, or copies.
enum class TreeFill { Link, Copy };

// Hands ownership of the child descriptors to the walk. In a dry run bChild may stay empty, which
// makes everything below count as absent from B.
struct Step {
    Next next = Next::Continue;
    UniqueFd cChild;
    UniqueFd bChild;
    bool bFresh = false;
};

}  // namespace

std::string toString(MergeMode mode) {
    switch (mode) {
        case MergeMode::None: return "None";
        case MergeMode::HardLink: return "HardLink";
        case MergeMode::Copy: return "Copy";
        case MergeMode::Move: return "Move";
    }
    // Reached for a value outside the enum, such as 7, which gives "UnknownMergeMode(7)".
    return sprintf("UnknownMergeMode(%d)", static_cast<uint32_t>(mode));
}

std::string toString(FileType type) {
    switch (type) {
        case FileType::NotExist: return "NotExist";
        case FileType::Regular: return "Regular";
        case FileType::Whiteout: return "Whiteout";
        case FileType::CharDevice: return "CharDevice";
        case FileType::BlockDevice: return "BlockDevice";
        case FileType::NamedPipe: return "NamedPipe";
        case FileType::Symlink: return "Symlink";
        case FileType::Socket: return "Socket";
        case FileType::Dir: return "Dir";
        case FileType::OpaqueDir: return "OpaqueDir";
        default: return "Unknown";
    }
}

// Checks the settings without opening a layer, so a missing directory shows up only in Merge:
// there a missing B is an error and a missing C is an empty merge. An empty layerA means there is
// no lower layer to take into account.
Result<Merger> Merger::NewMerger(std::string_view layerA, std::string_view layerB,
                                 std::string_view layerC, MergeMode mode) {
    if (mode != MergeMode::HardLink && mode != MergeMode::Copy && mode != MergeMode::Move)
        return errorf("invalid merge mode: %s", mode);
    Merger m;
    if (!layerA.empty()) m.layerA_ = TRY(absPath(layerA));
    if (layerB.empty()) return errorf("layerB is empty");
    m.layerB_ = TRY(absPath(layerB));
    if (layerC.empty()) return errorf("layerC is empty");
    m.layerC_ = TRY(absPath(layerC));
    m.options_.Mode = mode;
    return m;
}

// One run of Merge: the descriptors, the failures counted so far, the dry-run counts.
class MergeRun {
public:
    explicit MergeRun(Merger& m) : m_(m), mode_(m.options_.Mode), dry_(m.summarySize_) {}

    Result<void> run();

private:
    // The layers are clean absolute paths and p a clean relative one.
    std::string pa(const std::string& p) const { return p.empty() ? m_.layerA_ : m_.layerA_ + "/" + p; }
    std::string pb(const std::string& p) const { return p.empty() ? m_.layerB_ : m_.layerB_ + "/" + p; }
    std::string pc(const std::string& p) const { return p.empty() ? m_.layerC_ : m_.layerC_ + "/" + p; }
    // Builds the full path for messages; a letter other than 'A' or 'B' gives the path in C.
    std::string shown(char layer, const std::string& p) const {
        return layer == 'A' ? pa(p) : layer == 'B' ? pb(p) : pc(p);
    }
    // Asked before most debug lines of the run, so that their paths are not built for each entry
    // when nobody reads them.
    bool debug() const { return logger.enabled(log::Priority::Debug); }
    // Copy mode, or hard-link mode where linking cannot work: what a dry run counts as written.
    bool countsCopies() const {
        // Compares the devices of the layer roots. Hard links across two filesystems end in
        // copies, so they are counted like Copy; a move is never counted as written file content.
        return mode_ == MergeMode::Copy || (mode_ == MergeMode::HardLink && crossDevice_);
    }

    Result<void> walk(const Level& lv);
    Result<Step> mergeFile(const Level& lv, const std::string& name, unsigned char dtype, const std::string& p);
    Result<Entry> classify(int dirfd, const std::string& name, char layer, const std::string& p,
                           TestOpaque testOpaque, OpenDir openDir);

    Result<void> mergeWhiteoutFile(const Level& lv, const std::string& name, const std::string& p,
                                   FileType a, FileType b);
    Result<Step> mergeDirectory(const Level& lv, const std::string& name, const std::string& p,
                                FileType a, FileType b, const Entry& c);
    Result<Step> recreateAsDirectory(const Level& lv, const std::string& name, const std::string& p,
                                     FileType a, FileType b, const Entry& c);
    Result<UniqueFd> createDirectory(int dirfd, const std::string& name, const std::string& shown,
                                     bool* created);
    Result<void> mergeOpaqueDirectory(const Level& lv, const std::string& name, const std::string& p,
                                      FileType b, const Entry& c);
    Result<void> buildTree(int src, int dst, const std::string& srcShown, const std::string& dstShown,
                           TreeFill fill);
    Result<void> replaceWith(int bdir, const std::string& tmp, const std::string& name, FileType b,
                             const std::string& shown);
    Result<void> mergeRegularFile(const Level& lv, const std::string& name, const std::string& p,
                                  FileType b, const Entry& c);
    Result<void> removeB(int bdir, const std::string& name, const std::string& shown);
    bool moveWholeDirectory(const Level& lv, const std::string& name, const std::string& p, const Entry& c);

    void account(const Level& lv, const std::string& name, const std::string& p, FileType b,
                 uint64_t sizeB, const Entry& c, Result<void>* err);

    Merger& m_;
    MergeMode mode_;
    bool dry_;
    // Set when a layer A was given. Without it no entry is looked up in A, and B's directories are
    // not tested for the opaque marker, which costs a call each.
    bool hasA_ = false;
    bool crossDevice_ = false;
    dev_t bDev_ = 0;
    dev_t cDev_ = 0;
    // Which directories of C move with one rename, made when the first one is asked about.
    std::optional<MoveScan> moveScan_;
    // Only the first failure keeps its path and error for the final message; later ones are
    // counted and logged.
    uint64_t failed_ = 0;
    std::string firstPath_;
    Error firstError_;
};

// Copies one entry of any kind; what vanished from the source is a warning, not a failure.
Result<void> copyByKind(int srcDir, const std::string& name, int dstDir, const struct stat& st,
                        const std::string& src, const std::string& dst);

Result<void> Merger::Merge() {
    // A new run for each call, so failures, devices and move scans of one merge do not leak into
    // the next.
    MergeRun run(*this);
    return run.run();
}

// Opens B, then C, then A, and walks from the three roots. B has to exist, since it receives the
// result. Errors that end the walk return at once, while failed entries are gathered and turned
// into one error after the rest has been merged.
Result<void> MergeRun::run() {
    if (debug()) {
        if (!m_.layerA_.empty())
            logger.debugf("Merge overlay layers: %s, %s, %s, mode: %s", m_.layerA_, m_.layerB_,
                          m_.layerC_, mode_);
        else
            logger.debugf("Merge overlay layers: %s, %s, mode: %s", m_.layerB_, m_.layerC_, mode_);
    }
    int b = ::open(m_.layerB_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (b < 0)
        return errorf("failed to change directory to %s: %w", m_.layerB_,
                      sysError("chdir", m_.layerB_, errno));
    UniqueFd bFd(b);
    struct stat bst;
    if (::fstat(b, &bst) != 0) return errorf("failed to change directory to %s: %w", m_.layerB_,
                                            sysError("stat", m_.layerB_, errno));
    bDev_ = bst.st_dev;

    // O_NOFOLLOW, unlike for B: a link in the place of C's root is not passed through and counts
    // as nothing to merge.
    int c = ::open(m_.layerC_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (c < 0) {
        // A missing C, or one that is no directory, has nothing to merge.
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return {};
        return errorf("walk error for %s: %w", m_.layerC_, sysError("lstat", m_.layerC_, errno));
    }
    UniqueFd cFd(c);
    struct stat cst;
    if (::fstat(c, &cst) == 0) {
        // Neither rename nor link can cross filesystems. Knowing this up front spares
        // whole-directory moves that could not work and lets a dry run count hard links as copies.
        crossDevice_ = cst.st_dev != bDev_;
        cDev_ = cst.st_dev;
    }

    UniqueFd aFd;
    if (!m_.layerA_.empty()) {
        hasA_ = true;
        int a = ::open(m_.layerA_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (a >= 0) aFd.reset(a);
    }

    // B was there before the merge and may hold entries, so it does not count as fresh and each
    // name is looked up in it.
    Level top{aFd.get(), bFd.get(), cFd.get(), false, ""};
    TRY(walk(top));
    // The merged part stays in B; the error tells the caller that the result is incomplete.
    if (failed_ > 0)
        return errorf("failed to merge %d files of %s into %s, first: %s: %w", failed_, m_.layerC_,
                      m_.layerB_, firstPath_, firstError_);
    return {};
}

namespace {

// The walk holds up to three directory descriptors per level (and a fourth while it lists one)
// and recurses once per level: a tree deeper than the open file limit or the stack allows fails
// before the walk runs out midway, with an error naming its depth.
constexpr size_t kMaxWalkDepth = 4096;
// Set aside for descriptors other than the walk's own, such as those the process already has open.
constexpr rlim_t kReservedFds = 64;

// With a limit of 256 this gives (256 - 64) / 4 = 48 levels, with 1024 it gives 240, and with 64
// or less it gives 1, which also keeps the unsigned subtraction from wrapping. From 16448 on,
// kMaxWalkDepth decides.
size_t maxWalkDepth() {
    rlim_t limit = openFileLimit();
    size_t byFds = limit > kReservedFds ? static_cast<size_t>((limit - kReservedFds) / 4) : 1;
    return std::min(kMaxWalkDepth, byFds);
}

// The empty path of the root has depth 0, "d" has 1 and "d/e/f" has 3: one more than the number of
// slashes.
size_t depthOf(const std::string& rel) {
    return rel.empty() ? 0 : static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')) + 1;
}

}  // namespace

// Merges one directory of C and recurses into the children that mergeFile asks to enter. Errors of
// a single entry are counted here; an error of the walk itself, in depth or listing, goes up
// through all levels and ends the merge.
Result<void> MergeRun::walk(const Level& lv) {
    if (size_t depth = depthOf(lv.rel), max = maxWalkDepth(); depth > max)
        return errorf("walk error for %s: the tree is %d levels deep, more than the %d the open file limit (%d) allows",
                      pc(lv.rel), depth, max, openFileLimit());
    auto names = readDirNames(lv.c, lv.rel.empty() ? m_.layerC_ : pc(lv.rel));
    if (!names) {
        // C's directory was removed after it was opened, so there is nothing left to merge from
        // it.
        if (isErrno(names.error(), ENOENT)) return {};
        return errorf("walk error for %s: %w", pc(lv.rel), names.error());
    }
    LevelNames listing{*names};
    // A copy, because the caller's level is const and the listing belongs to this call only.
    Level here = lv;
    here.names = &listing;
    for (const auto& [name, dtype] : *names) {
        // Advanced before the merge, so that moveWholeDirectory finds the siblings that are still
        // to come.
        ++listing.next;
        std::string p = lv.rel.empty() ? name : lv.rel + "/" + name;
        auto step = mergeFile(here, name, dtype, p);
        if (!step) {
            logger.warningf("Failed to merge file %s: %v", p, step.error());
            // Estimates go on without the entry; a real merge must not report success.
            if (!dry_) {
                if (failed_ == 0) {
                    firstPath_ = p;
                    firstError_ = step.error();
                }
                ++failed_;
            }
            // The siblings are still merged, but nothing below the failed entry is visited.
            continue;
        }
        if (step->next != Next::Enter) continue;
        // Owned by this loop round: the descriptors must stay open while the child level is
        // walked, and they close before the next entry.
        UniqueFd cFd = std::move(step->cChild);
        UniqueFd aFd;
        if (lv.a >= 0) {
            // Opened only now, since most entries are never entered. Where A has no directory of
            // this name the child level gets -1, and everything below counts as absent from A.
            int a = ::openat(lv.a, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (a >= 0) {
                aFd.reset(a);
            } else if (errno == EMFILE || errno == ENFILE) {
                // Going on without layer A would merge the wrong result, not a smaller one.
                return errorf("walk error for %s: %w", p, sysError("open", p, errno));
            }
        }
        Level child{aFd.get(), step->bChild.get(), cFd.get(), step->bFresh, p};
        TRY(walk(child));
    }
    return {};
}

// Finds the kind of one entry with one status query, without following links. A directory can also
// be opened and tested for the opaque marker. A parent descriptor of -1 means the layer has no
// such directory, so the entry is absent.
Result<Entry> MergeRun::classify(int dirfd, const std::string& name, char layer, const std::string& p,
                                 TestOpaque testOpaque, OpenDir openDir) {
    Entry e;
    if (dirfd < 0) return e;
    if (::fstatat(dirfd, name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return e;
        // Kept aside because building the path for the message may change errno.
        int err = errno;
        return errorf("failed to get file type for %s: %w", shown(layer, p), sysError("lstat", shown(layer, p), err));
    }
    e.size = e.st.st_size < 0 ? 0 : static_cast<uint64_t>(e.st.st_size);
    switch (e.st.st_mode & S_IFMT) {
        case S_IFREG: e.type = FileType::Regular; break;
        case S_IFCHR:
            // Overlayfs marks a deleted name with a character device numbered 0/0; any other
            // number is a real device.
            e.type = e.st.st_rdev == 0 ? FileType::Whiteout : FileType::CharDevice;
            e.size = 0;
            break;
        case S_IFBLK: e.type = FileType::BlockDevice; e.size = 0; break;
        case S_IFIFO: e.type = FileType::NamedPipe; e.size = 0; break;
        case S_IFSOCK: e.type = FileType::Socket; e.size = 0; break;
        case S_IFLNK: e.type = FileType::Symlink; break;
        case S_IFDIR: {
            e.type = FileType::Dir;
            if (openDir == OpenDir::Yes) {
                // O_DIRECTORY and O_NOFOLLOW make the call fail if a file or link took the name
                // after the status query.
                int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd < 0) {
                    // Gone or replaced since the status query: nothing there to merge.
                    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return Entry{};
                    int err = errno;
                    return errorf("failed to get file type for %s: %w", shown(layer, p),
                                  sysError("open", shown(layer, p), err));
                }
                e.dir.reset(fd);
            }
            if (testOpaque == TestOpaque::Yes) {
                auto target = e.dir ? XattrTarget::ofFd(e.dir.get(), "") : XattrTarget::at(dirfd, name, "");
                auto opaque = isOpaque(target);
                // The first try passes no path, which spares building one for each directory.
                // After a failure the path is filled in and the marker read again, and that second
                // answer, value or error, is the one used.
                if (!opaque) {
                    target.shown = shown(layer, p);
                    opaque = isOpaque(target);
                    if (!opaque)
                        return errorf("failed to check if %s is opaque directory: %w", target.shown, opaque.error());
                }
                if (*opaque) e.type = FileType::OpaqueDir;
            }
            break;
        }
        default: e.type = FileType::Unknown; e.size = 0; break;
    }
    return e;
}

// Classifies the name in A, B and C, then dispatches on C's kind. The Step it returns is Enter for
// a plain directory whose children must be walked, and Continue or Skip once the entry is
// finished.
Result<Step> MergeRun::mergeFile(const Level& lv, const std::string& name, unsigned char dtype,
                                 const std::string& p) {
    if (debug()) logger.debugf("Merge file %s", p);
    FileType typeA = FileType::NotExist;
    if (hasA_) {
        // From A only the kind matters, so its directories are neither opened nor tested for a
        // marker.
        auto a = TRY_WRAP(classify(lv.a, name, 'A', p, TestOpaque::No, OpenDir::No),
                          "failed to get file type for pathA %s: %w", pa(p));
        typeA = a.type;
    }
    Entry b;
    // In a directory this merge has just made there is nothing to find, so B counts as absent
    // without a query.
    if (!lv.bFresh) {
        auto r = TRY_WRAP(classify(lv.b, name, 'B', p, hasA_ ? TestOpaque::Yes : TestOpaque::No, OpenDir::No),
                          "failed to get file type for pathB %s: %w", pb(p));
        b = std::move(r);
    }
    // A real run needs only the kind of an entry that is neither a directory nor a possible
    // whiteout, and the directory listing already tells it: one status query less per file. A
    // copy queries the source it has opened itself.
    std::optional<Result<Entry>> known;
    // When B has an entry, C's is queried for real, because the handler removes B's entry before
    // it brings in C's. A dry run needs the size, which the listing does not tell.
    if (!dry_ && b.type == FileType::NotExist) {
        // Directories, character devices (possible whiteouts) and unknown types give 0 and go
        // through classify.
        mode_t kind = dtype == DT_REG ? S_IFREG : dtype == DT_LNK ? S_IFLNK : dtype == DT_FIFO ? S_IFIFO
                      : dtype == DT_SOCK ? S_IFSOCK : dtype == DT_BLK ? S_IFBLK : 0;
        if (kind) {
            Entry e;
            // Only the kind bits are set: no owner, permissions or size. The handlers for these
            // kinds must not read anything else from c.st.
            e.st.st_mode = kind;
            e.type = kind == S_IFREG ? FileType::Regular : kind == S_IFLNK ? FileType::Symlink
                     : kind == S_IFIFO ? FileType::NamedPipe : kind == S_IFSOCK ? FileType::Socket
                                                              : FileType::BlockDevice;
            known.emplace(std::move(e));
        }
    }
    auto cr = TRY_WRAP(known ? std::move(*known) : classify(lv.c, name, 'C', p, TestOpaque::Yes, OpenDir::Yes),
                       "failed to get file type for pathC %s: %w", pc(p));
    Entry& c = cr;
    // Removed since the listing was read; the default Step tells the walk to go on with the next
    // name.
    if (c.type == FileType::NotExist) {
        if (debug()) logger.debugf("File %s does not exist, skip", pc(p));
        return Step{};
    }
    if (debug()) logger.debugf("typeA: %s, typeB: %s, typeC: %s", typeA, b.type, c.type);

    if (dry_) {
        Result<void> err;
        account(lv, name, p, b.type, b.size, c, &err);
        if (!err) return Unexpected(err.error());
        Step s;
        // account has already measured an opaque directory as a whole, so entering it would count
        // its content twice.
        if (c.type == FileType::OpaqueDir) {
            s.next = Next::Skip;
        } else if (c.type == FileType::Dir) {
            s.next = Next::Enter;
            s.cChild = std::move(c.dir);
            // A dry run creates nothing, so there is a directory to look into only where B already
            // has one. Otherwise the descriptor stays -1 and the children count as absent from B.
            if (isDirType(b.type) && lv.b >= 0) {
                int fd = ::openat(lv.b, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) s.bChild.reset(fd);
            }
        }
        return s;
    }

    switch (c.type) {
        case FileType::Whiteout:
            TRY(mergeWhiteoutFile(lv, name, p, typeA, b.type));
            return Step{};
        case FileType::Dir: {
            Step s = TRY(mergeDirectory(lv, name, p, typeA, b.type, c));
            // Moved out only after mergeDirectory, which still copies attributes from this
            // descriptor. If the whole directory was renamed, the Step says Continue and the walk
            // drops it.
            s.cChild = std::move(c.dir);
            return s;
        }
        case FileType::OpaqueDir: {
            TRY_WRAP(mergeOpaqueDirectory(lv, name, p, b.type, c),
                     "failed to merge opaque directory %s: %w", p);
            Step s;
            s.next = Next::Skip;
            return s;
        }
        // Links, devices, pipes and sockets take the same way as regular files; their kinds differ
        // only once they have to be copied.
        default:
            TRY(mergeRegularFile(lv, name, p, b.type, c));
            return Step{};
    }
}

Result<void> MergeRun::removeB(int bdir, const std::string& name, const std::string& shown) {
    if (debug()) logger.debugf("Remove all %s", shown);
    TRY_WRAP(removeAllAt(bdir, name, shown), "failed to remove file %s: %w", shown);
    return {};
}

// A deletion in C must hide what A and B show. B's entry is removed, and a whiteout is left only
// if A has the name too. With a file in B alone the name just disappears; with a file in A alone B
// gets a whiteout; a whiteout already in B stays untouched.
Result<void> MergeRun::mergeWhiteoutFile(const Level& lv, const std::string& name, const std::string& p,
                                         FileType a, FileType b) {
    bool exists = overlayExists(a, b);
    if (debug()) logger.debugf("overlay(A,B) exists: %v", exists);
    if (exists) {
        // Has to come first, since mknodat does not replace an existing entry.
        if (b != FileType::NotExist) TRY(removeB(lv.b, name, pb(p)));
        if (a != FileType::NotExist) {
            // Device number 0 is what makes this character device a whiteout, the same test
            // classify applies.
            if (::mknodat(lv.b, name.c_str(), S_IFCHR | 0644, 0) != 0)
                return errorf("failed to create whiteout file %s: %w", pb(p),
                              newError("failed to create char device file %s: %w", pb(p),
                                       sysError("mknod", pb(p), errno)));
            if (debug()) logger.debugf("Created whiteout file %s", pb(p));
        }
    }
    // A move empties C, so the whiteout goes even if it had nothing to hide. It comes last, so
    // that a failure above leaves it in C.
    if (mode_ == MergeMode::Move) {
        if (debug()) logger.debugf("Remove %s", pc(p));
        if (::unlinkat(lv.c, name.c_str(), 0) != 0 && errno != ENOENT)
            return errorf("failed to remove file %s: %w", pc(p), sysError("remove", pc(p), errno));
    }
    return {};
}

// Makes the directory if needed and returns it open. An existing directory is accepted, but
// "created" stays false, so that the walk goes on looking up names in it.
Result<UniqueFd> MergeRun::createDirectory(int dirfd, const std::string& name, const std::string& shown,
                                           bool* created) {
    *created = false;
    // The mode is provisional; the callers set owner and mode from C's directory through
    // syncMetadata.
    if (::mkdirat(dirfd, name.c_str(), 0755) == 0) {
        *created = true;
        if (debug()) logger.debugf("Created directory %s", shown);
    } else if (errno != EEXIST) {
        return errorf("failed to create directory %s: %w", shown,
                      newError("failed to create directory %s: %w", shown, sysError("mkdir", shown, errno)));
    }
    // With EEXIST the name may belong to a file or a link; the flags turn that into an error here.
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errorf("failed to create directory %s: %w", shown,
                      newError("failed to create directory %s: %w", shown, sysError("open", shown, errno)));
    return UniqueFd(fd);
}

// Move mode where B has nothing at p: the walk would create B/p and move every entry below
// C/p into it one by one. When nothing below C/p needs the per-entry rules, one rename gives B
// the same tree (and C loses the emptied directories too). Anything else is left to the walk.
bool MergeRun::moveWholeDirectory(const Level& lv, const std::string& name, const std::string& p, const Entry& c) {
    // Returning false is never an error here: it sends the caller to the entry-by-entry way.
    if (crossDevice_ || !c.dir) return false;
    // Made on first use, so runs that never get this far do not set up a scan.
    if (!moveScan_) moveScan_.emplace(cDev_);
    if (lv.names && !lv.names->prefetched) {
        // The first directory of this level that B lacks: its siblings that B lacks too are
        // scanned together, on a few threads.
        lv.names->prefetched = true;
        std::vector<std::string> dirs;
        // Starts behind the current entry, because the names before it are already merged.
        for (size_t i = lv.names->next; i < lv.names->entries.size(); ++i) {
            const auto& e = lv.names->entries[i];
            if (e.type != DT_DIR) continue;
            struct stat st;
            // A sibling that B already has must be merged entry by entry, so scanning it would be
            // wasted. In a fresh directory B has none of them, and the query is saved.
            if (!lv.bFresh && ::fstatat(lv.b, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
            dirs.push_back(e.name);
        }
        moveScan_->prefetch(lv.c, lv.rel, dirs);
    }
    // Passes the descriptor classify opened, so the answer is about the directory that was
    // classified.
    if (!moveScan_->movable(c.dir.get(), p, MoveScan::Level::Top)) return false;
    if (debug()) logger.debugf("Move directory %s to %s", pc(p), pb(p));
    // Refused when B/p appeared meanwhile or C/p lies on another filesystem: then the walk decides.
    if (::renameat2(lv.c, name.c_str(), lv.b, name.c_str(), RENAME_NOREPLACE) != 0) {
        if (debug()) logger.debugf("Cannot move directory %s as a whole: %v", pc(p), sysError("rename", pc(p), errno));
        // Nothing has changed on disk at this point, so the walk can still merge the directory by
        // its entries.
        return false;
    }
    return true;
}


// Takes one of three ways: move the whole directory where B has nothing, build it anew where
// overlay(A, B) shows no directory, or keep B's directory, creating it where only A has one, and
// copy C's metadata onto it. Except after a whole move, the result is Enter with B's directory
// open.
Result<Step> MergeRun::mergeDirectory(const Level& lv, const std::string& name, const std::string& p,
                                      FileType a, FileType b, const Entry& c) {
    // After the rename nothing of this directory is left in C, so the default Step ends the entry.
    if (mode_ == MergeMode::Move && b == FileType::NotExist && moveWholeDirectory(lv, name, p, c)) return Step{};
    bool exists = overlayExists(a, b);
    if (debug()) logger.debugf("overlay(A,B) exists: %v", exists);
    // Either neither layer has the name or B holds a whiteout; recreateAsDirectory removes the
    // whiteout.
    if (!exists) {
        return TRY_WRAP(recreateAsDirectory(lv, name, p, a, b, c), "failed to recreate directory %s: %w", pb(p));
    }
    // Something other than a directory shows here, such as a regular file in B or a link that only
    // A has.
    if (!isDirectoryInOverlay(a, b)) return recreateAsDirectory(lv, name, p, a, b, c);

    // syncDirectoryAttributes
    Step s;
    s.next = Next::Enter;
    // Only A has the directory. B needs its own to hold C's entries, and without an opaque marker
    // A's content goes on showing through.
    if (b == FileType::NotExist) {
        bool created = false;
        s.bChild = TRY(createDirectory(lv.b, name, pb(p), &created));
        // False when the directory appeared between the query and the mkdir; its names are then
        // looked up like any others.
        s.bFresh = created;
    } else {
        int fd = ::openat(lv.b, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errorf("failed to sync directory metadata for %s: %w", pb(p),
                                  sysError("open", pb(p), errno));
        s.bChild.reset(fd);
    }
    if (debug()) logger.debugf("Sync directory metadata from %s to %s", pc(p), pb(p));
    // A directory B had before loses the attributes C's lacks, so that C's state wins. Its overlay
    // attributes stay, since Drop keeps them out of the comparison. One made just now has nothing
    // old to clear.
    TRY_WRAP(syncMetadata(c.st, XattrTarget::ofFd(c.dir.get(), pc(p)), XattrTarget::ofFd(s.bChild.get(), pb(p)),
                          b != FileType::NotExist ? ExtraAttrs::Remove : ExtraAttrs::Keep, OpaqueMarker::Drop),
             "failed to sync directory metadata from %s to %s: %w", pc(p), pb(p));
    return s;
}

// Replaces whatever B has with a new directory carrying C's metadata. With a directory in A and a
// whiteout in B, the whiteout goes and the new directory gets the opaque marker; without that, A's
// old files would show again.
Result<Step> MergeRun::recreateAsDirectory(const Level& lv, const std::string& name, const std::string& p,
                                           FileType a, FileType b, const Entry& c) {
    if (b != FileType::NotExist) TRY(removeB(lv.b, name, pb(p)));
    Step s;
    s.next = Next::Enter;
    bool created = false;
    s.bChild = TRY(createDirectory(lv.b, name, pb(p), &created));
    s.bFresh = created;
    if (debug()) logger.debugf("Sync directory metadata from %s to %s", pc(p), pb(p));
    auto r = syncMetadata(c.st, XattrTarget::ofFd(c.dir.get(), pc(p)), XattrTarget::ofFd(s.bChild.get(), pb(p)),
                          ExtraAttrs::Keep, OpaqueMarker::Drop);
    if (!r)
        return errorf("failed to sync directory metadata for %s: %w", pb(p),
                      newError("failed to sync directory metadata from %s to %s: %w", pc(p), pb(p), r.error()));
    // A directory in A with nothing in B never gets here, because mergeDirectory then keeps A's
    // content visible. So at this point B had an entry that covered it.
    if (isDirType(a)) {
        // The former B entry hid A's directory; the new one must go on hiding it.
        if (debug()) logger.debugf("Set opaque directory attribute for %s", pb(p));
        TRY(setOpaque(XattrTarget::ofFd(s.bChild.get(), pb(p))));
    }
    return s;
}

// Puts the finished directory tmp in the place of name, both inside bdir. The caller must pass
// what B held there, since that picks between a plain rename and a swap.
Result<void> MergeRun::replaceWith(int bdir, const std::string& tmp, const std::string& name, FileType b,
                                   const std::string& shown) {
    if (b == FileType::NotExist) {
        // Fails rather than overwrites if an entry appeared under the name after B was classified.
        if (::renameat2(bdir, tmp.c_str(), bdir, name.c_str(), RENAME_NOREPLACE) != 0)
            return sysErr("rename", shown);
        return {};
    }
    // Swapped in one step, so that B never lacks both the old and the new directory.
    if (::renameat2(bdir, tmp.c_str(), bdir, name.c_str(), RENAME_EXCHANGE) != 0) {
        // These codes mean the filesystem or the kernel cannot exchange names. Then the old entry
        // is removed first, and for a moment B has neither.
        if (errno != EINVAL && errno != ENOSYS) return sysErr("rename", shown);
        TRY(removeB(bdir, name, shown));
        if (::renameat(bdir, tmp.c_str(), bdir, name.c_str()) != 0) return sysErr("rename", shown);
        return {};
    }
    // After the exchange the temporary name holds the old entry, so this deletes B's former
    // content and not the new tree.
    return removeB(bdir, tmp, path::join(path::dir(shown), tmp));
}

// An opaque directory hides everything below it in A and B, so B's entry is replaced as a whole
// and never merged by entries. Move mode renames C's directory with its marker; the other modes
// build a marked tree under a temporary name and swap it in.
Result<void> MergeRun::mergeOpaqueDirectory(const Level& lv, const std::string& name, const std::string& p,
                                            FileType b, const Entry& c) {
    std::string tmp = tempName(kTempPrefix);
    std::string tmpShown = path::join(path::dir(pb(p)), tmp);
    if (mode_ == MergeMode::Move) {
        if (debug()) logger.debugf("Move directory %s to %s", pc(p), pb(p));
        // Into B under a temporary name first: a move that cannot happen leaves B/p as it was.
        const std::string& first = b == FileType::NotExist ? name : tmp;
        // With nothing in B the directory goes straight to its final name, and the flag refuses to
        // overwrite a newcomer. Otherwise it first takes the random temporary name.
        int flags = b == FileType::NotExist ? RENAME_NOREPLACE : 0;
        // There is no copy to fall back on: a rename across filesystems fails, and the entry
        // counts as failed.
        if (::renameat2(lv.c, name.c_str(), lv.b, first.c_str(), flags) != 0)
            return errorf("failed to move directory from %s to %s: %w", pc(p), pb(p),
                          sysError("rename", pc(p), errno));
        if (b == FileType::NotExist) return {};
        TRY_WRAP(replaceWith(lv.b, tmp, name, b, pb(p)),
                 "failed to move directory from %s to %s: %w", pc(p), pb(p));
        return {};
    }
    if (mode_ != MergeMode::HardLink && mode_ != MergeMode::Copy) return errorf("invalid merge mode: %s", mode_);

    TreeFill fill = mode_ == MergeMode::HardLink ? TreeFill::Link : TreeFill::Copy;
    if (fill == TreeFill::Link) {
        if (debug()) logger.debugf("Link directory %s to %s", pc(p), pb(p));
        // Looks at this directory's own device, not the one of C's root, so it also catches
        // another filesystem mounted inside the layer. One warning then stands for the whole tree.
        if (c.st.st_dev != bDev_) {
            logger.warningf("Failed to link directory from %s to %s: %v, fallback to copy", pc(p), pb(p),
                            sysError("link", pc(p), EXDEV));
            fill = TreeFill::Copy;
        }
    } else if (debug()) {
        logger.debugf("Copy directory %s to %s", pc(p), pb(p));
    }
    // Follows the requested mode, so messages still say "link" after the fallback to copies.
    std::string what = mode_ == MergeMode::HardLink ? "link" : "copy";

    // Built beside B/p and swapped in: B/p stays whole until the new tree is complete.
    if (::mkdirat(lv.b, tmp.c_str(), 0700) != 0)
        return errorf("failed to %s directory from %s to %s: %w", what, pc(p), pb(p),
                      newError("failed to create directory %s: %w", tmpShown, sysError("mkdir", tmpShown, errno)));
    bool keepTmp = false;
    // Clears the half-built tree on each early return below. It is declared before tFd, so the
    // descriptor is closed by the time the guard runs.
    ScopeGuard dropTmp([&] {
        if (keepTmp) return;
        auto r = removeAllAt(lv.b, tmp, tmpShown);
        if (!r) logger.warningf("failed to remove %s: %v", tmpShown, r.error());
    });
    int t = ::openat(lv.b, tmp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (t < 0)
        return errorf("failed to %s directory from %s to %s: %w", what, pc(p), pb(p), sysError("open", tmpShown, errno));
    UniqueFd tFd(t);
    // Keep carries the marker over with the other attributes. The same setting in buildTree
    // preserves the markers of nested directories.
    auto meta = syncMetadata(c.st, XattrTarget::ofFd(c.dir.get(), pc(p)), XattrTarget::ofFd(t, pb(p)), ExtraAttrs::Keep,
                             OpaqueMarker::Keep);
    if (!meta)
        return errorf("failed to %s directory from %s to %s: %w", what, pc(p), pb(p),
                      newError("failed to process directory %s: %w", pc(p),
                               newError("failed to sync directory metadata from %s to %s: %w", pc(p), pb(p),
                                        meta.error())));
    TRY_WRAP(buildTree(c.dir.get(), t, pc(p), pb(p), fill),
             "failed to %s directory from %s to %s: %w", what, pc(p), pb(p));
    if (debug()) logger.debugf("Set opaque directory attribute for %s", pb(p));
    // Set before the swap, so the directory never stands in B without hiding what lies below it.
    TRY(setOpaque(XattrTarget::ofFd(t, pb(p))));
    tFd.reset();
    TRY_WRAP(replaceWith(lv.b, tmp, name, b, pb(p)),
             "failed to %s directory from %s to %s: %w", what, pc(p), pb(p));
    // The temporary name is free again, either renamed away or removed by replaceWith, so the
    // guard has nothing to do.
    keepTmp = true;
    return {};
}

// Reproduces the tree below src in dst without any merge rules. Whiteouts are linked or copied as
// the devices they are, and nested directories keep their opaque markers. Entries that vanish on
// the way are left out.
Result<void> MergeRun::buildTree(int src, int dst, const std::string& srcShown, const std::string& dstShown,
                                 TreeFill fill) {
    auto names = readNames(src, srcShown);
    if (!names) {
        if (isErrno(names.error(), ENOENT)) return {};
        return errorf("walk error for %s: %w", srcShown, names.error());
    }
    for (const auto& n : *names) {
        std::string s = srcShown + "/" + n;
        std::string d = dstShown + "/" + n;
        struct stat st;
        if (::fstatat(src, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return errorf("walk error for %s: %w", s, sysError("lstat", s, errno));
        }
        if (S_ISDIR(st.st_mode)) {
            int sfd = ::openat(src, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sfd < 0) {
                if (errno == ENOENT) continue;
                return errorf("walk error for %s: %w", s, sysError("open", s, errno));
            }
            UniqueFd sFd(sfd);
            if (::mkdirat(dst, n.c_str(), 0755) != 0 && errno != EEXIST)
                return errorf("failed to process directory %s: %w", s,
                              newError("failed to create directory %s: %w", d, sysError("mkdir", d, errno)));
            int dfd = ::openat(dst, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (dfd < 0)
                return errorf("failed to process directory %s: %w", s,
                              newError("failed to create directory %s: %w", d, sysError("open", d, errno)));
            UniqueFd dFd(dfd);
            auto r = syncMetadata(st, XattrTarget::ofFd(sfd, s), XattrTarget::ofFd(dfd, d), ExtraAttrs::Keep, OpaqueMarker::Keep);
            if (!r)
                return errorf("failed to process directory %s: %w", s,
                              newError("failed to sync directory metadata from %s to %s: %w", s, d, r.error()));
            // Both descriptors of this level stay open during the recursion, so each level of
            // depth costs two.
            TRY(buildTree(sfd, dfd, s, d, fill));
            continue;
        }
        if (fill == TreeFill::Link) {
            // With flags 0 a symbolic link is linked itself and not its target. The new name
            // shares the inode, so owner, mode and attributes need no copying.
            if (::linkat(src, n.c_str(), dst, n.c_str(), 0) == 0) continue;
            if (errno == ENOENT) continue;
            // Another mount of the same filesystem refuses links too: copy that entry instead.
            if (errno != EXDEV)
                return errorf("failed to link file from %s to %s: %w", s, d, sysError("link", s, errno));
        }
        TRY_WRAP(copyByKind(src, n, dst, st, s, d), "failed to copy file %s: %w", s);
    }
    return {};
}

// Handles everything that is neither a directory nor a whiteout. B's entry goes first, because
// linkat, mknodat, symlinkat and an exclusive open all refuse an existing name, and a rename
// cannot put a file over a directory.
Result<void> MergeRun::mergeRegularFile(const Level& lv, const std::string& name, const std::string& p,
                                        FileType b, const Entry& c) {
    if (b != FileType::NotExist) TRY(removeB(lv.b, name, pb(p)));
    switch (mode_) {
        case MergeMode::HardLink: {
            if (debug()) logger.debugf("Link file %s to %s", pc(p), pb(p));
            if (::linkat(lv.c, name.c_str(), lv.b, name.c_str(), 0) == 0) return {};
            // C's file went away after it was listed, so there is nothing to copy either. If it is
            // still there, the error lies elsewhere and the copy gets its try.
            if (errno == ENOENT && vanished(lv.c, name)) {
                if (debug()) logger.debugf("File %s does not exist, skip", pc(p));
                return {};
            }
            auto linkErr = newError("failed to link file from %s to %s: %w", pc(p), pb(p),
                                    sysError("link", pc(p), errno));
            // A link may fail for one file alone, for example across filesystems or at the limit
            // of links per file, so the decision is made per file and the merge goes on with a
            // copy.
            logger.warningf("Failed to link file from %s to %s: %v, fallback to copy", pc(p), pb(p), linkErr);
            break;
        }
        case MergeMode::Copy: break;
        case MergeMode::Move: {
            if (debug()) logger.debugf("Move file %s to %s", pc(p), pb(p));
            if (::renameat(lv.c, name.c_str(), lv.b, name.c_str()) == 0) return {};
            // Saved because vanished makes a call of its own, which may change errno.
            int e = errno;
            if (e == ENOENT && vanished(lv.c, name)) {
                if (debug()) logger.debugf("File %s does not exist, skip", pc(p));
                return {};
            }
            return errorf("failed to move file from %s to %s: %w", pc(p), pb(p), sysError("rename", pc(p), e));
        }
        default: return errorf("invalid merge mode: %s", mode_);
    }
    // Uses only the kind from c.st, which is all that is filled in when mergeFile took the type
    // from the listing.
    TRY_WRAP(copyByKind(lv.c, name, lv.b, c.st, pc(p), pb(p)),
             "failed to copy from %s to %s: %w", pc(p), pb(p));
    return {};
}

// Adds what this entry would write and delete to the merger's totals, without touching a layer. It
// returns nothing: a failed measurement is stored in err, which the caller checks.
void MergeRun::account(const Level& lv, const std::string& name, const std::string& p, FileType b,
                       uint64_t sizeB, const Entry& c, Result<void>* err) {
    uint64_t bs = m_.blockSize_;
    // Adds the usage of B's entry with everything below it to the deleted size. On failure it
    // fills err and returns false.
    auto duB = [&]() -> bool {
        auto r = diskUsageAt(lv.b, name, bs, pb(p));
        if (!r) {
            *err = errorf("failed to calculate dir size for %s: %w", pb(p),
                          newError("failed to calculate directory size for %s: %w", pb(p), r.error()));
            return false;
        }
        m_.deletedSize_ += *r;
        return true;
    };
    switch (c.type) {
        // A directory counts as one block, whether or not B already has it; its entries are
        // counted when the walk enters it.
        case FileType::Dir: m_.writtenSize_ += bs; return;
        case FileType::OpaqueDir: {
            if (b != FileType::NotExist && !duB()) return;
            // Linking or moving the tree writes no file content, so only copies add C's usage.
            if (countsCopies()) {
                auto r = diskUsageAt(lv.c, name, bs, pc(p));
                if (!r) {
                    *err = errorf("failed to calculate written dir size for %s: %w", pc(p),
                                  newError("failed to calculate directory size for %s: %w", pc(p), r.error()));
                    return;
                }
                m_.writtenSize_ += *r;
            }
            return;
        }
        case FileType::Whiteout:
            // Where B has nothing to delete, or already has a whiteout, the merge frees no space.
            if (b == FileType::NotExist || b == FileType::Whiteout) return;
            if (isDirType(b)) {
                duB();
                return;
            }
            m_.deletedSize_ += file::alignToBlockSize(sizeB, bs);
            return;
        default:
            // In copy mode with 4096-byte blocks, a 100-byte file over a 5000-byte one adds 8192
            // to the deleted size and 4096 to the written size.
            if (b != FileType::NotExist && b != FileType::Whiteout) m_.deletedSize_ += file::alignToBlockSize(sizeB, bs);
            if (countsCopies()) {
                if (c.type == FileType::Regular) m_.writtenSize_ += file::alignToBlockSize(c.size, bs);
                // A link adds the length of its target without rounding, so an 11-byte target adds
                // 11. Devices, pipes and sockets add nothing.
                if (c.type == FileType::Symlink) m_.writtenSize_ += c.size;
            }
            return;
    }
}

// ---- copying one entry by its kind ----

namespace {

// Copies the metadata by name, for nodes that should not be opened: opening a pipe can block,
// opening a device can act on it, and opening a link leads to its target.
Result<void> fileMetadata(const struct stat& st, int srcDir, const std::string& name, int dstDir,
                          const std::string& src, const std::string& dst) {
    TRY_WRAP(syncMetadata(st, XattrTarget::at(srcDir, name, src), XattrTarget::at(dstDir, name, dst), ExtraAttrs::Keep,
                          OpaqueMarker::Drop),
             "failed to sync file metadata for %s: %w", dst);
    return {};
}

Result<void> copyFile(int srcDir, const std::string& name, int dstDir, const std::string& src,
                      const std::string& dst) {
    // Should a link have replaced the file since it was listed, the open fails rather than copying
    // the target.
    int in = ::openat(srcDir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        if (errno == ENOENT) {
            logger.warningf("Source path %s does not exist", src);
            return {};
        }
        return errorf("failed to open source path %s: %w", src, sysError("open", src, errno));
    }
    UniqueFd inFd(in);
    struct stat st;
    // Asks the open descriptor, so that metadata and content come from the same file even if the
    // name is replaced meanwhile.
    if (::fstat(in, &st) != 0)
        return errorf("failed to get file info for %s: %w", src, sysError("lstat", src, errno));
    // Never opened when something is there: a file shared by hard links with another tree must
    // not be written through.
    int out = ::openat(dstDir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    // An existing entry ends up here too, because of O_EXCL; mergeRegularFile has removed B's old
    // one beforehand.
    if (out < 0) return errorf("failed to open destination path %s: %w", dst, sysError("open", dst, errno));
    UniqueFd outFd(out);
    auto copied = copyContent(in, out, src, dst);
    if (!copied) {
        // A cut-off copy would pass for the file: leave nothing rather than half of it.
        ::unlinkat(dstDir, name.c_str(), 0);
        return Unexpected(copied.error());
    }
    // Comes after the content, because writing to a file can clear its set-ID bits and drop its
    // capabilities.
    TRY_WRAP(syncMetadata(st, XattrTarget::ofFd(in, src), XattrTarget::ofFd(out, dst), ExtraAttrs::Keep, OpaqueMarker::Drop),
             "failed to sync file metadata for %s: %w", dst);
    // Closed by hand, since some filesystems report a failed write only at close and a destructor
    // could not return that error.
    TRY_WRAP(outFd.close(dst), "failed to copy %s to %s: %w", src, dst);
    return {};
}

Result<void> copySymlink(int srcDir, const std::string& name, int dstDir, const std::string& src,
                         const std::string& dst) {
    std::string target(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(srcDir, name.c_str(), target.data(), target.size());
        if (n < 0) {
            if (errno == ENOENT) {
                logger.warningf("Source path %s does not exist", src);
                return {};
            }
            if (errno == EINVAL) {
                logger.warningf("Source path %s is not a symlink", src);
                return {};
            }
            return errorf("failed to read symlink %s: %w", src, sysError("readlink", src, errno));
        }
        // readlinkat cuts a long target without saying so, and a full buffer may mean just that. A
        // 300-byte target first returns 256, the buffer grows to 512, and the second call returns
        // 300, which fits.
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            break;
        }
        target.resize(target.size() * 2);
    }
    // The target text is copied as it is: relative and dangling links stay what they were.
    if (::symlinkat(target.c_str(), dstDir, name.c_str()) != 0)
        return errorf("failed to copy symlink from %s to %s: %w", src, dst, sysError("symlink", dst, errno));
    struct stat st;
    if (::fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errorf("failed to get file info for %s: %w", src, sysError("lstat", src, errno));
    return fileMetadata(st, srcDir, name, dstDir, src, dst);
}

// Recreates a device or pipe by number and kind without opening it. The status is queried here
// because the caller's copy may hold only the kind.
Result<void> copyNode(int srcDir, const std::string& name, int dstDir, mode_t kind, const std::string& src,
                      const std::string& dst) {
    struct stat st;
    if (::fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            logger.warningf("Source path %s does not exist", src);
            return {};
        }
        return errorf("failed to get file info for %s: %w", src, sysError("lstat", src, errno));
    }
    // A pipe has no device number. For a character device 0/0 the number carries over, so
    // whiteouts inside an opaque tree stay whiteouts.
    dev_t dev = kind == S_IFIFO ? 0 : st.st_rdev;
    // The permissions are provisional; fileMetadata sets the source's owner, mode and attributes
    // afterwards.
    if (::mknodat(dstDir, name.c_str(), kind | 0644, dev) != 0) {
        const char* what = kind == S_IFCHR   ? "failed to create char device file %s: %w"
                           : kind == S_IFBLK ? "failed to create block device file %s: %w"
                                             : "failed to create named pipe file %s: %w";
        return errorf(what, dst, sysError("mknod", dst, errno));
    }
    return fileMetadata(st, srcDir, name, dstDir, src, dst);
}

// A socket file has no content to copy, so a new one is bound in its place and given the source's
// attributes. The source is read in full before anything is created.
Result<void> copySocketFile(int srcDir, const std::string& name, int dstDir, const std::string& src,
                            const std::string& dst) {
    struct stat st;
    if (::fstatat(srcDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errorf("failed to get attributes for %s: %w", src, sysError("lstat", src, errno));
    auto attrs = getXattrs(XattrTarget::at(srcDir, name, src), OverlayAttrs::Skip, OpaqueMarker::Drop);
    // Attributes that cannot be read are missing from the record, as when they are captured.
    std::vector<Xattr> xattrs = attrs ? std::move(*attrs) : std::vector<Xattr>{};
    logger.debugf("Creating socket file %s", dst);
    TRY_WRAP(createSocketAt(dstDir, name, dst), "failed to create socket for %s: %w", dst);
    // Unlike the other kinds, a socket also gets the source's access and modification times.
    // Setting the attributes after them is fine, since that touches only the change time.
    auto apply = [&]() -> Result<void> {
        if (::fchmodat(dstDir, name.c_str(), st.st_mode & 07777, 0) != 0) return sysErr("chmod", dst);
        if (::fchownat(dstDir, name.c_str(), st.st_uid, st.st_gid, 0) != 0) return sysErr("chown", dst);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::utimensat(dstDir, name.c_str(), times, 0) != 0) return sysErr("chtimes", dst);
        return setXattrs(XattrTarget::at(dstDir, name, dst), xattrs);
    };
    TRY_WRAP(apply(), "failed to apply attributes for %s: %w", dst);
    return {};
}

}  // namespace

// Reads only the file type from st; each copy function queries the rest itself. mergeRegularFile
// relies on this when it passes a status that holds nothing but the kind.
Result<void> copyByKind(int srcDir, const std::string& name, int dstDir, const struct stat& st,
                        const std::string& src, const std::string& dst) {
    switch (st.st_mode & S_IFMT) {
        case S_IFREG:
            logger.debugf("Copy file %s to %s", src, dst);
            {
                TRY_WRAP(copyFile(srcDir, name, dstDir, src, dst),
                         "failed to copy file from %s to %s: %w", src, dst);
            }
            return {};
        case S_IFCHR: {
            TRY_WRAP(copyNode(srcDir, name, dstDir, S_IFCHR, src, dst),
                     "failed to copy character device file from %s to %s: %w", src, dst);
            return {};
        }
        case S_IFBLK: {
            TRY_WRAP(copyNode(srcDir, name, dstDir, S_IFBLK, src, dst),
                     "failed to copy block device file from %s to %s: %w", src, dst);
            return {};
        }
        case S_IFIFO: {
            TRY_WRAP(copyNode(srcDir, name, dstDir, S_IFIFO, src, dst),
                     "failed to copy named pipe file from %s to %s: %w", src, dst);
            return {};
        }
        case S_IFLNK: {
            logger.debugf("Copy symlink %s to %s", src, dst);
            TRY_WRAP(copySymlink(srcDir, name, dstDir, src, dst),
                     "failed to copy symlink from %s to %s: %w", src, dst);
            return {};
        }
        case S_IFSOCK: {
            logger.debugf("Copy socket file %s to %s", src, dst);
            TRY_WRAP(copySocketFile(srcDir, name, dstDir, src, dst),
                     "failed to copy socket file from %s to %s: %w", src, dst);
            return {};
        }
        // A kind without a copy function is logged and left out, and the merge counts it as done.
        default:
            logger.debugf("Skip copying file %s (type: %s) to %s", src, FileType::Unknown, dst);
            return {};
    }
}

}  // namespace vt::overlay
