/*
 * Turns a commit set into a new boot entry and takes the work back when a step fails. DeployOS and
 * DeployOSForSnapshotRollback pick a configuration factory and go through deployWithCfgFactory to
 * deploy, which calls DeployRun::steps and, on an error, DeployRun::undo on the same object. steps
 * records in members what it has made, and undo reads them to know what to reverse. The boot sync
 * marker and the GRUB defaults journal carry that knowledge across a crash, so both are written
 * before the change they describe. tx_->commitMenu() is the commit point: later trouble is logged
 * and no longer undone.
 */
#include "internal/subcmd/admin/deploy/orchestration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include "internal/filelock/filelock.h"
#include "internal/global/global.h"
#include "internal/subcmd/admin/deploy/sysversion.h"
#include "internal/subcmd/admin/engine/config.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/marks.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "internal/subcmd/admin/engine/progress.h"
#include "internal/subcmd/admin/engine/refs.h"
#include "internal/subcmd/cmdutil/history.h"
#include "internal/systemd/systemd.h"
#include "pkg/base/fd.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/booted/booted.h"
#include "pkg/deployid/deployid.h"
#include "pkg/file/file.h"
#include "pkg/kernel/kernel.h"

namespace vt::admin {

using interfaces::DeployType;
using interfaces::OSVersionState;

namespace {

constexpr size_t kSmallFileCap = 1 << 16;

// A small regular file read without following a link; a missing file is nullopt.
Result<std::optional<std::string>> readSmallRegular(const std::string& p) {
    UniqueFd fd;
    {
        // O_NOFOLLOW makes the open fail when the last path component is a symbolic link.
        // O_NONBLOCK keeps it from waiting on a FIFO without a writer, so that the S_ISREG test
        // below gets to refuse it.
        int raw = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (raw < 0) {
            if (errno == ENOENT) return std::optional<std::string>();
            return sysErr("open", p);
        }
        fd = UniqueFd(raw);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return sysErr("stat", p);
    if (!S_ISREG(st.st_mode)) return errorf("%s is not a regular file", p);
    // Tested before the buffer is allocated, which bounds it to 65536 bytes; a file of exactly
    // that size still passes.
    if (static_cast<size_t>(st.st_size) > kSmallFileCap) return errorf("%s is larger than %d bytes", p, kSmallFileCap);
    std::string out(static_cast<size_t>(st.st_size), '\0');
    size_t off = 0;
    while (off < out.size()) {
        ssize_t n = ::read(fd.get(), out.data() + off, out.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysErr("read", p);
        }
        // The file may have shrunk since fstat. With st_size 100 and 40 bytes left to read, the
        // loop stops here and the resize cuts the 60 padding zeros.
        if (n == 0) break;
        off += static_cast<size_t>(n);
    }
    out.resize(off);
    return std::optional<std::string>(std::move(out));
}

// An unreadable list and an empty one both give an empty string, so syncBootBackToLiveDefault
// reports the two cases alike.
std::string liveFirstDeployID() {
    auto list = deployid::ReadStatusList(std::string(kStatusListFile));
    if (!list || list->deployIDs.empty()) return "";
    return list->deployIDs.front();
}

// The GRUB defaults file of a deploy at the second place, as it was before: restored when the
// deploy fails, and from its journal by the stale clean-up when the deploy was killed.
class GrubDefaultsGuard {
public:
    // The order is the point: remember content and mode, store the journal, then replace the file.
    // armed_ is set between the last two, so a failed replacement is still restored, while an
    // earlier failure leaves the file untouched and the guard idle.
    Result<void> write(const std::string& newID) {
        const std::string file(kGrubDefaultSecondFile), dir(kGrubDefaultDir);
        TRY_WRAP(file::mkdirAll(dir, 0755), "failed to create directory %s: %w", dir);
        auto before = TRY_WRAP(readSmallRegular(file), "failed to write file %s: %w", file);
        struct stat st;
        // The mask drops the file type and keeps the permission bits: 0100600 becomes 0600. A
        // missing file gets 0644, which goes unused because previous_ is then nullopt.
        mode_ = ::lstat(file.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
        previous_ = before;
        if (auto r = file::replaceFile(std::string(kGrubDefaultJournal), formatGrubDefaultsJournal(newID, previous_, mode_), 0600); !r)
            return errorf("failed to write file %s: %w", kGrubDefaultJournal, r.error());
        armed_ = true;
        TRY_WRAP(file::replaceFile(file, "GRUB_DEFAULT=1\n", 0644), "failed to write file %s: %w", file);
        return ok();
    }
    // Disarms first, so a second call does nothing. When the restore fails the journal is kept,
    // because it still holds the previous content for the stale clean-up.
    void restore() {
        if (!armed_) return;
        armed_ = false;
        if (auto r = restoreGrubDefaults(previous_, mode_); !r) {
            logger().warningf("failed to restore %s: %v", kGrubDefaultSecondFile, r.error());
            return;
        }
        removeJournal();
    }
    // The deploy committed.
    void dismiss() {
        if (!armed_) return;
        armed_ = false;
        removeJournal();
    }

private:
    static void removeJournal() {
        if (auto r = file::removeFile(std::string(kGrubDefaultJournal)); !r)
            logger().warningf("failed to remove %s: %v", kGrubDefaultJournal, r.error());
    }
    // True from the moment the journal is stored until restore or dismiss. Both return at once
    // while it is false, so steps and undo can call them for deploys that never wrote the file.
    bool armed_ = false;
    // nullopt means the file did not exist and restoring removes it; an empty string means an
    // existing empty file, which is written back as such.
    std::optional<std::string> previous_;
    mode_t mode_ = 0644;
};

// Everything one deploy made, taken back in reverse order when it fails.
class DeployRun {
public:
    Result<std::string> steps(const DeployPlacement& placement, const CfgFactory& factory, ForceKernelSync force,
                              const OSVersionState& state);
    // After a failure: takes back what was made; a part that cannot be taken back is added to
    // the error.
    Error undo(Error err);

private:
    std::optional<CheckoutResult> checkout_;
    // Borrowed from the caller of steps, so that object must outlive the run. undo dereferences it
    // only when checkout_ is set, which happens after this pointer is stored.
    const OSVersionState* state_ = nullptr;
    bool kernelsSynced_ = false;
    GrubDefaultsGuard grubDefaults_;
    // Set once the pending list is written. undo has to ask it about the menu before resetting it.
    std::optional<StatusCommit> tx_;
};

// Returns at the first error without cleaning up; deploy() hands the error to undo. A new step
// that changes the system therefore needs a member that tells undo about it.
Result<std::string> DeployRun::steps(const DeployPlacement& placement, const CfgFactory& factory, ForceKernelSync force,
                                     const OSVersionState& state) {
    state_ = &state;
    int64_t now = static_cast<int64_t>(::time(nullptr));
    updateBackupProgress(6);
    logger().debugf("Deploy OS: %+v", state);

    checkout_ = TRY_WRAP(checkoutForDeploy(state), "failed to checkout for deploy: %w");
    const CheckoutResult& co = *checkout_;
    // The ID is the name of the directory that holds the checkout. "/checkout" has 9 characters,
    // so "/d/abc.0/checkout" is cut to "/d/abc.0", whose base is "abc.0". A path without that
    // ending is used whole.
    std::string newID = path::base(co.dataCheckoutDir.size() > 8 && co.dataCheckoutDir.ends_with("/checkout")
                                       ? co.dataCheckoutDir.substr(0, co.dataCheckoutDir.size() - 9)
                                       : co.dataCheckoutDir);

    DeployType type = placement.type;
    // An empty kernelDir skips the step even when the sync is forced; neither the marker nor /boot
    // is touched then.
    if ((force == ForceKernelSync::Yes || type == interfaces::DeployPushFront || type == interfaces::DeployInsertSecond) &&
        !co.kernelDir.empty()) {
        // A crash from here until the commit leaves the marker, by which the stale clean-up
        // puts the live default's kernels back.
        if (auto r = file::replaceFixedFile(std::string(kBootSyncMarker), newID + "\n", 0644); !r)
            return errorf("failed to synchronize kernels to /boot: %w", r.error());
        // Set before SyncKernel, which can fail halfway: undo must put the kernels back in that
        // case too.
        kernelsSynced_ = true;
        TRY_WRAP(kernel::SyncKernel(co.kernelDir, std::string(paths::kBootDir), kernel::Overwrite::Yes, kernel::Prune::Yes),
                 "failed to synchronize kernels to /boot: %w");
    }

    cmdutil::SetLogInfo(co.dataCommit, newID);

    if (type == interfaces::DeployInsertSecond) TRY(grubDefaults_.write(newID));

    tx_.emplace(TRY_WRAP(updateDeployStatusFile(newID, placement, co), "failed to update deploy status file: %w"));
    int major = TRY_WRAP(nextDeployRefMajor(std::string(kDataRepo)),
                         "failed to get next data deploy ref major number: %w");
    logger().debugf("Next major number: %d", major);
    TRY_WRAP(tx_->createRefs(major), "failed to create deploy refs: %w");

    // The configuration lies beside the checkout, not in it: for "/d/abc.0/checkout" it goes into
    // "/d/abc.0".
    std::string cfgPath = path::join(path::dir(co.dataCheckoutDir), kConfigName);
    std::string layerID = TRY_WRAP(deploycfg::generateNewLayerID(), "failed to generate new layer ID: %w");
    deploycfg::Config cfg;
    // Callers pass an empty factory when they need no special layers. The new deployment then gets
    // the fresh layer ID as Upper on top of the default reference.
    if (factory) {
        cfg = TRY_WRAP(factory(newID, layerID, now), "failed to build deploy config: %w");
    } else {
        cfg.Upper = layerID;
        cfg.Lower = std::string(deploycfg::kRefDefault);
        cfg.Time = now;
    }
    // A version in the state wins over one set by the factory; an empty one leaves the factory's
    // value alone.
    if (!state.SystemVersion.empty()) cfg.SystemVersion = state.SystemVersion;
    TRY_WRAP(deploycfg::Write(cfgPath, cfg), "failed to write deploy config: %w");

    // The last step that can return an error. From here on a marker or journal that cannot be
    // removed is a warning, since the new entry is already in force.
    TRY_WRAP(tx_->commitMenu(), "failed to update grub: %w");
    // Committed: the menu and the list name the new deployment.
    grubDefaults_.dismiss();
    if (kernelsSynced_) {
        kernelsSynced_ = false;
        if (auto r = file::removeFixedFile(std::string(kBootSyncMarker)); !r)
            logger().warningf("failed to remove %s: %v", kBootSyncMarker, r.error());
    }
    // Left until after the commit, so a deploy that fails does not get this far.
    tx_->cleanOtherMajors();
    // Output still buffered in stdio goes out ahead of the success line.
    std::fflush(stdout);
    printOut("Deploy successfully.\n");
    return newID;
}

// Goes on after a part fails. The result is the original error, extended when the kernels could
// not be synced back; the other failures are logged.
Error DeployRun::undo(Error err) {
    // The menu was generated from the pending list: it must name the live list again before
    // anything it names goes away.
    bool keep = false;
    // When the menu cannot be regenerated it may still name the new deployment. keep then leaves
    // the kernels, the marker and the trees in place, so that entry does not point at removed
    // files.
    if (tx_ && tx_->menuNeedsRepair()) {
        if (auto r = tx_->repairMenu(); !r) {
            keep = true;
            logger().warningf("failed to regenerate the boot menu from %s, keeping the new deployment it names: %v",
                              kStatusListFile, r.error());
        }
    }
    tx_.reset();  // refs of the new major and the pending list
    grubDefaults_.restore();
    if (kernelsSynced_ && !keep) {
        // The marker is removed after a successful sync and stays after a failed one, which leaves
        // the stale clean-up a trace of the unfinished work.
        if (auto r = syncBootBackToLiveDefault(); !r) {
            err = newError("%w; failed to sync kernels back to /boot: %v", err, r.error());
        } else if (auto rm = file::removeFixedFile(std::string(kBootSyncMarker)); !rm) {
            logger().warningf("failed to remove %s: %v", kBootSyncMarker, rm.error());
        }
    }
    if (checkout_ && !keep) {
        const CheckoutResult& co = *checkout_;
        auto remove = [](const std::string& dir, std::string_view debugText, std::string_view warnText) {
            if (dir.empty()) return;
            logger().debugf(debugText, dir);
            // Through the directory that holds it, never through a link on the way.
            if (auto r = file::removeAllFixed(dir); !r) logger().warningf(warnText, r.error());
        };
        remove(co.sysDeployDir, "Removing sys checkout dir: %s", "failed to remove sys checkout dir: %v");
        // Removes the parent of the checkout, because steps also writes the configuration there.
        remove(path::dir(co.dataCheckoutDir), "Removing data deploy dir: %s", "failed to remove data deploy dir: %v");
        remove(co.kernelDir, "Removing boot immutable dir: %s", "failed to remove boot immutable dir: %v");
        remove(co.modifyDir, "Removing modify dir: %s", "failed to remove modify dir: %v");
        cleanupExtraFilesBackup(state_->ExtraFilesBackupDir, co.extraBackupDir);
    }
    return err;
}

}  // namespace

// The previous content follows the second newline unchanged, without a length, so it may contain
// newlines itself; newID must not. For "abc.0", mode 0644 and content "X=1" the text is
// "abc.0\npresent 644\nX=1".
std::string formatGrubDefaultsJournal(const std::string& newID, const std::optional<std::string>& previous, mode_t mode) {
    if (!previous) return newID + "\nabsent\n";
    return newID + "\n" + sprintf("present %o\n", static_cast<unsigned>(mode)) + *previous;
}

Result<GrubDefaultsJournal> parseGrubDefaultsJournal(std::string_view text) {
    GrubDefaultsJournal j;
    size_t a = text.find('\n');
    if (a == std::string_view::npos) return errorf("truncated journal");
    j.newID = std::string(text.substr(0, a));
    // For "abc.0\n" a is 5 and the search starts at 6, the end of the text. That finds nothing, so
    // a journal cut after its first line is an error, not an absent file.
    size_t b = text.find('\n', a + 1);
    if (b == std::string_view::npos) return errorf("truncated journal");
    std::string_view state = text.substr(a + 1, b - a - 1);
    if (state == "absent") return j;
    if (!state.starts_with("present ")) return errorf("invalid journal state %q", state);
    unsigned mode = 0;
    // Reads the octal digits by hand: "644" gives 6, then 6*8+4 = 52, then 52*8+4 = 420, which is
    // 0644.
    for (char c : state.substr(8)) {
        if (c < '0' || c > '7') return errorf("invalid journal state %q", state);
        mode = mode * 8 + static_cast<unsigned>(c - '0');
    }
    j.mode = static_cast<mode_t>(mode & 07777);
    // With nothing after the state line, b + 1 equals the text size and substr gives an empty
    // view. An empty previous file thus stays distinct from an absent one.
    j.previous = std::string(text.substr(b + 1));
    return j;
}

Result<void> restoreGrubDefaults(const std::optional<std::string>& previous, mode_t mode) {
    const std::string file(kGrubDefaultSecondFile);
    if (previous) return file::replaceFile(file, *previous, mode);
    return file::removeFile(file);
}

Result<void> syncBootBackToLiveDefault() {
    std::string first = liveFirstDeployID();
    if (first.empty()) return errorf("the status list names no deployment");
    // The ID becomes part of a path below, so a malformed one is refused before the join.
    if (!deployid::isValidDeployID(first)) return errorf("invalid deploy ID %s in %s", first, kStatusListFile);
    std::string src = path::join(kBootImmutableDir, first);
    // Tested ahead of SyncKernel because that call prunes /boot: a missing source must not get
    // there.
    if (!TRY(file::folderExists(src))) return errorf("kernel directory %s does not exist", src);
    TRY_WRAP(kernel::SyncKernel(src, std::string(paths::kBootDir), kernel::Overwrite::Yes, kernel::Prune::Yes),
             "failed to sync kernels from %s to /boot: %w", src);
    return ok();
}

Result<StatusCommit> updateDeployStatusFile(const std::string& newID, const DeployPlacement& placement,
                                            const CheckoutResult& co) {
    // Written before the list is placed, so a deployment named by the pending list already has its
    // parent file.
    TRY_WRAP(deployid::writeOstreeParentFile(co.dataCheckoutDir, co.sysDeployID),
             "failed to write ostree-parent file: %w");
    // The legacy type passes on just the ID; the other types hand over the whole placement.
    if (placement.type == interfaces::DeployAppendLegacy)
        return TRY_WRAP(StatusCommit::placeLegacy(newID, LegacyAppend::No), "failed to update deploy status: %w");
    return TRY_WRAP(StatusCommit::place(newID, placement), "failed to update deploy status: %w");
}

Result<std::string> deploy(const DeployPlacement& placement, const CfgFactory& factory, ForceKernelSync force,
                           const OSVersionState& state) {
    // undo depends on what steps recorded, so both calls need this one object.
    DeployRun run;
    auto r = run.steps(placement, factory, force, state);
    if (r) return r;
    return Unexpected(run.undo(r.error()));
}

Result<std::string> deploy(DeployType type, const CfgFactory& factory, ForceKernelSync force, const OSVersionState& state) {
    return deploy(DeployPlacement{type}, factory, force, state);
}

Result<std::string> deployWithCfgFactory(DeployType type, const CfgFactory& factory, ForceKernelSync force,
                                         const OSVersionState& state) {
    // Best effort: without the inhibitor the deploy goes on after a warning.
    auto inh = systemd::InhibitShutdown("Deploy system");
    if (!inh) logger().warningf("failed to inhibit shutdown: %v", inh.error());
    // Runs when the function returns, by which time deploy has also finished any undo, so shutdown
    // stays inhibited during the roll-back as well.
    ScopeGuard release([&] {
        if (inh && inh->active())
            if (auto r = inh->Release(); !r) logger().warningf("failed to release inhibit shutdown: %v", r.error());
    });
    return TRY_WRAP(deploy(type, factory, force, state), "failed to deploy: %w");
}

Result<std::string> DeployOS(const OSVersionState& state, DeployType type) {
    bool done = false;
    // done stays false on each early return below, so the staged backup is cleaned up then. If the
    // deploy failed after its checkout, undo may already have done so for the same directory, and
    // the clean-up must cope with a second call.
    ScopeGuard removeStaging([&] {
        if (!done) cleanupExtraFilesBackup(state.ExtraFilesBackupDir, "");
    });
    CfgFactory factory;
    if (type == interfaces::DeployInsertSecond) {
        deploycfg::Config booted = TRY_WRAP(GetBootedDeployConfig(), "failed to get booted deploy config: %w");
        // Both the booted deployment's flag and the global setting are needed; otherwise the
        // factory stays empty and steps writes its default configuration.
        if (booted.OptSharedAcrossDeploys && global::config().optSharedAcrossDeploys) {
            std::string bootedID = TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
            factory = buildInsertSecondCfgFactory(booted, bootedID);
        }
    } else if (type == interfaces::DeployPushFront && global::config().optSharedAcrossDeploys) {
        std::string bootedID = TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
        factory = TRY_WRAP(buildPushFrontOptAwareCfgFactory(bootedID), "failed to build opt-aware config factory: %w");
    }
    std::string id = TRY(deployWithCfgFactory(type, factory, ForceKernelSync::No, state));
    done = true;
    return id;
}

Result<std::string> DeployOSForSnapshotRollback(const OSVersionState& state, DeployType type, interfaces::OptLayers optLayers) {
    // Has to run before the deploy, which can change the first list entry that it reads. A failure
    // costs the recorded version, not the rollback.
    if (auto r = updateMainlineSystemVersion(type); !r)
        logger().warningf("failed to update mainline system version: %v", r.error());
    CfgFactory factory;
    // Stored here, called later: steps runs it with the new ID, the layer ID and the time once the
    // trees are checked out.
    if (optLayers == interfaces::OptLayers::Yes && global::config().optSharedAcrossDeploys) factory = prepareSnapshotRollbackOptLayers;
    std::string id = TRY(deployWithCfgFactory(type, factory, ForceKernelSync::Yes, state));
    // The deployment is already committed, so a missing flag is logged. Returning an error would
    // report a failure for an entry that is in the menu.
    if (auto r = setPendingCleanFlag(id); !r) {
        logger().warningf("failed to set pending clean flag for new deployment: %v", r.error());
    } else {
        logger().debugf("Set pending clean flag for deployment: %s", id);
    }
    return id;
}

Result<void> writeDeployConfigSystemVersion(const std::string& id, const std::string& cfgPath, const std::string& version) {
    // Loads the existing configuration first, so that the write changes the version and carries
    // the other loaded fields over.
    deploycfg::Config cfg = TRY_WRAP(deploycfg::Load(cfgPath), "failed to load deploy config for %s: %w", id);
    cfg.SystemVersion = version;
    TRY_WRAP(deploycfg::Write(cfgPath, cfg), "failed to write deploy config for %s: %w", id);
    return ok();
}

Result<void> updateMainlineSystemVersion(DeployType type) {
    if (type != interfaces::DeployPushFront) return ok();
    deployid::StatusList list =
        TRY_WRAP(deployid::ReadStatusList(std::string(kStatusListFile)), "failed to read admin status list: %w");
    if (list.deployIDs.empty()) return ok();
    std::string bootedID = TRY_WRAP(booted::GetBootedDataDeployID(), "failed to get booted data deploy ID: %w");
    const std::string& first = list.deployIDs.front();
    if (!deployid::isValidDeployID(first)) return errorf("invalid deploy ID %s in %s", first, kStatusListFile);
    std::string version;
    // When the first deployment is the running one, its version is read from "/". With B booted
    // and the list A, B, the version of A is looked up by its ID instead.
    if (first == bootedID) {
        version = getSystemVersion("/");
    } else {
        version = TRY_WRAP(getSystemVersionForDataDeploy(first),
                           "failed to get system version for deployment %s: %w", first);
    }
    return writeDeployConfigSystemVersion(first, deployConfigPath(first), version);
}

}  // namespace vt::admin
