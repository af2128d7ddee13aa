// Rolling back to a snapshot (by ID or from an export file) and exporting the running system
// into a file. Both rollbacks end in deployRollback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "internal/subcmd/admin/deploy/shared_opt.h"
#include "internal/subcmd/admin/engine/config.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "internal/subcmd/admin/engine/progress.h"
#include "internal/subcmd/admin/gc/stale_refs.h"
#include "internal/subcmd/admin/lifecycle/rollback.h"
#include "internal/subcmd/cmdutil/history.h"
#include "internal/subcmd/snapshot/exportfile/exportfile.h"
#include "internal/subcmd/snapshot/manager/config.h"
#include "internal/subcmd/snapshot/manager/errors.h"
#include "internal/subcmd/snapshot/manager/hardware.h"
#include "internal/subcmd/snapshot/manager/logger.h"
#include "internal/subcmd/snapshot/manager/manager.h"
#include "pkg/base/fd.h"
#include "pkg/base/format.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/booted/booted.h"
#include "pkg/deployid/deployid.h"
#include "pkg/file/file.h"
#include "pkg/kernel/kernel.h"
#include "pkg/ostree/lib.h"
#include "pkg/ostree/ostree.h"
#include "pkg/utils/extra_backup.h"

namespace vt::snapshot {

using interfaces::Config2;
using interfaces::OSVersionState;

namespace {

// The script of the first boot after a rollback with --delete-others. The flag path is written
// unquoted: it is made of fixed names and a checked deploy ID.
constexpr std::string_view kRollbackHookTemplate =
    "#!/bin/sh\n"
    "hooksDir=\"{{.HooksDir}}\"\n"
    "for file in \"$hooksDir\"/*; do\n"
    "    if [ -f \"$file\" ] && [ -x \"$file\" ]; then\n"
    "        \"$file\" || echo \"execute $file hook file failed: exit code $?\"\n"
    "    fi\n"
    "done\n"
    "rm -f {{.FlagPath}} || echo \"remove rollback flag file failed\"\n"
    "exit 0\n";

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string overlayDirOf(const std::string& id) { return path::join(admin::kOverlayDataDir, id); }

// A new empty file (or an existing one emptied) with exactly `mode`, never through a link: the
// entry `name` of the open directory `dir`, which `p` names.
Result<void> writeNewFile(int dir, const std::string& name, const std::string& p, std::string_view content, mode_t mode,
                          bool exclusive) {
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    UniqueFd fd(::openat(dir, name.c_str(), flags, mode));
    if (!fd) return Unexpected(sysError("open", p, errno));
    if (::fchmod(fd.get(), mode) != 0) return Unexpected(sysError("chmod", p, errno));
    for (size_t done = 0; done < content.size();) {
        ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Unexpected(sysError("write", p, errno));
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd.release()) != 0) return Unexpected(sysError("close", p, errno));
    return {};
}

// Go's os.Remove: a file or an empty directory; a missing path is reported as such.
Result<void> removePath(const std::string& p) {
    if (::unlink(p.c_str()) == 0) return {};
    int e = errno;
    if (e == EISDIR || e == EPERM) {
        if (::rmdir(p.c_str()) == 0) return {};
        int e2 = errno;
        if (e2 != ENOTDIR) e = e2;
    }
    return Unexpected(sysError("remove", p, e));
}

// The directories of an export file's trees that the import, and the deployment it makes, open
// by name: /etc, /opt and /usr of the system tree, of the data tree and of the increment, the
// kernels (/boot) of the data tree and of the increment, and the extra /var files. A link at one
// of them would take a read or a write out of the trees. Other links at the top of a tree (a
// system's /bin to usr/bin) are the tree's own and stay.
constexpr std::pair<std::string_view, std::string_view> kOpenedTreeDirs[] = {
    {kSysTreeKey, "etc"},       {kSysTreeKey, "opt"},       {kSysTreeKey, "usr"},
    {kDataTreeKey, "boot"},     {kDataTreeKey, "etc"},      {kDataTreeKey, "opt"},
    {kDataTreeKey, "usr"},      {kIncrementTreeKey, "boot"}, {kIncrementTreeKey, "etc"},
    {kIncrementTreeKey, "opt"}, {kIncrementTreeKey, "usr"}, {kExtraTreeKey, kExtraVarDir},
};

// The trees whose "boot" holds the kernels that the deployment copies by name into the boot
// repository, its kernel directory and /boot.
constexpr std::string_view kKernelTrees[] = {kDataTreeKey, kIncrementTreeKey};

// Refuses extracted trees with a link at one of those directories, or among the kernel files
// of their "boot"; a missing one is left to the steps that use it.
Result<void> refuseLinksAtOpenedDirs(const TreeTable& dirs) {
    for (const auto& [key, name] : kOpenedTreeDirs) {
        auto tree = dirs.find(std::string(key));
        if (tree == dirs.end()) continue;
        std::string entry = std::string(key) + "/" + std::string(name);
        std::string p = path::join(tree->second, name);
        auto st = file::lstatPath(p);
        if (!st && isErrno(st.error(), ENOENT)) continue;
        if (!st) return errorf("unsafe entry %q: %w", entry, st.error());
        if (S_ISLNK(st->st_mode)) return errorf("unsafe entry %q: %w", entry, file::refusedLinkError(p));
    }
    for (std::string_view key : kKernelTrees) {
        auto tree = dirs.find(std::string(key));
        if (tree == dirs.end()) continue;
        std::string entry = std::string(key) + "/boot";
        auto linked = kernel::FindLinkedKernelFile(path::join(tree->second, "boot"));
        if (!linked) return errorf("unsafe entry %q: %w", entry, linked.error());
        if (*linked)
            return errorf("unsafe entry %q: %w", entry + "/" + path::base(**linked), file::refusedLinkError(**linked));
    }
    return {};
}

// Copies the configured extra /var files from below srcRoot into a fresh destination `rel`
// below the open directory `base` (one of the installation's own, `baseDir`); links below
// srcRoot are followed only where it is the live system.
Result<void> copyExtraInto(const std::string& srcRoot, int base, const std::string& baseDir, const std::string& rel,
                           FollowLinks follow) {
    UniqueFd dst = TRY(file::ensureDirAt(base, baseDir, rel, 0755));
    return utils::CopyExtraFilesAt(srcRoot, dst.get(), path::join(baseDir, rel), follow);
}

// The modification directories, opened as the installation's own directories are opened.
Result<UniqueFd> openOverlayData() { return file::ensureFixedDir(std::string(admin::kOverlayDataDir), 0755); }

}  // namespace

