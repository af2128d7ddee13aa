#include "internal/subcmd/admin/engine/commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "internal/subcmd/admin/engine/refs.h"
#include "pkg/base/fd.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"
#include "internal/execenv/execenv.h"

namespace vt::admin {

namespace {

// Flushes an open directory, so that a rename inside it survives a power cut.
Result<void> syncDir(int fd, const std::string& dir) {
    if (::fsync(fd) != 0) return sysErr("fsync", dir);
    return ok();
}

}  // namespace

Result<void> syncDeploymentFileSystems() {
    // The data deployments and their layers, the system deployments with both repositories' refs,
    // the kernels.
    for (std::string_view dir : {kDataDir, kOverlayDataDir, kSysrootOstreeDir, kBootImmutableDir}) {
        auto fd = openFd(std::string(dir), O_RDONLY | O_DIRECTORY);
        if (!fd) {
            if (isErrno(fd.error(), ENOENT)) continue;
            return std::unexpected(fd.error());
        }
        if (::syncfs(fd->get()) != 0) return sysErr("syncfs", dir);
    }
    return ok();
}

namespace {

// Through the directory as it is opened now: a link there is refused, never followed.
void removePending(const std::string& p) {
    auto dir = file::openFixedParent(p);
    if (!dir) {
        if (!isErrno(dir.error(), ENOENT)) logger().warningf("Failed to remove temp status list file %s: %v", p, dir.error());
        return;
    }
    if (::unlinkat(dir->dir.get(), dir->name.c_str(), 0) != 0 && errno != ENOENT)
        logger().warningf("Failed to remove temp status list file %s: %v", p, sysError("remove", p, errno));
}

}  // namespace

Result<void> updateGrub(const std::string& pending) {
    const std::string script(kGrubOstreeScript), grubDir(kGrubDir), grubCfg(kGrubCfg);
    // Whatever the pending list names must be on disk before the menu and the list that name
    // it: after a power cut the list is replayed, unflushed checkouts, refs and kernels are not.
    if (!pending.empty()) TRY_WRAP(syncDeploymentFileSystems(), "failed to flush the deployments to disk: %w");
    struct stat st;
    if (::stat(script.c_str(), &st) == 0) {
        TRY_WRAP(file::removeFile(script), "failed to remove %s: %w", script);
    }
    // The temporary menu, its rename and its removal go through the descriptor of /boot/grub.
    UniqueFd grubFd = TRY_WRAP(file::ensureFixedDir(grubDir, 0755), "failed to create directory %s: %w", grubDir);
    file::TempFile tmp =
        TRY_WRAP(file::createTempAt(grubFd.get(), grubDir, std::string(kGrubCfgTempPrefix) + "*"), "failed to create temp file: %w");
    TRY_WRAP(tmp.fd.close(tmp.path), "failed to close temp file: %w");
    const std::string tmpName = path::base(tmp.path);
    ScopeGuard removeTmp([&grubFd, tmpName, p = tmp.path] {
        if (::unlinkat(grubFd.get(), tmpName.c_str(), 0) != 0 && errno != ENOENT)
            logger().warningf("failed to remove temp file: %v", sysError("remove", p, errno));
    });

    logger().debugf("Running grub-mkconfig -o %s ...", tmp.path);
    executil::Cmd cmd{.path = std::string(kGrubMkconfig), .args = {"-o", tmp.path}};
    // The generator's messages reach the terminal; its standard error only a failure's text.
    std::fflush(stdout);
    cmd.stdoutFd = STDOUT_FILENO;
    if (!pending.empty()) cmd.env.push_back(sprintf("%s=%s", kStatusListEnv, pending));
    // The generator writes by the path: it must still lead to the directory, through no link.
    TRY(file::checkFixedDir(grubDir));
    TRY_WRAP(executil::run(cmd), "failed to run grub-mkconfig: %w");
    {
        auto written = openAtShown(grubFd.get(), tmpName, tmp.path, O_RDWR | O_NOFOLLOW);
        if (!written && isErrno(written.error(), ENOENT))
            return errorf("failed to sync temp file to disk: %w", newError("file does not exist: %s", tmp.path));
        if (!written) return errorf("failed to sync temp file to disk: %w", newError("failed to open file: %w", written.error()));
        if (::fsync(written->get()) != 0)
            return errorf("failed to sync temp file to disk: %w",
                          newError("failed to sync file to disk: %w", sysError("sync", tmp.path, errno)));
        TRY_WRAP(written->close(tmp.path), "failed to sync temp file to disk: %w");
    }
    if (::renameat(grubFd.get(), tmpName.c_str(), grubFd.get(), path::base(grubCfg).c_str()) != 0)
        return errorf("failed to rename temp grub.cfg file: %w", sysError("rename", tmp.path, errno));
    removeTmp.dismiss();
    if (pending.empty()) {
        if (auto r = syncDir(grubFd.get(), grubDir); !r) logger().warningf("failed to flush %s: %v", grubDir, r.error());
        return ok();
    }
    // The menu must be on disk before the list that it names: /boot and /persistent are
    // different file systems, and unflushed renames may land in either order.
    if (auto r = syncDir(grubFd.get(), grubDir); !r) {
        Error e = newError("failed to sync directory %s: %w", grubDir, r.error());
        return typedError(e.text(), MenuReplacedError{pending}, &e);
    }
    const std::string live(kStatusListFile);
    // Renamed and flushed through the directories as they are opened now, never through a link.
    auto from = file::openFixedParent(pending);
    auto to = from ? file::openFixedParent(live) : Unexpected(from.error());
    if (!to) {
        Error e = newError("failed to rename temp status list file: %w", to.error());
        return typedError(e.text(), MenuReplacedError{pending}, &e);
    }
    if (::renameat(from->dir.get(), from->name.c_str(), to->dir.get(), to->name.c_str()) != 0) {
        Error e = newError("failed to rename temp status list file: %w", sysError("rename", pending, errno));
        return typedError(e.text(), MenuReplacedError{pending}, &e);
    }
    if (auto r = syncDir(to->dir.get(), path::dir(live)); !r) logger().warningf("failed to flush %s: %v", path::dir(live), r.error());
    return ok();
}

// --- the transaction ---

Result<StatusCommit> StatusCommit::place(const std::string& newID, const DeployPlacement& placement) {
    return StatusCommit(TRY(updateDeployStatus(std::string(kPersistentRoot), newID, placement)));
}

Result<StatusCommit> StatusCommit::placeLegacy(const std::string& newID, LegacyAppend append) {
    return StatusCommit(TRY(updateDeployStatusLegacy(std::string(kPersistentRoot), newID, append)));
}

Result<StatusCommit> StatusCommit::withList(const std::vector<std::string>& ids, const std::string& expiredID) {
    return StatusCommit(TRY(writeAdminStatusTemp(std::string(kPersistentRoot), ids, expiredID)));
}

StatusCommit StatusCommit::adopt(std::string pendingPath) { return StatusCommit(std::move(pendingPath)); }

StatusCommit::StatusCommit(StatusCommit&& o) noexcept
    : pending_(std::move(o.pending_)),
      major_(o.major_),
      committed_(o.committed_),
      keepForRepair_(o.keepForRepair_),
      moved_(o.moved_) {
    o.moved_ = true;
}

StatusCommit::~StatusCommit() {
    if (!moved_ && !committed_) rollback();
}

void StatusCommit::rollback() {
    if (keepForRepair_) {
        logger().warningf("The boot menu was generated from %s, which did not become the status list; it is kept until "
                          "the next changing command regenerates the menu",
                          pending_);
        return;
    }
    if (major_) deleteDeployRefs(*major_);
    removePending(pending_);
}

Result<int> StatusCommit::createRefs() {
    int major = TRY(nextDeployRefMajor(std::string(kDataRepo)));
    TRY(createRefs(major));
    return major;
}

Result<void> StatusCommit::createRefs(int major) {
    // Remembered first: a failure half-way leaves refs that the guard removes.
    major_ = major;
    return createDeployRefs(pending_, major);
}

Result<void> StatusCommit::commitMenu() {
    auto r = updateGrub(pending_);
    if (!r) {
        if (is<MenuReplacedError>(r.error())) keepForRepair_ = true;
        return r;
    }
    committed_ = true;
    return ok();
}

Result<void> StatusCommit::repairMenu() {
    TRY(updateGrub(""));
    keepForRepair_ = false;
    return ok();
}

void StatusCommit::cleanOtherMajors() {
    if (committed_ && major_) cleanDeployRefs(*major_);
}

// --- the stale clean-up's repair ---

namespace {

class MenuRepair final : public execenv::StaleCleanupHook {
public:
    Result<void> beforeRemovingPendingStatusLists(execenv::DryRun dryRun) override {
        if (dryRun == execenv::DryRun::Yes) {
            logger().debugf("[dry-run] would regenerate the boot menu from %s", kStatusListFile);
            return ok();
        }
        logger().debugf("Regenerating the boot menu from %s before removing temp status lists", kStatusListFile);
        return updateGrub("");
    }

