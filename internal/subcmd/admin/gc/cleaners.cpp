/*
 * Finds leftovers by listing directories and matching entry names; a backup must also have lost
 * the path it was made from. A match goes to removeTree or, in a dry run, to a debug line.
 * matchNames looks at the entries of the given directory itself, forEachOverlaySubEntry one level
 * deeper inside owner directories, and the childless check does its own listing.
 * cleanOverlayGarbageDirs runs four cleaners in an order that matters, because the last one judges
 * what the earlier ones left. cleanLegacyTempUpperDirs is not part of that run and has to be
 * called separately.
 */
#include "internal/subcmd/admin/gc/cleaners.h"

#include <sys/stat.h>

#include <array>

#include "pkg/paths/paths.h"
#include "internal/subcmd/admin/engine/logger.h"
#include "internal/subcmd/admin/gc/remove.h"
#include "pkg/base/base.h"
#include "pkg/deployid/deployid.h"
#include "pkg/file/file.h"

namespace vt::admin {

namespace {

// The gate for every walk into a subdirectory: a name that fails here is neither searched for
// trash nor judged childless, whatever it holds.
bool isOwnerDirName(const std::string& name) { return deployid::isValidDeployID(name) || name.starts_with("layer-"); }

// The entries of `dir` whose names match, sorted by name; an unreadable directory has none.
std::vector<std::string> matchNames(const std::string& dir, const std::function<bool(const std::string&)>& match) {
    std::vector<std::string> out;
    auto entries = file::readDir(dir);
    if (!entries) return out;
    for (const auto& e : *entries)
        if (match(e.name)) out.push_back(path::join(dir, e.name));
    return out;
}

// 0: exists, ENOENT: does not, another errno: the test failed.
Result<bool> pathExists(const std::string& p) {
    struct stat st {};
    // stat follows links, so a link whose target is gone counts as absent.
    if (::stat(p.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return sysErr("stat", p, errno);
}

// cleanSubDirBakDirs cuts four characters from a matched name to get the source, so a new entry
// here must end in ".bak".
constexpr std::array<std::string_view, 6> kSubDirBackups = {"etc.bak",       "etc-upper.bak", "opt.bak",
                                                             "opt-upper.bak", "usr.bak",       "usr-upper.bak"};

}  // namespace

// An owner is listed before its entries are visited, so visit may remove the entry it is given. An
// owner that vanished in the meantime is skipped quietly; another read error costs that owner
// alone and the walk goes on.
void forEachOverlaySubEntry(const std::string& dir,
                            const std::function<void(const std::string& ownerPath, const std::string& name)>& visit) {
    auto entries = file::readDir(dir);
    if (!entries) {
        if (!isErrno(entries.error(), ENOENT)) logger().warningf("failed to read overlay data dir: %v", entries.error());
        return;
    }
    for (const auto& e : *entries) {
        if (!e.isDir() || !isOwnerDirName(e.name)) continue;
        std::string owner = path::join(dir, e.name);
        auto subs = file::readDir(owner);
        if (!subs) {
            if (!isErrno(subs.error(), ENOENT))
                logger().warningf("failed to read overlay subdir %s: %v", owner, subs.error());
            continue;
        }
        for (const auto& s : *subs) visit(owner, s.name);
    }
}

void cleanTrashDirs(const std::string& dir, DryRun dryRun) {
    forEachOverlaySubEntry(dir, [&](const std::string& owner, const std::string& name) {
        // The suffix decides alone, without a look at the type: plain files and links named like
        // this go too.
        if (!name.ends_with(".trash")) return;
        std::string p = path::join(owner, name);
        if (dryRun == DryRun::Yes) {
            logger().debugf("[dry-run] would remove trash dir: %s", p);
            return;
        }
        logger().infof("Remove trash dir: %s", p);
        if (auto r = removeTree(p); !r) logger().warningf("failed to remove trash dir %s: %v", p, r.error());
    });
}

void cleanParentLevelBakDirs(const std::string& dir, DryRun dryRun) {
    for (const auto& m : matchNames(dir, [](const std::string& n) { return n.ends_with(".bak"); })) {
        // Cuts the four characters of ".bak": "<dir>/gone.bak" is kept or removed by whether
        // "<dir>/gone" exists. An entry named just ".bak" leaves "<dir>/", which exists, so it
        // stays.
        std::string orig = m.substr(0, m.size() - 4);
        auto exists = pathExists(orig);
        // When the test itself fails nothing is known about the source, so the backup is kept.
        if (!exists) {
            logger().warningf("failed to stat original dir %s: %s", orig, exists.error());
            continue;
        }
        if (*exists) continue;
        if (dryRun == DryRun::Yes) {
            logger().debugf("[dry-run] would remove unused backup dir: %s", m);
            continue;
        }
        logger().infof("Remove unused backup dir: %s", m);
        if (auto r = removeTree(m); !r) logger().warningf("failed to remove unused backup dir %s: %s", m, r.error());
    }
}

void cleanSubDirBakDirs(const std::string& dir, DryRun dryRun) {
    forEachOverlaySubEntry(dir, [&](const std::string& owner, const std::string& name) {
        bool known = false;
        // Whole names are compared, so inside an owner "old.bak" is left alone while "etc.bak" is
        // considered.
        for (auto b : kSubDirBackups) known = known || name == b;
        if (!known) return;
        std::string bak = path::join(owner, name);
        std::string orig = path::join(owner, name.substr(0, name.size() - 4));
        auto exists = pathExists(orig);
        if (!exists) {
            logger().warningf("failed to stat %s: %v", orig, exists.error());
            return;
        }
        if (*exists) return;
        if (dryRun == DryRun::Yes) {
            logger().debugf("[dry-run] would remove unused subdir backup: %s", bak);
            return;
        }
        logger().infof("Remove unused subdir backup: %s", bak);
        if (auto r = removeTree(bak); !r) logger().warningf("failed to remove subdir backup %s: %v", bak, r.error());
    });
}

// An owner is judged by its subdirectories alone: one that holds nothing but plain files is
// removed together with those files.
void removeChildlessOverlaySubDirs(const std::string& dir, DryRun dryRun) {
    auto entries = file::readDir(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
        if (!e.isDir() || !isOwnerDirName(e.name)) continue;
        std::string p = path::join(dir, e.name);
        auto subs = file::readDir(p);
        if (!subs) {
            if (!isErrno(subs.error(), ENOENT)) logger().warningf("failed to read overlay dir %s: %v", p, subs.error());
            continue;
        }
        bool hasDir = false;
        for (const auto& s : *subs) hasDir = hasDir || s.isDir();
        if (hasDir) continue;
        if (dryRun == DryRun::Yes) {
            logger().debugf("[dry-run] would remove childless overlay dir: %s", p);
            continue;
        }
        logger().infof("Remove childless overlay dir: %s", p);
        if (auto r = removeTree(p); !r) logger().warningf("failed to remove childless overlay dir %s: %v", p, r.error());
    }
}

void cleanLegacyTempUpperDirs(const std::string& dir, DryRun dryRun) {
    for (const auto& m : matchNames(dir, [](const std::string& n) { return n.starts_with("tmp-upper-"); })) {
        // The prefix also matches "tmp-upper-2.trash"; such entries are left in place, and
        // cleanTrashDirs does not reach them either, as it looks inside owner directories.
        if (m.ends_with(".trash")) continue;
        if (dryRun == DryRun::Yes) {
            logger().debugf("[dry-run] would remove legacy temp upper dir: %s", m);
            continue;
        }
        logger().debugf("Removing legacy temp upper dir: %s", m);
        if (auto r = removeTree(m); !r) logger().warningf("Failed to remove legacy temp upper dir %s: %v", m, r.error());
    }
}

void cleanOverlayGarbageDirs(DryRun dryRun) {
    const std::string dir(paths::kOverlayDataDir);
    cleanTrashDirs(dir, dryRun);
    cleanParentLevelBakDirs(dir, dryRun);
    cleanSubDirBakDirs(dir, dryRun);
    // Must come last: an owner whose only directory was "x.trash" becomes childless once
    // cleanTrashDirs has run. In a dry run that directory is still there, so the owner is not
    // reported.
    removeChildlessOverlaySubDirs(dir, dryRun);
}

}  // namespace vt::admin