std::string rollbackHookScript(const std::string& hooksDir, const std::string& flagPath) {
    std::string text(kRollbackHookTemplate);
    text = replaceAll(std::move(text), "{{.HooksDir}}", hooksDir);
    return replaceAll(std::move(text), "{{.FlagPath}}", flagPath);
}

void OSTreeManager::writeRollbackHookFile(const std::string& newDeployID, const std::string& flagPath) {
    std::string dir = path::join(overlayDirOf(newDeployID), kRollbackHookSubdir);
    const std::string overlayData(admin::kOverlayDataDir);
    auto overlay = openOverlayData();
    auto dirFd = overlay ? file::ensureDirAt(overlay->get(), overlayData, path::join(newDeployID, kRollbackHookSubdir), 0755)
                         : Unexpected(overlay.error());
    if (!dirFd) {
        logger().warningf("failed to create hook dir: %v", dirFd.error());
        return;
    }
    const std::string name(kRollbackHookFile);
    std::string script = path::join(dir, name);
    if (auto r = file::removeAt(dirFd->get(), name, script); !r)
        logger().warningf("failed to remove hook file: %v, ignore it!", r.error());
    if (auto r = writeNewFile(dirFd->get(), name, script, rollbackHookScript(std::string(kRollbackHooksDir), flagPath),
                              0755, true);
        !r)
        logger().warningf("failed to create pellium first boot hook file: %v", r.error());
}

