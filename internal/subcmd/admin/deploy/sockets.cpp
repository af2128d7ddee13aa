/*
 * Takes sockets, named pipes and block devices out of a tree that is to be committed, and later
 * makes the sockets and pipes again from a JSON list. cleanSocketFiles collects attribute records,
 * saveLostSockets writes them below a root, and createLostSockets reads such a file and restores
 * each object with its owner, mode, times and attributes. Records hold system paths such as
 * /etc/a.sock, even when the object was found in an upper layer directory. Restoring changes the
 * working directory of the whole process until it returns, so nothing that relies on relative
 * paths may run beside it.
 */
#include "internal/subcmd/admin/deploy/sockets.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/subcmd/admin/engine/logger.h"
#include "pkg/base/duration.h"
#include "pkg/base/fd.h"
#include "pkg/base/json.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/file/file.h"

namespace vt::admin {

namespace {

// A list of sockets is small; a larger file is not one of ours.
constexpr size_t kSocketListCap = size_t{64} << 20;
// sun_path holds 108 bytes with the terminating zero.
constexpr size_t kMaxSocketName = sizeof(sockaddr_un{}.sun_path) - 1;

// The layer directory of each system directory, in the order the names are tested.
constexpr std::pair<std::string_view, std::string_view> kUpperDirs[] = {
    {"etc-upper", "etc"}, {"usr-upper", "usr"}, {"opt-upper", "opt"}};
// The slashes on both sides keep the match to whole directory names: "/etc/run.sock" becomes
// "/etc-upper/run.sock", but "/etcetera/a" matches nothing.
constexpr std::pair<std::string_view, std::string_view> kSysToUpper[] = {
    {"/etc/", "/etc-upper/"}, {"/opt/", "/opt-upper/"}, {"/usr/", "/usr-upper/"}};

// The record's path below the root, or an error when it would lead out of it.
Result<std::string> relativeName(const std::string& name) {
    // One leading slash is dropped and the rest cleaned before the test. "/etc/../run/a" gives
    // "run/a" and is accepted, "/../a" gives "../a" and is refused, and "//a" is still absolute
    // and refused.
    std::string_view n = name;
    if (n.starts_with('/')) n.remove_prefix(1);
    std::string rel = path::clean(n);
    if (rel == "." || rel == ".." || rel.starts_with("../") || path::isAbs(rel))
        return errorf("name %q leads out of the root", name);
    return rel;
}

// The directory `rel` below `rootFd`, made (mode `perm`, less the umask) where missing. No
// symbolic link is followed and nothing outside the root is reached.
Result<UniqueFd> mkdirBeneath(int rootFd, const std::string& rel, mode_t perm) {
    // Walks down one component at a time, each opened relative to the descriptor of the one
    // before. For "etc/app" it makes and opens etc, then app inside it. An empty path or "." gives
    // the root itself.
    UniqueFd cur = TRY(openBeneath(rootFd, ".", O_PATH | O_DIRECTORY));
    if (rel.empty() || rel == ".") return cur;
    for (std::string_view piece : strings::split(rel, '/')) {
        std::string part(piece);
        if (part.empty() || part == ".") continue;
        if (part == "..") return errorf("mkdir %s: path leads out of the root", rel);
        // An existing entry is accepted here, but it need not be a directory. The open on the next
        // line settles that and fails for a regular file.
        if (::mkdirat(cur.get(), part.c_str(), perm) != 0 && errno != EEXIST) return sysErr("mkdir", rel);
        cur = TRY(openBeneath(cur.get(), part, O_PATH | O_DIRECTORY));
    }
    return cur;
}

// The link leads to the very object the descriptor holds, whatever its name is now. It lets calls
// that take only a path work on an O_PATH descriptor, and needs /proc to be mounted.
std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Removes whatever stands at `name` in the directory, a directory with everything below it.
Result<void> removeAt(int dirFd, const std::string& name, const std::string& shown) {
    // A name that does not exist counts as removed, so callers need not look first.
    if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return ok();
    // Linux reports EISDIR for unlinking a directory, while POSIX names EPERM. Both lead to the
    // recursive removal; other errors are returned.
    if (errno != EISDIR && errno != EPERM) return sysErr("remove", shown);
    // The directory descriptor names the already resolved directory; removeAll follows no
    // link below it.
    return file::removeAll(path::join(fdPath(dirFd), name));
}

// Saves the working directory and puts it back on every way out.
class WorkingDirGuard {
public:
    // The directory is kept as a descriptor, not as a path, so it is found again even if it is
    // renamed meanwhile. O_PATH needs no read permission on it.
    static Result<WorkingDirGuard> save() {
        int fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return errorf("failed to get current working directory: %w", sysError("getwd", ".", errno));
        return WorkingDirGuard(UniqueFd(fd));
    }
    WorkingDirGuard(WorkingDirGuard&&) = default;
    ~WorkingDirGuard() {
        // A guard that was moved from holds no descriptor and must not change the directory; only
        // the final owner does.
        if (!saved_) return;
        if (::fchdir(saved_.get()) != 0) {
            // errno is saved first because the readlink that finds a name for the message may
            // overwrite it. A destructor cannot return an error, so the failure is only logged.
            int code = errno;
            char buf[4096];
            ssize_t n = ::readlink(fdPath(saved_.get()).c_str(), buf, sizeof buf - 1);
            std::string name = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("?");
            logger().warningf("failed to restore working directory %s: %v", name, sysError("chdir", name, code));
        }
    }

private:
    explicit WorkingDirGuard(UniqueFd fd) : saved_(std::move(fd)) {}
    UniqueFd saved_;
};

// Binds a Unix socket to `name` in the directory and lets it go: the file stays.
Result<void> bindSocketAt(int dirFd, const std::string& name, const std::string& shown) {
    // An AF_UNIX address has room for 107 bytes of path. Binding from inside the parent directory
    // means only the last component has to fit, however deep the socket lies. The caller must hold
    // a WorkingDirGuard, since this leaves the process in dirFd.
    if (::fchdir(dirFd) != 0) return sysErr("chdir", path::dir(shown));
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return sysErr("socket", shown);
    UniqueFd sock(s);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The caller must have checked that the name has at most kMaxSocketName bytes. The address
    // starts zeroed, so the byte after the name ends the string.
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return sysErr("bind", shown);
    return ok();
}

// Owner, mode, times and attributes of the record onto the object just made, reached through a
// descriptor of the object itself.
Result<void> applyRecordAt(int dirFd, const std::string& name, const file::Attributes& rec, mode_t type,
                           const std::string& shown) {
    // O_PATH gives a handle without really opening the object: an ordinary open fails on a socket
    // and can block on a pipe. O_NOFOLLOW keeps a symbolic link from leading elsewhere.
    int pfd = ::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (pfd < 0) return sysErr("open", shown);
    UniqueFd obj(pfd);
    struct stat st;
    if (::fstat(obj.get(), &st) != 0) return sysErr("stat", shown);
    // Makes sure the name still stands for the kind of object just made, before owner and mode are
    // changed.
    if ((st.st_mode & S_IFMT) != type) return errorf("%s: not the file made", shown);
    std::string self = fdPath(obj.get());
    // Owner before mode: changing the owner clears setuid and setgid.
    if (::fchownat(obj.get(), "", rec.Uid, rec.Gid, AT_EMPTY_PATH) != 0) return sysErr("chown", shown);
    // fchmod does not accept an O_PATH descriptor, so the mode is set through the /proc path, as
    // are the times and attributes below.
    if (::chmod(self.c_str(), file::permFromMode(rec.Mode)) != 0) return sysErr("chmod", shown);
    // The first element is the access time and the second the modification time, in the order
    // utimensat expects.
    struct timespec times[2] = {{rec.AccessTime.sec, rec.AccessTime.nsec}, {rec.ModifyTime.sec, rec.ModifyTime.nsec}};
    if (::utimensat(AT_FDCWD, self.c_str(), times, 0) != 0) return sysErr("chtimes", shown);
    for (const auto& x : rec.ExtendAttrs) {
        if (::setxattr(self.c_str(), x.Name.c_str(), x.Value.data(), x.Value.size(), 0) != 0)
            return errorf("setxattr %s %s: %w", shown, x.Name, sysError("setxattr", shown, errno));
    }
    return ok();
}

// The list file's text, read beneath the root when it lies there.
Result<std::string> readListFile(int rootFd, const std::string& root, const std::string& listFile, bool& missing) {
    missing = false;
    // A list at /r/b/list with root /r gives "b/list" and is opened beneath the root. One at
    // /c/list gives "../c/list" and is opened by its own path. O_NONBLOCK keeps a pipe standing
    // there from blocking the open.
    std::string rel = path::rel(root, listFile);
    Result<UniqueFd> fd = (!rel.empty() && rel != ".." && !rel.starts_with("../") && rel != ".")
                              ? openBeneath(rootFd, rel, O_RDONLY | O_NONBLOCK)
                              : openFd(listFile, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (!fd) {
        // Reports absence apart from other failures, because the caller treats a missing list as
        // nothing to restore.
        if (isErrno(fd.error(), ENOENT)) missing = true;
        return Unexpected(fd.error());
    }
    return readRegularFd(fd->get(), listFile, kSocketListCap);
}

Result<std::vector<file::Attributes>> parseList(const std::string& text) {
    Json j = TRY(jsonParse(text));
    std::vector<file::Attributes> out;
    // saveLostSockets writes null when there are no records, so null is an empty list and not an
    // error.
    if (j.is_null()) return out;
    if (!j.is_array()) return errorf("cannot decode %s as a list of metadata records", j.type_name());
    // One bad record fails the whole list, and the caller then creates nothing.
    for (const auto& item : j) out.push_back(TRY(file::attributesFromJson(item)));
    return out;
}

// Block devices cannot be committed (character devices are the whiteouts' business).
Result<void> removeDevices(const std::vector<std::string>& devices) {
    // Stops at the first device that cannot be removed; those already gone stay gone.
    for (const std::string& p : devices) {
        logger().warningf("block device %s cannot be committed, leaving it out", p);
        TRY_WRAP(file::removeFile(p), "failed to remove block device %s: %w", p);
    }
    return ok();
}

}  // namespace

// Replaces everything up to and including the upper directory with the system directory:
// "/data/x/etc-upper/app/a.sock" becomes "/etc/app/a.sock". The first table entry found in the
// name wins, and a name with none of them is returned unchanged.
std::string convertUpperToAbsPath(const std::string& name) {
    for (const auto& [upper, sys] : kUpperDirs) {
        size_t pos = name.find(upper);
        if (pos == std::string::npos) continue;
        return path::clean("/" + std::string(sys) + "/" + name.substr(pos + upper.size()));
    }
    return name;
}

// Records are appended to the list, which is not cleared first. After an error it may already hold
// some records, and some files may already be removed. rootIn is the prefix cut from each path to
// form the record's name.
Result<void> cleanSocketFiles(const std::string& dirIn, const std::string& rootIn, std::vector<file::Attributes>& list,
                              RemoveSockets remove, BlockDevices blockDevices) {
    std::string dir = path::clean(dirIn), root = path::clean(rootIn);
    logger().debugf("Clean socket files in %s, do remove: %v", dir, remove == RemoveSockets::Yes);
    auto start = std::chrono::steady_clock::now();
    struct Cost {
        std::string dir;
        std::chrono::steady_clock::time_point start;
        // Being a destructor, this logs the time spent on the error returns as well.
        ~Cost() {
            logger().debugf("Clean socket files for %s cost: %v",
                            dir, durationString(std::chrono::steady_clock::now() - start));
        }
    } cost{dir, start};

    // Sockets and named pipes: neither can be committed.
    std::vector<std::string> found, devices;
    std::vector<mode_t> kinds = {S_IFSOCK, S_IFIFO};
    if (blockDevices == BlockDevices::Remove) kinds.push_back(S_IFBLK);
    auto walked = file::walkKinds(dir, kinds, [&](const std::string& p, const struct stat* st, const Error* err) -> Result<file::WalkAction> {
        if (err) {
            // An entry that vanishes during the walk is no failure, as the tree may be in use. Any
            // other error ends the walk.
            if (isErrno(*err, ENOENT)) return file::WalkAction::Continue;
            return Unexpected(*err);
        }
        // Paths are only collected here and removed after the walk, so the walk never runs over a
        // directory that is being changed.
        if (S_ISSOCK(st->st_mode) || S_ISFIFO(st->st_mode)) found.push_back(p);
        if (S_ISBLK(st->st_mode) && blockDevices == BlockDevices::Remove) devices.push_back(p);
        return file::WalkAction::Continue;
    });
    if (!walked) return errorf("failed to find socket files: %w", walked.error());
    // Devices go even when sockets are to be kept, and no record is made of them, so they cannot
    // be restored.
    TRY(removeDevices(devices));

    for (const std::string& p : found) {
        auto rec = file::getAttributes(p, {"trusted.overlay."});
        if (!rec) {
            logger().warningf("failed to get socket file attributes: %v", rec.error());
        } else {
            std::string name = p;
            // With root "/r", "/r/etc-upper/a.sock" is first cut to "/etc-upper/a.sock" and then
            // recorded as "/etc/a.sock".
            if (name.starts_with(root)) name.erase(0, root.size());
            rec->Name = convertUpperToAbsPath(name);
            list.push_back(std::move(*rec));
        }
        if (remove == RemoveSockets::Yes) {
            logger().debugf("Remove socket file: %s", p);
            TRY_WRAP(file::removeFile(p), "failed to remove socket file: %w");
        }
    }
    return ok();
}

// The whole list is read and parsed before anything is created, so a malformed list leaves the
// tree as it was. After that records are handled one by one, and an error leaves the earlier
// objects in place.
Result<void> createLostSockets(const std::string& root, const std::string& listFile, LayerMapping mapping) {
    int rfd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rfd < 0) {
        // Without a root there is nothing to create in; a missing list says the same.
        if (errno == ENOENT && !TRY(file::fileExists(listFile))) return ok();
        return errorf("failed to switch to socket directory %s: %w", root, sysError("chdir", root, errno));
    }
    UniqueFd rootFd(rfd);
    bool missing = false;
    auto text = readListFile(rootFd.get(), root, listFile, missing);
    if (!text && missing) return ok();
    if (!text) return errorf("failed to load lost sockets: %w", text.error());
    auto records = TRY_WRAP(parseList(*text), "failed to load lost sockets: %w");

