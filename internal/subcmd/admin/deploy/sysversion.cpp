/*
 * Finds the system version of a data deployment by stacking the etc directories it would boot
 * with, read-only, beneath a temporary directory that then serves as a root for getSystemVersion.
 * The deployment's config names its layers and a file in its checkout names the system deployment;
 * the paths built from these are narrowed to known roots, then to existing directories, and their
 * order stays the stacking priority. The mount and both directories belong to the EtcMount passed
 * back, so it has to stay mounted until the version is read.
 */
#include "internal/subcmd/admin/deploy/sysversion.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/subcmd/admin/engine/config.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/path.h"
#include "pkg/deployid/deployid.h"
#include "pkg/file/file.h"
#include "pkg/mount/mount.h"

namespace vt::admin {

namespace {

// What the owners write when the view is taken down on a way out of mountEtcDir.
constexpr std::string_view kRemoveEtcDirFailed = "failed to remove temporary etc mount directory %s: %v";

// Linux ignores MS_RDONLY in the call that creates a bind mount, so the view is writable until the
// second call remounts it read-only. Both steps must succeed for the target to count as mounted.
Result<void> bindReadOnly(const std::string& src, const std::string& target) {
    if (::mount(src.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return sysErr("mount", target);
    if (::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        // Built before umount2 runs, which may overwrite errno.
        Error e = sysError("mount", target, errno);
        // Without this detach a failed remount would leave a writable view of a real etc directory
        // behind.
        if (::umount2(target.c_str(), MNT_DETACH) != 0)
            logger().warningf("failed to unmount %s: %v", target, sysError("umount", target, errno));
        return Unexpected(e);
    }
    return ok();
}

}  // namespace

// Only builds paths; mountEtcDir checks afterwards where they lie and whether they exist. With a
// Lower of kRefNone the result has three entries, otherwise four.
std::vector<std::string> resolveEtcLowerDirs(const std::string& id, const std::string& sysID, const deploycfg::Config& cfg) {
    std::vector<std::string> dirs;
    dirs.push_back(deploycfg::getModifyDirMap(cfg.Upper, id).at("etc"));
    if (cfg.Lower != deploycfg::kRefNone) dirs.push_back(deploycfg::getModifyDirMap(cfg.Lower, id).at("etc"));
    dirs.push_back(path::join(kDataDir, id, kCheckoutName, "etc"));
    dirs.push_back(path::join(kSystemDeployDir, sysID, "etc"));
    return dirs;
}

std::vector<std::string> filterExistingDirs(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) {
        auto st = file::statPath(p);
        if (!st) {
            // A layer without an etc is ordinary, hence the debug level; other stat errors warn.
            // Either way only this path is dropped, so the result may be empty.
            if (isErrno(st.error(), ENOENT)) {
                logger().debugf("Skipping missing etc lower directory: %s", p);
            } else {
                logger().warningf("failed to stat etc lower directory %s: %v", p, st.error());
            }
            continue;
        }
        // A plain file among the layers would make the whole overlay mount fail.
        if (!S_ISDIR(st->st_mode)) {
            logger().warningf("Skipping non-directory etc lower path: %s", p);
            continue;
        }
        out.push_back(p);
    }
    return out;
}

Result<EtcMount> mountEtcDir(const std::string& id) {
    if (!deployid::isValidDeployID(id)) return errorf("invalid data deploy ID: %s", id);
    deploycfg::Config cfg = TRY_WRAP(GetDeployConfig(id), "failed to get deploy config for %s: %w", id);
    std::string checkout = path::join(kDataDir, id, kCheckoutName);
    std::string sysID = TRY_WRAP(deployid::ReadOstreeParentFile(checkout), "failed to read system deploy ID for %s: %w", id);
    // This ID was read from a file and becomes a path component below, so it gets the same check
    // as the argument.
    if (!deployid::isValidDeployID(sysID)) return errorf("invalid system deploy ID for %s: %s", id, sysID);
    logger().debugf("Resolving etc overlay for data deployment %s: system deployment=%s, upper=%s, lower=%s", id, sysID,
                    cfg.Upper, cfg.Lower);
    // Layer references come from a file on disk: only directories inside the known roots are
    // stacked.
    std::vector<std::string> candidates;
    for (const auto& d : resolveEtcLowerDirs(id, sysID, cfg)) {
        if (path::within(kOverlayDataDir, d) || path::within(kDataDir, d) || path::within(kSystemDeployDir, d)) {
            candidates.push_back(d);
        } else {
            logger().warningf("Skipping etc lower directory outside the installation: %s", d);
        }
    }
    std::vector<std::string> lower = filterExistingDirs(candidates);
    if (lower.empty()) return errorf("no existing etc lower directories for deployment %s", id);

    const std::string root(kEtcMountRoot);
    // Below the run-time directory, reached without following a link. Both directories go only
    // as empty ones: nothing is removed through the view.
    TRY_WRAP(file::ensureFixedDir(root, 0755), "failed to create etc mount root: %w");
    EtcMount m;
    m.dir = TRY_WRAP(file::TempDir::createFixed(root, "etc-*"), "failed to create temporary etc mount directory: %w");
    m.dir.reportTo(logger(), {.failed = kRemoveEtcDirFailed});
    m.dir.removeAs(file::TempDir::Removal::EmptyOnly);
    // Named etc so that the temporary directory looks like a root whose /etc is the view.
    std::string target = path::join(m.dir.path(), "etc");
    // Made through the temporary directory's descriptor; the mount below goes by the path.
    auto tmpFd = file::openFixedDir(m.dir.path());
    if (!tmpFd || ::mkdirat(tmpFd->get(), "etc", 0755) != 0) {
        // errno belongs to mkdirat only if the open succeeded; otherwise the open's own error is
        // used.
        Error e = tmpFd ? sysError("mkdir", target, errno) : tmpFd.error();
        return errorf("failed to create temporary etc directory: %w", e);
    }
    // From here m.etc owns the descriptor and the new directory, so a failed mount below cleans up
    // through the destructors.
    m.etc = mount::TempMount(file::TempDir(std::move(*tmpFd), target));
    m.etc.reportTo(logger(), {.unmountFailed = "failed to unmount %s: %v", .removeFailed = kRemoveEtcDirFailed});
    logger().debugf("Mounting read-only etc overlay: lowerDirs=%v, target=%s", lower, target);
    // An overlay without an upper directory needs two layers; a single one is bound read-only.
    auto mounted = m.etc.mount([&](const std::string& at) {
        return lower.size() == 1 ? bindReadOnly(lower[0], at) : mount::MountOverlay(lower, "", "", at);
    });
    if (!mounted) return errorf("failed to mount etc overlay: %w", mounted.error());
    logger().debugf("Mounted read-only etc overlay at %s", target);
    return m;
}

Result<std::string> getSystemVersionForDataDeploy(const std::string& id) {
    EtcMount m = TRY_WRAP(mountEtcDir(id), "failed to mount etc directory: %w");
    std::string version = getSystemVersion(m.dir.path());
    logger().debugf("System version for deployment %s: %s", id, version);
    const std::string target = m.etc.path();
    if (auto r = m.etc.unmount(); !r) {
        logger().warningf("failed to unmount etc directory for %s: %v", id, r.error());
    } else {
        logger().debugf("Unmounted etc directory for %s: %s", id, target);
    }
    // The inner directory goes first because removeEmpty needs an empty parent. Failures only
    // warn: the version is already in hand.
    if (auto r = m.etc.remove(); !r) logger().warningf("failed to remove temporary etc mount point for %s: %v", id, r.error());
    if (auto r = m.dir.removeEmpty(); !r)
        logger().warningf("failed to remove temporary etc directory for %s: %v", id, r.error());
    return version;
}

}  // namespace vt::admin