Result<std::string> OSTreeManager::deployRollback(const OSVersionState& state, const std::string& extraDir,
                                                  bool optShared, interfaces::DeleteOthers deleteOthers,
                                                  const std::string& keepID) {
    // The collections before and after the deploy (and the deletion of the other snapshots)
    // prune each repository once, at the end, on every way out.
    admin::PruneScope prunes;
    std::unique_ptr<interfaces::AbstractAdminManager> admin = admin_();
    if (auto r = admin->GCDeployCascade(); !r) logger().warningf("failed to GC deploy cascade: %v", r.error());
    if (auto r = cmdutil::ResetYpqGrubDefault(std::string(cmdutil::kYpqGrubDefaultFile)); !r)
        logger().warningf("failed to reset YPQ grub default: %v", r.error());
    const std::string grubCfg(admin::kGrubDefaultSecondFile);
    if (auto r = removePath(grubCfg); !r && !isErrno(r.error(), ENOENT))
        return errorf("failed to remove file %s: %w", grubCfg, r.error());

    admin::EmitProgress(50, "Preparing for deploy");
    interfaces::DeployType type =
        deleteOthers == interfaces::DeleteOthers::Yes ? interfaces::DeployDeleteOthers : interfaces::DeployReplaceFront;
    std::string newID = TRY_WRAP(
        admin->DeployOSForSnapshotRollback(state, type, optShared ? interfaces::OptLayers::Yes : interfaces::OptLayers::No),
        "failed to deploy os: %w");
    // The ID names directories below: it must be one.
    if (!deployid::isValidDeployID(newID)) return errorf("failed to deploy os: invalid data deploy ID %q", newID);

    admin::EmitProgress(95, "Finalizing rollback");
    // Every write below the modification directories goes through their descriptor, opened as
    // the installation's own directories are opened.
    const std::string overlayData(admin::kOverlayDataDir);
    std::string newOverlay = overlayDirOf(newID);
    auto overlay = openOverlayData();
    auto newFd = overlay ? file::ensureDirAt(overlay->get(), overlayData, newID, 0755) : Unexpected(overlay.error());
    if (!newFd) {
        logger().warningf("failed to create directory %s: %v", newOverlay, newFd.error());
    } else if (!extraDir.empty()) {
        // The saved files, a snapshot's or an imported file's, are read by their path: it must
        // not lead through a link, and no link in them may lead out of them.
        auto c = file::checkFixedDir(extraDir);
        if (c) c = copyExtraInto(extraDir, newFd->get(), newOverlay, "var-upper", FollowLinks::No);
        if (!c) logger().warningf("failed to restore extra file: %v", c.error());
        const std::string flagName(admin::kConfirmRollbackFlag);
        if (auto w = writeNewFile(newFd->get(), flagName, path::join(newOverlay, flagName), "", 0644, false); !w)
            logger().warningf("failed to create var rollback flag file: %v", w.error());
    }

    if (auto booted = booted::GetBootedDataDeployID(); !booted) {
        logger().warningf("failed to get booted data deploy ID: %v", booted.error());
    } else if (!deployid::isValidDeployID(*booted)) {
        logger().warningf("failed to get booted data deploy ID: %v", newError("invalid data deploy ID %q", *booted));
    } else if (!overlay) {
        logger().warningf("Failed to remove directory %s: %v", path::join(overlayDirOf(*booted), "var-upper"),
                          overlay.error());
    } else {
        std::string bootedDir = overlayDirOf(*booted), varUpper = path::join(bootedDir, "var-upper");
        auto bootedFd = file::openDirAt(overlay->get(), overlayData, *booted);
        Result<void> removed = bootedFd ? file::removeAllAt(bootedFd->get(), "var-upper", varUpper)
                                        : isErrno(bootedFd.error(), ENOENT) ? Result<void>{} : Unexpected(bootedFd.error());
        if (!removed) logger().warningf("Failed to remove directory %s: %v", varUpper, removed.error());
        if (auto r = copyExtraInto("/", overlay->get(), overlayData, path::join(*booted, "var-upper"), FollowLinks::Yes);
            !r)
            logger().warningf("Failed to copy extra file: %v", r.error());
    }

    std::string flag = path::join(newOverlay, admin::kSnapshotRollbackFlag);
    const std::string flagName(admin::kSnapshotRollbackFlag);
    if (auto r = newFd ? writeNewFile(newFd->get(), flagName, flag, "", 0644, false) : Unexpected(newFd.error()); !r)
        logger().warningf("failed to create snapshot rollback flag file: %v", r.error());

    if (deleteOthers == interfaces::DeleteOthers::Yes) {
        writeRollbackHookFile(newID, flag);
        if (auto list = listToChange(); !list) {
            logger().warningf("failed to read snapshot config for deleting others: %v", list.error());
        } else {
            std::vector<std::string> others;
            for (const auto& [id, _] : list->Snapshots)
                if (id != keepID) others.push_back(id);
            if (auto r = deleteSnapshots(others); !r) logger().warningf("Failed to delete snapshots %v: %v", others, r.error());
        }
    }

    deploycfg::Config cfg = TRY_WRAP(admin::GetDeployConfig(newID), "failed to get deploy config for %s: %w", newID);
    if (cfg.OptSharedAcrossDeploys) {
        if (auto r = admin::UpdateSharedOptRefsForNewMainline(newID); !r)
            logger().warningf("failed to update shared opt refs after snapshot rollback: %v", r.error());
    }
    if (auto r = admin->GCDeployCascade(); !r) logger().warningf("failed to GC deploy cascade: %v", r.error());
    return newID;
}

