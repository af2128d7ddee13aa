// The deploy's part of the stale clean-up of changing commands, which run under the global
// operation lock: what a deploy killed half-way leaves behind beside the engine's pending
// lists and menu files.
#include <algorithm>
#include <cerrno>

#include "internal/execenv/execenv.h"
#include "internal/filelock/filelock.h"
#include "internal/subcmd/admin/deploy/orchestration.h"
#include "internal/subcmd/admin/engine/commit.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/engine/paths.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/deployid/deployid.h"
#include "pkg/file/file.h"
#include "pkg/kernel/kernel.h"

namespace vt::admin {

namespace {

using execenv::DryRun;

// Below a fixed directory (belowFixedDir), the removal goes through the descriptor of the
// directory that holds the entry, reached without following a link.
void removeEntry(const std::string& p, DryRun dryRun, bool belowFixedDir = false) {
    if (dryRun == DryRun::Yes) {
        logger().debugf("[dry-run] would remove stale deploy file: %s", p);
        return;
    }
    logger().debugf("Removing stale deploy file: %s", p);
    if (auto r = belowFixedDir ? file::removeAllFixed(p) : file::removeAll(p); !r)
        logger().warningf("Failed to remove stale deploy file %s: %v", p, r.error());
}

// A directory of the clean-up, opened without following a link (a link is refused with a
// warning), with its entries; what is removed from it is removed through that descriptor.
struct OpenedDir {
    std::string path;
    UniqueFd fd;
    std::vector<file::DirEntry> entries;
};

OpenedDir entriesOf(const std::string& dir) {
    auto fd = file::openFixedDir(dir);
    if (!fd) {
        if (!isErrno(fd.error(), ENOENT)) logger().warningf("Failed to read %s: %v", dir, fd.error());
        return {dir, UniqueFd(), {}};
    }
    auto entries = file::readDirFd(fd->get(), dir);
    if (!entries) {
        logger().warningf("Failed to read %s: %v", dir, entries.error());
        return {dir, UniqueFd(), {}};
    }
    return {dir, std::move(*fd), std::move(*entries)};
}

void removeEntryOf(const OpenedDir& d, const std::string& name, DryRun dryRun) {
    const std::string p = path::join(d.path, name);
    if (dryRun == DryRun::Yes) {
        logger().debugf("[dry-run] would remove stale deploy file: %s", p);
        return;
    }
    logger().debugf("Removing stale deploy file: %s", p);
    if (auto r = file::removeAllAt(d.fd.get(), name, p); !r)
        logger().warningf("Failed to remove stale deploy file %s: %v", p, r.error());
}

// A kernel file staged beside its name in /boot: ".vmlinuz-6.1.tmp-123".
bool isStagedKernelFile(const std::string& name) {
    if (!name.starts_with(".") || name.find(".tmp-") == std::string::npos) return false;
    std::string_view rest = std::string_view(name).substr(1);
    return std::any_of(std::begin(kKernelFilePrefixes), std::end(kKernelFilePrefixes),
                       [&](std::string_view p) { return rest.starts_with(p); });
}

bool liveListNames(const std::string& id) {
    auto list = deployid::ReadStatusList(std::string(kStatusListFile));
    if (!list) return true;  // unknown: keep what is there
    return std::find(list->deployIDs.begin(), list->deployIDs.end(), id) != list->deployIDs.end() || list->expiredID == id;
}

bool pendingListsLeft() {
    for (const auto& e : entriesOf(std::string(kDataDir)).entries)
        if (e.name.starts_with(kStatusListTempPrefix)) return true;
    return false;
}

// Kernels that a deploy put into /boot before it was killed: back to the live default's, unless
// the deploy committed (the list names it) or the menu still names a pending list.
void restoreBootKernels(DryRun dryRun) {
    const std::string marker(kBootSyncMarker);
    auto st = file::lstatPath(marker);
    if (!st) {
        if (!isErrno(st.error(), ENOENT)) logger().warningf("Failed to check %s: %v", marker, st.error());
        return;
    }
    std::string newID;
    if (S_ISREG(st->st_mode)) {
        if (auto text = file::readFile(marker, 4096); text) newID = std::string(strings::trimSpace(*text));
    }
    auto list = deployid::ReadStatusList(std::string(kStatusListFile));
    if (!list) {
        logger().warningf("Failed to read %s, keeping %s: %v", kStatusListFile, marker, list.error());
        return;
    }
    bool committed = !newID.empty() && (std::find(list->deployIDs.begin(), list->deployIDs.end(), newID) != list->deployIDs.end() ||
                                        list->expiredID == newID);
    if (!committed) {
        if (pendingListsLeft()) {
            logger().warningf("A pending status list is left, keeping the kernels in /boot and %s", marker);
            return;
        }
        if (dryRun == DryRun::Yes) {
            logger().debugf("[dry-run] would sync the kernels of the default deployment back to /boot");
            return;
        }
        if (list->deployIDs.empty()) {
            logger().warningf("No deployment is listed, keeping the kernels in /boot");
        } else if (auto r = syncBootBackToLiveDefault(); !r) {
            logger().warningf("Failed to sync kernels back to /boot, keeping %s: %v", marker, r.error());
            return;
        } else {
            logger().infof("Synced the kernels of %s back to /boot after an interrupted deploy", list->deployIDs.front());
        }
    }
    removeEntry(marker, dryRun, true);
}

// The GRUB defaults file of a deploy at the second place that was killed before it committed.
void restoreGrubDefaultsFile(DryRun dryRun) {
    const std::string journal(kGrubDefaultJournal);
    auto st = file::lstatPath(journal);
    if (!st) {
        if (!isErrno(st.error(), ENOENT)) logger().warningf("Failed to check %s: %v", journal, st.error());
        return;
    }
    auto text = file::readFile(journal, 1 << 16);
    if (!text || !S_ISREG(st->st_mode)) {
        logger().warningf("Failed to read %s, removing it: %v", journal, text ? newError("not a regular file") : text.error());
        removeEntry(journal, dryRun);
        return;
    }
    auto j = parseGrubDefaultsJournal(*text);
    if (!j) {
        logger().warningf("Failed to parse %s, removing it: %v", journal, j.error());
        removeEntry(journal, dryRun);
        return;
    }
    if (!liveListNames(j->newID)) {
        if (pendingListsLeft()) {
            logger().warningf("A pending status list is left, keeping %s and %s", kGrubDefaultSecondFile, journal);
            return;
        }
        if (dryRun == DryRun::Yes) {
            logger().debugf("[dry-run] would restore %s", kGrubDefaultSecondFile);
            return;
        }
        if (auto r = restoreGrubDefaults(j->previous, j->mode); !r) {
            logger().warningf("Failed to restore %s, keeping %s: %v", kGrubDefaultSecondFile, journal, r.error());
            return;
        }
        logger().infof("Restored %s after an interrupted deploy", kGrubDefaultSecondFile);
    }
    removeEntry(journal, dryRun);
}

class DeployStaleCleanup final : public execenv::StaleCleanupHook {
public:
    Result<void> beforeRemovingPendingStatusLists(DryRun dryRun) override {
        return menuRepairHook().beforeRemovingPendingStatusLists(dryRun);
    }

