/*
 * Records facts about a data deployment as marker files below kDataDir/<ID>, where a successful
 * stat on the path is the whole test. Each ID-based test and each write takes its path from the
 * same builder, so both sides agree on the file. Nothing is held in memory: every query asks the
 * file system again and sees marks set by other processes. Of the four marks, only the
 * pending-clean one can be taken away here.
 */
#include "internal/subcmd/admin/engine/marks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/subcmd/admin/engine/helpers.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/path.h"
#include "pkg/file/file.h"

namespace vt::admin {

namespace {

std::string markPath(const std::string& id, std::string_view name) { return path::join(kDataDir, id, name); }

// 0 when the path can be examined, else the errno.
int statErrno(const std::string& p) {
    struct stat st;
    // stat follows links, so a link whose target is gone yields ENOENT and reads as not marked.
    return ::stat(p.c_str(), &st) == 0 ? 0 : errno;
}

Result<void> writeMark(const std::string& p) { return createEmptyFile(p, 0644); }

}  // namespace

std::string getRollbackBackupMarkFilePath(const std::string& id) { return markPath(id, kRollbackBackupMark); }
std::string getUpgradeFailedMarkFilePath(const std::string& id) { return markPath(id, kUpgradeFailedMark); }
std::string getMergeModificationFlagFilePath(const std::string& id) { return markPath(id, kMergeModificationMark); }
std::string getPendingCleanFlagPath(const std::string& id) { return markPath(id, kPendingCleanMark); }

bool rollbackBackupMarkFileExists(const std::string& p) {
    int e = statErrno(p);
    if (e == 0) return true;
    // ENOENT is the ordinary unmarked case and stays quiet. Another errno, such as EACCES, is
    // logged but still answers false, so false does not prove that the file is absent.
    if (e != ENOENT)
        logger().warningf("failed to stat rollback backup mark file %s: %v", p, sysError("stat", p, e));
    return false;
}

bool isDeployRollbackBackup(const std::string& id) {
    return rollbackBackupMarkFileExists(getRollbackBackupMarkFilePath(id));
}

Result<void> createRollbackBackupMarkFileAtPath(const std::string& p) { return writeMark(p); }

Result<void> createRollbackBackupMarkFile(const std::string& id) {
    std::string p = getRollbackBackupMarkFilePath(id);
    logger().debugf("create rollback backup mark file: %s", p);
    TRY_WRAP(createRollbackBackupMarkFileAtPath(p), "failed to write rollback backup mark file: %w");
    return ok();
}

bool isDeployUpgradeFailed(const std::string& id) {
    std::string p = getUpgradeFailedMarkFilePath(id);
    int e = statErrno(p);
    if (e == 0) return true;
    if (e != ENOENT) logger().warningf("Failed to stat upgrade failed mark file %s: %v", p, sysError("stat", p, e));
    return false;
}

Result<void> createUpgradeFailedMarkFile(const std::string& id) {
    std::string p = getUpgradeFailedMarkFilePath(id);
    logger().debugf("Create upgrade failed mark file: %s", p);
    TRY_WRAP(writeMark(p), "failed to write upgrade failed mark file: %w");
    return ok();
}

// Unlike the two tests above, this one drops the errno without a log line.
bool isTriggeredMergeModification(const std::string& id) { return statErrno(getMergeModificationFlagFilePath(id)) == 0; }

Result<void> createMergeModificationFlag(const std::string& id) { return writeMark(getMergeModificationFlagFilePath(id)); }

bool needPendingClean(const std::string& id) { return statErrno(getPendingCleanFlagPath(id)) == 0; }

Result<void> setPendingCleanFlag(const std::string& id) { return writeMark(getPendingCleanFlagPath(id)); }

Result<void> removePendingCleanFlag(const std::string& id) {
    std::string p = getPendingCleanFlagPath(id);
    // Through the directory as it is opened now, never through a link on the way.
    auto dir = file::openFixedParent(p);
    // If a directory on the way is missing, the mark cannot exist either, so ENOENT counts as
    // removed.
    if (!dir) return isErrno(dir.error(), ENOENT) ? ok() : Unexpected(dir.error());
    // Works on the directory already held open, so the path is not walked a second time. ENOENT
    // covers a mark that was never set or has just vanished.
    if (::unlinkat(dir->dir.get(), dir->name.c_str(), 0) != 0 && errno != ENOENT) return sysErr("remove", p);
    return ok();
}

}  // namespace vt::admin