    void removeStaleFiles(execenv::DryRun dryRun) override {
        // Only entries of the directory opened here go: a link at it is refused.
        const std::string grubDir(kGrubDir);
        auto dir = file::openFixedDir(grubDir);
        auto entries = dir ? file::readDirFd(dir->get(), grubDir) : Unexpected(dir.error());
        if (!entries) {
            if (!isErrno(entries.error(), ENOENT))
                logger().warningf("Failed to get temp grub.cfg files: %v", entries.error());
            return;
        }
        for (const auto& e : *entries) {
            if (!e.name.starts_with(kGrubCfgTempPrefix)) continue;
            std::string p = path::join(kGrubDir, e.name);
            if (dryRun == execenv::DryRun::Yes) {
                logger().debugf("[dry-run] would remove temp grub.cfg file: %s", p);
                continue;
            }
            logger().debugf("Removing temp grub.cfg file: %s", p);
            if (auto r = file::removeAt(dir->get(), e.name, p); !r)
                logger().warningf("Failed to remove temp grub.cfg file %s: %v", p, r.error());
        }
    }
};

}  // namespace

execenv::StaleCleanupHook& menuRepairHook() {
    static MenuRepair repair;
    return repair;
}

void installStaleCleanupHook() { execenv::setStaleCleanupHook(&menuRepairHook()); }

}  // namespace vt::admin