    void removeStaleFiles(DryRun dryRun) override {
        menuRepairHook().removeStaleFiles(dryRun);
        // Made and removed by the deploy itself, under the operation lock held here.
        const OpenedDir incrementBoot = entriesOf(std::string(kIncrementBootDir));
        for (const auto& e : incrementBoot.entries) removeEntryOf(incrementBoot, e.name, dryRun);
        restoreBootKernels(dryRun);
        restoreGrubDefaultsFile(dryRun);

        // Kernel commits and kernel copies into /boot also run under the boot lock alone. A dry
        // run removes nothing, so it takes no lock (taking it would create the lock file).
        bool locked = false;
        if (dryRun == DryRun::No) {
            if (auto r = filelock::LockBoot(global::LockWait{}); !r) {
                logger().debugf("Boot lock busy, leaving kernel staging files: %v", r.error());
                return;
            }
            locked = true;
        }
        ScopeGuard unlock([locked] {
            if (!locked) return;
            if (auto r = filelock::UnlockBoot(); !r) logger().warningf("Failed to unlock boot: %v", r.error());
        });
        const OpenedDir boot = entriesOf(std::string(paths::kBootDir));
        for (const auto& e : boot.entries)
            if (!e.isDir() && isStagedKernelFile(e.name)) removeEntryOf(boot, e.name, dryRun);
        std::string_view stem = kernel::kKernelTempPattern.substr(0, kernel::kKernelTempPattern.find('*'));
        const OpenedDir kernelTemp = entriesOf(std::string(kernel::kKernelTempDir));
        for (const auto& e : kernelTemp.entries)
            if (e.isDir() && e.name.starts_with(stem)) removeEntryOf(kernelTemp, e.name, dryRun);
        // A kernel directory's new checkout that was never swapped in.
        const OpenedDir kernels = entriesOf(std::string(kBootImmutableDir));
        for (const auto& e : kernels.entries) {
            if (!e.isDir() || !e.name.ends_with("-checkout")) continue;
            if (deployid::isValidDeployID(std::string_view(e.name).substr(0, e.name.size() - 9))) removeEntryOf(kernels, e.name, dryRun);
        }
    }
};

}  // namespace

void installDeployStaleCleanupHook() {
    static DeployStaleCleanup hook;
    execenv::setStaleCleanupHook(&hook);
}

}  // namespace vt::admin