Result<void> OSTreeManager::RollBack(const std::string& id, interfaces::DeleteOthers deleteOthers) {
    auto read = TRY_WRAP(listToChange(), "failed to read snapshot config: %s, err: %w", configFile);
    auto it = read.Snapshots.find(id);
    if (it == read.Snapshots.end()) return Unexpected(newSnapshotError("010005", id));
    const interfaces::Snapshot2 entry = it->second;

    admin::EmitProgress(10, "Validating snapshot");
    if (auto v = snapValidate(id, entry.IsIncremental); !v) {
        logger().warningf("Snapshot is invalid: %s, error: %v", id, v.error());
        return Unexpected(newSnapshotError("010004", id));
    }
    std::string dataDir = snapshotDataDir(id);
    if (dataDir.empty()) return Unexpected(newSnapshotError("010004", id));

    admin::EmitProgress(20, "Resolving snapshot commits");
    OSVersionState st;
    std::string ref = snapshotRef(id);
    st.SysCommit = TRY_WRAP(ostree::lib::GetCommitFromRef(sysRepo, ref), "failed to get system commit: %w");
    st.DataCommit = TRY_WRAP(ostree::lib::GetCommitFromRef(extRepo, ref), "failed to get data commit: %w");
    if (ostree::lib::RefExists(extRepo, incrementRef(id)))
        st.DataIncrementCommit =
            TRY_WRAP(ostree::lib::GetCommitFromRef(extRepo, incrementRef(id)), "failed to get data incremental commit: %w");
    logger().debugf("Rollback snapshot to sys commit: %s, data commit: %s, data incremental commit: %s", st.SysCommit,
                    st.DataCommit, st.DataIncrementCommit);
    TRY(deployRollback(st, path::join(dataDir, "extra"), entry.SupportsOptShared, deleteOthers, id));
    return {};
}

