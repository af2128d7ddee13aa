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

// Makes the directory `parent` (below `dst`) with its missing ancestors, each resolved beneath
// `dst` without following a link: the destination may hold links of its own ("lib" -> /outside),
// and a copy made through one of them would land outside the destination.
Result<void> makeParentBeneath(const std::string& dst, const std::string& parent) {
    std::string rel = path::rel(dst, parent);
    UniqueFd cur = TRY(openFd(dst, O_PATH | O_DIRECTORY));
    if (rel.empty() || rel == ".") return {};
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
    UniqueFd parent = TRY(file::openDirBeneath(srcRoot, path::dir(rel)));
    if (::fstatat(parent.get(), path::base(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sysErr("lstat", src);
    return st;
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
    // Never through a link: one copied in for a configured path of that name would lead the
    // write out of the destination.
    auto write = [&]() -> Result<void> {
        UniqueFd out = TRY(openFd(record, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644));
        TRY(writeAll(out.get(), content, record));
        return out.close(record);
    };
    TRY_WRAP(write(), "failed to write config file %s: %w", record);
    logger().debugf("Successfully saved backup record to %s with %d files", record, paths.size());
    return {};
}

Result<void> CopyExtraFiles(const std::string& srcRoot, const std::string& dst, FollowLinks follow) {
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
        if (auto r = makeParentBeneath(cleanDst, parent); !r) {
            logger().warningf("Failed to create directory %s: %v", parent, r.error());
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            if (auto r = file::copyFolder(src, parent); !r) {
                logger().warningf("Failed to copy folder from %s to %s: %v", src, parent, r.error());
                continue;
            }
            logger().debugf("Copied folder from %s to %s", src, parent);
            // Opaque, so that the copy replaces the directory of the layers below instead of
            // merging with it when the destination serves as an overlay layer.
            if (auto r = xattrutil::setOpaqueAttr(target, xattrutil::OpaqueMarker::Set); !r)
                logger().warningf("Failed to set xattr for %s: %v", target, r.error());
        } else {
            // A link (from a tree of outside origin, whatever it points to) is copied as the link.
            if (auto r = file::lCopyFile(src, target); !r) {
                logger().warningf("Failed to copy file from %s to %s: %v", src, target, r.error());
                continue;
            }
            logger().debugf("Copied file from %s to %s", src, target);
        }
    }
    if (auto r = saveBackupExtraRecord(paths, dst); !r) logger().warningf("Failed to save backup record: %v", r.error());
    return {};
}

}  // namespace vt::utils