    // Saved before the first change of directory, because binding a socket moves the process into
    // its parent. The guard goes back on every return below.
    WorkingDirGuard cwd = TRY(WorkingDirGuard::save());
    if (::fchdir(rootFd.get()) != 0)
        return errorf("failed to switch to socket directory %s: %w", root, sysError("chdir", root, errno));

    for (const file::Attributes& rec : records) {
        std::string name = rec.Name;
        // Turns the recorded system path into the matching upper layer path: "/opt/a.sock" becomes
        // "/opt-upper/a.sock". A name outside the three directories, such as "/run/a.sock", stays
        // as it is.
        if (mapping == LayerMapping::Yes) {
            for (const auto& [sys, upper] : kSysToUpper) {
                if (!name.starts_with(sys)) continue;
                name = std::string(upper) + name.substr(sys.size());
                break;
            }
        }
        // Tested after the mapping, on the name that will really be used.
        auto relName = TRY_WRAP(relativeName(name), "failed to create socket %s: %w", name);
        const std::string& rel = relName;
        logger().debugf("Create socket path: %s", rel);

        // "etc/app/a.sock" splits into "etc/app" and "a.sock". For an object directly in the root
        // the parent is ".", which mkdirBeneath takes as the root.
        std::string parent = path::dir(rel), base = path::base(rel);
        auto dirFd = TRY_WRAP(mkdirBeneath(rootFd.get(), parent, 0777),
                              "failed to create socket directory %s: %w", parent);

        // A record without any of the tested type bits is made as a socket; only directories,
        // links and devices are refused.
        bool pipe = (rec.Mode & file::kModeNamedPipe) != 0;
        constexpr uint32_t kOtherTypes = file::kModeDir | file::kModeSymlink | file::kModeDevice;
        if (!pipe && (rec.Mode & kOtherTypes) != 0)
            return errorf("failed to create socket %s: %w", rel, newError("record of mode %o is neither a socket nor a pipe", rec.Mode));
        // Only the last component counts, as the bind happens inside the parent: 107 bytes fit,
        // 108 do not. Pipes have no such limit. The skip comes before the removal, so whatever
        // stands at the name is kept.
        if (!pipe && base.size() > kMaxSocketName) {
            logger().warningf("socket %s cannot be represented; skipping: %v", rel,
                              newError("socket name %q is longer than %d bytes", base, kMaxSocketName));
            continue;
        }
        // bind and mkfifoat both fail on a name already in use. Clearing it first lets the same
        // list be restored again, but a directory at that place goes with all its contents.
        TRY_WRAP(removeAt(dirFd.get(), base, rel), "failed to create socket %s: %w", rel);
        if (pipe) {
            // The narrow mode holds only until the record's own owner and mode are applied below.
            if (::mkfifoat(dirFd.get(), base.c_str(), 0600) != 0)
                return errorf("failed to create socket %s: %w", rel, sysError("mkfifo", rel, errno));
        } else if (auto r = bindSocketAt(dirFd.get(), base, rel); !r) {
            return errorf("failed to create socket %s: %w", rel, r.error());
        }
        if (auto r = applyRecordAt(dirFd.get(), base, rec, pipe ? S_IFIFO : S_IFSOCK, rel); !r)
            return errorf("failed to apply attributes to socket %s: %w", rel, r.error());
    }
    return ok();
}

Result<void> saveLostSockets(const std::string& root, std::string_view relIn, std::vector<file::Attributes> records) {
    // Sorting makes the file's text independent of the order in which the walk met the files. The
    // vector is taken by value, so the caller's order is untouched.
    std::stable_sort(records.begin(), records.end(),
                     [](const file::Attributes& a, const file::Attributes& b) { return a.Name < b.Name; });
    // Without records the file holds null and not an empty array; parseList accepts both.
    Json j = nullptr;
    if (!records.empty()) {
        j = Json::array();
        for (const auto& r : records) j.push_back(file::toJson(r));
    }
    std::string text = jsonIndent(j, "", "    ");

    std::string rel = path::clean(relIn);
    std::string shown = path::join(root, rel);
    int rfd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rfd < 0) return sysErr("open", root);
    UniqueFd rootFd(rfd);
    std::string parent = path::dir(rel), base = path::base(rel);
    auto dirFd = TRY_WRAP(mkdirBeneath(rootFd.get(), parent, 0755),
                          "failed to create directory %s: %w", path::join(root, parent));
    // Written anew: the old file may share its inode with a repository object or another tree.
    TRY(removeAt(dirFd.get(), base, shown));
    // The old name was just removed, so O_EXCL makes the open fail if something has appeared there
    // since, instead of writing into it.
    int fd = ::openat(dirFd.get(), base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return sysErr("open", shown);
    UniqueFd out(fd);
    TRY(writeAll(out.get(), text, shown));
    // Closed explicitly because some write errors show only at close, and a destructor could not
    // return them.
    TRY(out.close(shown));
    return ok();
}

// Stores each record's String() text in the value, so a log message can show the list through the
// common formatter.
FmtValue lostSocketsFmt(const std::vector<file::Attributes>& records) {
    FmtValue::List out;
    for (const auto& r : records) {
        FmtRecord rec{.typeName = "*file.Attributes", .fields = {}, .pointer = true, .stringer = r.String()};
        out.emplace_back(FmtValue::Storage(std::move(rec)));
    }
    return FmtValue(FmtValue::Storage(std::move(out)));
}

// The device part of cleanSocketFiles by itself, for callers that want no socket records. It too
// tolerates entries that vanish and removes devices only after the walk.
Result<void> removeBlockDevices(const std::string& dir) {
    std::vector<std::string> found;
    auto walked = file::walkKinds(dir, {S_IFBLK}, [&](const std::string& p, const struct stat* st, const Error* err) -> Result<file::WalkAction> {
        if (err) {
            if (isErrno(*err, ENOENT)) return file::WalkAction::Continue;
            return Unexpected(*err);
        }
        if (S_ISBLK(st->st_mode)) found.push_back(p);
        return file::WalkAction::Continue;
    });
    if (!walked) return errorf("failed to find block devices: %w", walked.error());
    return removeDevices(found);
}

}  // namespace vt::admin
