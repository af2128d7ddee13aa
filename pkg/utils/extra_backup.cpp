#include "pkg/utils/extra_backup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "pkg/base/fd.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/file/file.h"
#include "pkg/utils/text_internal.h"
#include "pkg/xattrutil/xattrutil.h"

namespace vt::utils {

namespace {

using internal::logger;

constexpr std::string_view kVarPrefix = "/var/";

// A drop-in line as a path below /var, or empty when the line names nothing to copy.
// Lines are cleaned so that ".." cannot lead the copy out of /var (and so out of the
// destination, which stands for /var).
std::string acceptLine(std::string_view raw, const std::string& dropIn) {
    std::string_view line = internal::trimSpace(raw);
    if (line.empty() || line.starts_with("#") || !line.starts_with(kVarPrefix)) return "";
    std::string cleaned = path::clean(line);
    if (!cleaned.starts_with(kVarPrefix)) {
        logger().warningf("Ignoring extra backup path %q of %s: it names nothing below /var", std::string(line), dropIn);
        return "";
    }
    return cleaned;
}

// Makes the directory `parent` (below `dst`, open as `dstFd`) with its missing ancestors, each
// resolved beneath `dst` without following a link: the destination may hold links of its own
// ("lib" -> /outside), and a copy made through one of them would land outside the destination.
// Gives the directory. Without a descriptor (-1) the destination is opened by its path.
Result<UniqueFd> makeParentBeneath(int dstFd, const std::string& dst, const std::string& parent) {
    std::string rel = path::rel(dst, parent);
    UniqueFd cur;
    if (dstFd < 0) {
        cur = TRY(openFd(dst, O_PATH | O_DIRECTORY));
    } else {
        int raw = ::fcntl(dstFd, F_DUPFD_CLOEXEC, 0);
        if (raw < 0) return sysError("open", dst, errno);
        cur.reset(raw);
    }
    if (rel.empty() || rel == ".") return cur;
    std::string done = dst;
    for (auto comp : strings::split(rel, '/')) {
        std::string name(comp);
        if (name.empty() || name == ".") continue;
        done = path::join(done, name);
        if (::mkdirat(cur.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return sysError("mkdir", done, errno);
        auto next = openBeneath(cur.get(), name, O_PATH | O_DIRECTORY);
        if (!next) {
            auto e = as<Errno>(next.error());
            return sysError("open", done, e ? e->code : EINVAL);
        }
        cur = std::move(*next);
    }
    return cur;
}

// Whether the path `dir` still leads to the open directory `fd` without a link on the way, for
// an outside program that gets the path: checked just before it starts.
Result<void> stillLeadsTo(const std::string& dir, int fd) {
    UniqueFd now = TRY(file::openFixedDir(dir));
    struct stat a {}, b {};
    if (::fstat(now.get(), &a) != 0) return sysError("stat", dir, errno);
    if (::fstat(fd, &b) != 0) return sysError("stat", dir, errno);
    if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return errorf("%s was replaced while it was in use, refused", dir);
    return {};
}

enum class Recheck { No, Yes };

Result<void> saveRecordAt(const std::vector<std::string>& paths, int dstFd, const std::string& dst) {
    if (paths.empty()) {
        logger().debugf("No files in backup config, skipping record creation");
        return {};
    }
    std::string content;
    for (const auto& p : paths) {
        auto t = internal::trimSpace(p);
        if (t.empty()) continue;
        content += t;
        content += '\n';
    }
    if (content.empty()) {
        logger().debugf("No valid extra var files to record, skipping");
        return {};
    }
    std::string record = path::join(dst, std::string(kBackupRecordFile));
    TRY_WRAP(file::writeFileAt(dstFd, std::string(kBackupRecordFile), record, content, 0644),
             "failed to write config file %s: %w", record);
    logger().debugf("Successfully saved backup record to %s with %d files", record, paths.size());
    return {};
}

// The object at the configured path `p` below srcRoot (the source `src`). From the live system it
// is queried as the system reaches it, links followed; from a tree of outside origin the way to
// it is walked without following a link, and the object itself is not followed either.
Result<struct stat> querySource(const std::string& srcRoot, const std::string& p, const std::string& src,
                                FollowLinks follow) {
    struct stat st {};
    if (follow == FollowLinks::Yes) {
        if (::stat(src.c_str(), &st) != 0) return sysErr("stat", src);
        return st;
    }
    const std::string rel = p.substr(1);
    UniqueFd root = TRY(openFd(srcRoot, O_PATH | O_DIRECTORY));
    UniqueFd parent = TRY(file::openDirAt(root.get(), srcRoot, path::dir(rel)));
    if (::fstatat(parent.get(), path::base(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysErr("lstat", src);
    return st;
}

Result<void> copyExtraFilesAt(const std::string& srcRoot, int dstFd, const std::string& dst, FollowLinks follow,
                              Recheck recheck) {
    logger().debugf("Copying extra files from %s to %s", srcRoot, dst);
    std::vector<std::string> paths = TRY(getExtraBackupConfig());
    logger().debugf("extra list: %v", paths);
    std::string cleanDst = path::clean(dst);
    for (const auto& p : paths) {
        std::string src = path::join(srcRoot, p);
        auto queried = querySource(srcRoot, p, src, follow);
        if (!queried) {
            const Error& err = queried.error();
            if (!isErrno(err, ENOENT)) logger().warningf("Failed to stat file %s: %v", src, err);
            logger().warningf("Skipping file %s: %v", src, err);
            continue;
        }
        const struct stat st = *queried;
        std::string target = path::join(cleanDst, p.substr(std::string_view("/var").size()));
        if (!path::within(cleanDst, target) || target == cleanDst) {
            logger().warningf("Skipping file %s: its copy %s would leave %s", src, target, cleanDst);
            continue;
        }
        std::string parent = path::dir(target);
        auto parentFd = makeParentBeneath(dstFd, cleanDst, parent);
        if (!parentFd) {
            logger().warningf("Failed to create directory %s: %v", parent, parentFd.error());
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // rsync gets the path: it must still lead to the directory made above.
            if (recheck == Recheck::Yes) TRY(stillLeadsTo(parent, parentFd->get()));
            if (auto r = file::copyFolder(src, parent); !r) {
                logger().warningf("Failed to copy folder from %s to %s: %v", src, parent, r.error());
                continue;
            }
            logger().debugf("Copied folder from %s to %s", src, parent);
            // Opaque, so that the copy replaces the directory of the layers below instead of
            // merging with it when the destination serves as an overlay layer.
            // By the path, as rsync made it (the copy of a link to a directory is that link).
            if (auto r = xattrutil::setOpaqueAttr(target, xattrutil::OpaqueMarker::Set); !r)
                logger().warningf("Failed to set xattr for %s: %v", target, r.error());
        } else {
            // A link (from a tree of outside origin, whatever it points to) is copied as the link.
            if (auto r = file::lCopyFileAt(src, parentFd->get(), path::base(target), target); !r) {
                logger().warningf("Failed to copy file from %s to %s: %v", src, target, r.error());
                continue;
            }
            logger().debugf("Copied file from %s to %s", src, target);
        }
    }
    auto saved = dstFd < 0 ? saveBackupExtraRecord(paths, dst) : saveRecordAt(paths, dstFd, dst);
    if (!saved) logger().warningf("Failed to save backup record: %v", saved.error());
    return {};
}

}  // namespace

Result<std::vector<std::string>> getExtraBackupConfig() {
    std::string dir(kExtraBackupConfDir);
    auto entries = TRY_WRAP(file::readDir(dir), "failed to read extra backup config file: %w");
    std::set<std::string> paths;
    for (const auto& e : entries) {
        if (e.isDir()) continue;
        std::string dropIn = path::join(dir, e.name);
        auto content = file::readFile(dropIn);
        if (!content) continue;
        for (auto line : internal::split(*content, '\n')) {
            std::string p = acceptLine(line, dropIn);
            if (!p.empty()) paths.insert(std::move(p));
        }
    }
    return std::vector<std::string>(paths.begin(), paths.end());
}

Result<void> saveBackupExtraRecord(const std::vector<std::string>& paths, const std::string& dst) {
    if (paths.empty()) {
        logger().debugf("No files in backup config, skipping record creation");
        return {};
    }
    if (!TRY(file::fileExists(dst))) return errorf("destination directory does not exist: %s", dst);
    UniqueFd dstFd = TRY(openFd(dst, O_PATH | O_DIRECTORY));
    return saveRecordAt(paths, dstFd.get(), dst);
}

Result<void> CopyExtraFiles(const std::string& srcRoot, const std::string& dst, FollowLinks follow) {
    return copyExtraFilesAt(srcRoot, -1, dst, follow, Recheck::No);
}

Result<void> CopyExtraFilesAt(const std::string& srcRoot, int dstFd, const std::string& dst, FollowLinks follow) {
    return copyExtraFilesAt(srcRoot, dstFd, dst, follow, Recheck::Yes);
}

}  // namespace vt::utils