Result<void> OSTreeManager::CreateToFile(const std::string& outputPath) {
    ScopeGuard clear("clear invalid snapshots", [this] { autoClear(); });
    auto fail = [&](const Error& e, const std::string& step) { return Unexpected(newSnapFileCreateError(e, step, outputPath)); };
    logger().infof("CreateToFile: begin, outputFile=%s", outputPath);
    // The output is chosen first: one that cannot take the export fails before the backup.
    auto output = ExportOutput::open(outputPath);
    if (!output) return fail(output.error(), "failed to create output file");

    // Each tree's temporary directory lies on the file system its checkout comes from (hard
    // links); they are removed in reverse order on every way out.
    // Each is made and removed through the descriptor of the directory it lies in.
    const std::string sysSnapDir(kSysSnapshotDir), overlayData(admin::kOverlayDataDir);
    auto sysFd = file::ensureFixedDir(sysSnapDir, 0755);
    if (!sysFd) return fail(sysFd.error(), "failed to create sys snapshot directory");
    auto sysTmp = file::TempDir::createAt(sysFd->get(), sysSnapDir, std::string(kExportTempPattern));
    if (!sysTmp) return fail(sysTmp.error(), "failed to create sys temp directory");
    auto snapFd = file::ensureFixedDir(snapDir, 0755);
    if (!snapFd) return fail(snapFd.error(), "failed to create snapshot directory");
    auto dataTmp = file::TempDir::createAt(snapFd->get(), snapDir, std::string(kExportTempPattern));
    if (!dataTmp) return fail(dataTmp.error(), "failed to create data temp directory");
    auto overlayFd = file::ensureFixedDir(overlayData, 0755);
    if (!overlayFd) return fail(overlayFd.error(), "failed to create overlay data directory");
    auto incrTmp = file::TempDir::createAt(overlayFd->get(), overlayData, std::string(kExportTempPattern));
    if (!incrTmp) return fail(incrTmp.error(), "failed to create incr temp directory");
    // The checkouts and the archive's reader get the paths: they must still lead to the
    // directories made here, through no link, when each of them starts.
    auto recheck = [&]() -> Result<void> {
        for (const file::TempDir* t : {&*sysTmp, &*dataTmp, &*incrTmp}) TRY(file::checkFixedDir(t->path()));
        return {};
    };

    logger().debugf("Begin backup OS to file...");
    admin::EmitProgress(10, "Backing up system to file");
    std::unique_ptr<interfaces::AbstractAdminManager> admin = admin_();
    if (auto r = recheck(); !r) return fail(r.error(), "failed to backup current system to file");
    auto st = admin->BackupOsToFile(interfaces::UnusedFlag::No, sysTmp->path(), dataTmp->path(), incrTmp->path());
    if (!st) return fail(st.error(), "failed to backup current system to file");
    logger().debugf("Backup success, sys commit: %s, data commit: %s", st->SysCommit, st->DataCommit);

    admin::EmitProgress(30, "Backing up extra var files");
    std::string extra = path::join(dataTmp->path(), kExtraTreeKey);
    if (auto r = copyExtraInto("/", snapFd->get(), snapDir,
                               path::join(path::base(dataTmp->path()), kExtraTreeKey, kExtraVarDir), FollowLinks::Yes);
        !r)
        return fail(r.error(), "failed to backup data from /var");

    const std::vector<std::pair<std::string, std::string>> trees = {
        {std::string(kSysTreeKey), path::join(sysTmp->path(), kSysTreeKey)},
        {std::string(kDataTreeKey), path::join(dataTmp->path(), kDataTreeKey)},
        {std::string(kIncrementTreeKey), path::join(incrTmp->path(), kIncrementTreeKey)},
        {std::string(kExtraTreeKey), extra},
    };
    uint64_t sum = 0;
    for (const auto& [key, dir] : trees) {
        auto size = dirSize(dir);
        if (!size) {
            logger().warningf("CreateToFile: failed to compute %s dir size for free-space check: %v", key, size.error());
            continue;
        }
        sum += *size;
    }
    // A stream (a FIFO, a character device) takes what comes without a file system to fill.
    if (sum > 0 && output->kind() == ExportOutput::Kind::Replace) {
        std::string outDir = path::dir(outputPath);
        auto fs = file::statFs(outDir);
        if (!fs) {
            logger().warningf("CreateToFile: failed to stat output filesystem %s for free-space check: %v", outDir, fs.error());
        } else {
            uint64_t avail = fs->BlocksFree * fs->BlockSize;
            auto need = static_cast<uint64_t>(std::trunc(static_cast<double>(sum) * kExportSizeRatio));
            if (avail < need) {
                std::string step = vt::sprintf(
                    "insufficient free space on %s: need \u2248%d bytes for compressed output (source=%d bytes \u00d7 "
                    "ratio=%.2f), available=%d bytes",
                    outDir, need, sum, kExportSizeRatio, avail);
                return fail(Error::withPayload(errnoText(ENOSPC), Errno{ENOSPC}), step);
            }
        }
    }

    logger().infof("Creating zstd file from directories...");
    admin::EmitProgress(40, "Creating zstd file");
    auto hardwareID = getHardwareIdByHelper();
    if (!hardwareID) return fail(hardwareID.error(), "failed to get hardware ID");
    if (hardwareID->empty()) logger().warningf("hardware ID is empty, snapshot file will not be encrypted");

    TreeTable table;
    for (const auto& [key, dir] : trees) table[key] = dir;
    if (auto r = recheck(); !r) return fail(r.error(), "failed to create zstd file");
    if (auto r = createZstdFileFromDirs(*output, table, {}, *hardwareID); !r) return fail(r.error(), "failed to create zstd file");
    return {};
}

