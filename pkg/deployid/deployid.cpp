#include "pkg/deployid/deployid.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <set>

#include "pkg/base/dir.h"
#include "pkg/base/fd.h"
#include "pkg/file/file.h"
#include "pkg/base/path.h"
#include "pkg/base/strconv.h"
#include "pkg/base/strings.h"
#include "pkg/booted/booted.h"
#include "pkg/log/log.h"
#include "pkg/utils/text_internal.h"

namespace vt::deployid {

namespace internal = utils::internal;

namespace {
// The ostree-parent file is written for the administration commands and logged under their
// name, as it always was.
log::Logger& adminLogger = log::sharedLogger("vantrel/admin");
}  // namespace

bool isHexChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsHexString(std::string_view s) { return std::all_of(s.begin(), s.end(), isHexChar); }

bool IsValidCommitID(std::string_view s) { return s.size() == 64 && IsHexString(s); }

Result<DeployIDParts> SplitDeployID(std::string_view deployID) {
    size_t dot = deployID.find('.');
    if (dot == std::string_view::npos) {
        if (!IsValidCommitID(deployID)) return errorf("invalid commitID format: %q", deployID);
        return DeployIDParts{std::string(deployID), "0"};
    }
    std::string_view commit = deployID.substr(0, dot);
    std::string_view index = deployID.substr(dot + 1);
    if (!IsValidCommitID(commit)) return errorf("invalid commitID in deploy ID: %q", deployID);
    if (!parseDecimal(index)) return errorf("invalid index in deploy ID: %q", deployID);
    return DeployIDParts{std::string(commit), std::string(index)};
}

bool isValidDeployID(std::string_view text) {
    size_t dot = text.find('.');
    if (dot == std::string_view::npos) return false;
    std::string_view commit = text.substr(0, dot), index = text.substr(dot + 1);
    if (!IsValidCommitID(commit)) return false;
    std::string_view digits = index;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (digits.empty()) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    // Digits only, so the Go-style parser reads it as decimal unless it has a leading zero;
    // only the range is asked of it here.
    std::string stripped(digits);
    while (stripped.size() > 1 && stripped[0] == '0') stripped.erase(0, 1);
    auto n = parseInt((index[0] == '-' ? "-" : "") + stripped);
    return n.has_value();
}

bool isSafeDeployID(std::string_view id) {
    if (id.empty() || id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos) return false;
    if (path::base(id) != id) return false;
    return SplitDeployID(id).has_value();
}

Result<std::string> GetNextDeployID(const std::string& dir, const std::string& commitID,
                                    const std::vector<std::string>& moreDirs) {
    std::vector<std::string> dirs{dir};
    dirs.insert(dirs.end(), moreDirs.begin(), moreDirs.end());
    // The names are compared as text rather than expanded as a shell pattern, so a commit ID
    // holding pattern characters cannot select other entries.
    const std::string prefix = commitID + ".";
    int64_t highest = -1;
    for (const auto& d : dirs) {
        auto dp = DirStream::open(d);
        if (!dp) {
            if (isErrno(dp.error(), ENOENT) || isErrno(dp.error(), ENOTDIR)) continue;
            return errorf("failed to get commit ID idx files: %w", dp.error());
        }
        // A read that fails part way counts the names seen so far, as the listing always has.
        for (auto e = dp->next(); e && *e; e = dp->next()) {
            std::string_view name = (*e)->d_name;
            if (!name.starts_with(prefix)) continue;
            auto parts = SplitDeployID(name);
            if (!parts) continue;
            auto n = parseDecimal(parts->index);
            if (n && *n > highest) highest = *n;
        }
    }
    return commitID + "." + std::to_string(highest + 1);
}

namespace {

// The deployments that a data directory holds: its directories named by a deploy ID.
Result<std::vector<std::string>> deploymentsIn(const std::string& dir) {
    std::vector<std::string> ids;
    auto dp = DirStream::open(dir);
    if (!dp) {
        if (isErrno(dp.error(), ENOENT)) return ids;
        return std::unexpected(dp.error());
    }
    for (;;) {
        auto e = TRY_WRAP(dp->next(), "failed to read %s: %w", dir);
        if (!e) break;
        std::string_view name = e->d_name;
        if (!SplitDeployID(name)) continue;
        struct stat st;
        if (::fstatat(dp->fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        ids.emplace_back(name);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

Result<StatusList> ReadStatusList(const std::string& path) {
    StatusList list;
    auto content = file::readFile(path);
    if (content) {
        auto parsed = TRY_WRAP(ParseStatusList(*content), "damaged status list %s: %w", path);
        list = std::move(parsed);
    } else if (isErrno(content.error(), ENOENT)) {
        internal::logger().debugf("%s not found", path);
    } else {
        return errorf("failed to read status list: %w", content.error());
    }
    if (!list.deployIDs.empty()) return list;

    // A list that names no deployment while deployments lie beside it was emptied or lost:
    // taken as it reads, every one of them would be collected. The booted deployment needs
    // no list entry (a fresh installation has none).
    std::string dir = path::dir(path);
    auto held = TRY_WRAP(deploymentsIn(dir), "failed to read status list: %w");
    std::vector<std::string> unnamed;
    if (!held.empty()) {
        auto bootedID = booted::GetBootedDataDeployID();
        for (auto& id : held)
            if (id != list.expiredID && !(bootedID && id == *bootedID)) unnamed.push_back(std::move(id));
    }
    if (!unnamed.empty())
        return errorf("damaged status list %s: it names no deployment, but %s holds the deployments %s; "
                      "write the IDs of those to keep into it, one a line, the default first",
                      path, dir, strings::join(unnamed, " "));
    return list;
}

Result<StatusList> ParseStatusList(std::string_view content) {
    StatusList out;
    int n = 0;
    for (std::string_view raw : internal::split(content, '\n')) {
        ++n;
        std::string_view line = internal::trimSpace(raw);
        if (line.empty()) continue;
        // Every line the writer makes is a deploy ID or the expired one: anything else means
        // the file was damaged, and what is left of it must not decide what is kept.
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            if (!SplitDeployID(line)) return errorf("line %d: %q is not a deploy ID", n, line);
            out.deployIDs.emplace_back(line);
        } else if (line.substr(0, colon) == "expired") {
            std::string_view id = internal::trimSpace(line.substr(colon + 1));
            if (!SplitDeployID(id)) return errorf("line %d: %q names no expired deploy ID", n, line);
            out.expiredID = std::string(id);
        } else {
            return errorf("line %d: %q is not a deploy ID", n, line);
        }
    }
    if (std::find(out.deployIDs.begin(), out.deployIDs.end(), out.expiredID) != out.deployIDs.end())
        out.expiredID.clear();
    out.deployIDs = UniqueSliceString(out.deployIDs);
    if (auto r = ValidateDeployIDs(out.deployIDs, out.expiredID); !r)
        return errorf("invalid deploy IDs: %w", r.error());
    return out;
}

Result<void> ValidateDeployIDs(const std::vector<std::string>& deployIDs, const std::string& expiredID) {
    if (!expiredID.empty() &&
        std::find(deployIDs.begin(), deployIDs.end(), expiredID) != deployIDs.end())
        return errorf("expired deploy ID %s cannot appear in deploy IDs", expiredID);
    std::set<std::string_view> seen;
    for (const auto& id : deployIDs) {
        if (!seen.insert(id).second) return errorf("duplicate deploy ID found: %s", id);
    }
    return {};
}

std::vector<std::string> UniqueSliceString(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    std::set<std::string_view> seen;
    for (const auto& s : list) {
        if (seen.insert(s).second) out.push_back(s);
    }
    return out;
}

namespace {

// The whole regular file `rel` of a deployment's tree, which may have come from outside (an
// export file): no link on the way to the tree, in it or at the file is followed.
Result<std::string> readInTree(const std::string& root, const std::string& rel) {
    auto top = path::isAbs(root) ? file::openFixedDir(root) : openFd(root, O_RDONLY | O_DIRECTORY);
    if (!top) {
        for (int code : {ENOENT, ENOTDIR})
            if (isErrno(top.error(), code)) return sysErr("open", path::join(root, rel), code);
        return Unexpected(top.error());
    }
    return file::readFileAt(top->get(), path::clean(root), rel);
}

}  // namespace

Result<std::string> ReadOstreeParentFile(const std::string& root) {
    auto content = readInTree(root, std::string(kOstreeParentFile));
    if (!content && isErrno(content.error(), ENOENT)) content = readInTree(root, std::string(kLegacyOstreeParentFile));
    if (!content) return errorf("failed to read ostree-parent file: %w", content.error());
    return std::string(internal::trimSpace(*content));
}

Result<void> writeOstreeParentFile(const std::string& root, const std::string& sysDeployID) {
    if (sysDeployID.empty()) return errorf("parameter sysDeployID is empty");
    std::string f = path::join(root, std::string(kOstreeParentFile));
    adminLogger.debugf("write ostree-parent, filename: %s, content: %s", f, sysDeployID);
    // The tree lies below the installation's own directories and may come from outside
    // (imported from an export file): it is reached, and the file's directory made below it,
    // without following a link, so that no link on the way, above the tree or in it, takes the
    // write or the removal elsewhere; the file goes through that descriptor.
    const std::string rel = path::dir(std::string(kOstreeParentFile)), name = path::base(std::string(kOstreeParentFile));
    auto made = [&]() -> Result<UniqueFd> {
        UniqueFd top;
        if (path::isAbs(root)) {
            top = TRY(file::ensureFixedDir(root, 0755));
        } else {
            TRY(file::mkdirAll(root, 0755));
            top = TRY(openFd(root, O_RDONLY | O_DIRECTORY));
        }
        return file::ensureDirAt(top.get(), path::clean(root), rel, 0755);
    }();
    if (!made) return errorf("failed to make directory for %s: %w", f, made.error());
    UniqueFd dir = std::move(*made);
    // Removed rather than overwritten: the file may be a hard link shared with other trees.
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)
        return errorf("failed to remove ostree-parent file: %w", sysError("remove", f, errno));
    int fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errorf("failed to write ostree-parent file: %w", sysError("open", f, errno));
    UniqueFd out(fd);
    TRY_WRAP(writeAll(out.get(), sysDeployID + "\n", f), "failed to write ostree-parent file: %w");
    TRY_WRAP(out.close(f), "failed to write ostree-parent file: %w");
    return ok();
}

}  // namespace vt::deployid