Result<void> OSTreeManager::RollBackFromFile(const std::string& filePath) {
    ScopeGuard clear("clear invalid snapshots", [this] { autoClear(); });
    logger().infof("Extracting snapshot file %s", filePath);
    admin::EmitProgress(10, "Extracting snapshot file");
    auto hardwareID = getHardwareIdByHelper();
    if (!hardwareID) return Unexpected(newSnapFileExtractError(hardwareID.error(), filePath));
    if (hardwareID->empty()) logger().warningf("hardware ID is empty, attempting to extract without decryption");

    auto extracted = extractZstdFile(filePath, *hardwareID);
    if (!extracted) return Unexpected(newSnapFileExtractError(extracted.error(), filePath));
    ExtractedSnapshot x = std::move(*extracted);
    // Before anything is committed or deployed, so that a refused file changes nothing.
    if (auto r = refuseLinksAtOpenedDirs(x.dirs); !r) return Unexpected(newSnapFileExtractError(r.error(), filePath));
    logger().infof("Extracted files %v successfully", filePath);

    // The temporary refs go before the extracted trees, which go before the clean-up.
    std::vector<std::pair<std::string, std::string>> made;  // repository, ref
    ScopeGuard removeRefs("remove temporary refs", [&made] {
        for (const auto& [repo, ref] : made)
            if (auto r = ostree::lib::DeleteRefs(repo, {ref}); !r)
                logger().warningf("failed to delete temporary ref %s in repo %s: %v", ref, repo, r.error());
    });

    struct Layer {
        std::string_view key;
        const std::string& repo;
        int progress;
        std::string OSVersionState::*commit;
    };
    const Layer layers[] = {
        {kSysTreeKey, sysRepo, 40, &OSVersionState::SysCommit},
        {kDataTreeKey, extRepo, 44, &OSVersionState::DataCommit},
    };
    OSVersionState st;
    for (const Layer& l : layers) {
        const std::string key(l.key);
        auto dir = x.dirs.find(key);
        if (dir == x.dirs.end())
            return Unexpected(newSnapshotError("010010", filePath, {vt::sprintf("directory %s not found in snapshot file", key)}));
        admin::EmitProgress(l.progress, vt::sprintf("Committing %s layer", key));
        std::string ref = std::string(kTmpRollbackRefPrefix) + "/" + key;
        // The commit reads and consumes the tree by its path: it must still lead there.
        if (auto r = file::checkFixedDir(dir->second); !r)
            return Unexpected(newSnapshotError("010011", filePath, {vt::sprintf("failed to commit %s: %v", key, r.error())}));
        auto commit = ostree::Commit(l.repo, ref, dir->second, {"--subject=Submit changes", "--parent=none", "--consume"});
        // A commit that failed half-way may still have moved the ref.
        made.emplace_back(l.repo, ref);
        if (!commit) {
            std::string line = vt::sprintf("failed to commit %s: %v", key, commit.error());
            return Unexpected(newSnapshotError(isDiskFullError(commit.error()) ? "010009" : "010011", filePath, {line}));
        }
        logger().infof("Committed %s as %s (commit %s) in repo %s", key, ref, *commit, l.repo);
        st.*(l.commit) = *commit;
    }
    // The increment is no commit of its own: its tree becomes the new deployment's modification
    // layer as it is, where a commit would only be checked out again by copy and then pruned.
    const std::string incrementKey(kIncrementTreeKey);
    auto increment = x.dirs.find(incrementKey);
    if (increment == x.dirs.end())
        return Unexpected(
            newSnapshotError("010010", filePath, {vt::sprintf("directory %s not found in snapshot file", incrementKey)}));
    admin::EmitProgress(48, vt::sprintf("Committing %s layer", incrementKey));
    st.DataIncrementDir = increment->second;
    logger().debugf("Rollback from file: sys commit: %s, data commit: %s, data increment tree: %s", st.SysCommit,
                    st.DataCommit, st.DataIncrementDir);
    auto extra = x.dirs.find(std::string(kExtraTreeKey));
    if (extra == x.dirs.end())
        return Unexpected(newSnapshotError("010010", filePath, {"directory 'extra' not found in snapshot file"}));
    TRY(deployRollback(st, extra->second, true, interfaces::DeleteOthers::No, ""));
    return {};
}

}  // namespace vt::snapshot
