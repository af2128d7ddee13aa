// Applying the writable layer to a root directory at boot.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/subcmd/writable/fsutil.h"
#include "internal/subcmd/writable/pathlist.h"
#include "internal/subcmd/writable/writable.h"
#include "pkg/base/fd.h"
#include "pkg/base/path.h"
#include "pkg/base/strings.h"
#include "pkg/executil/executil.h"
#include "pkg/file/file.h"
#include "pkg/mount/mount.h"
#include "pkg/utils/utils.h"

namespace vt::writable {

namespace {

// A list absent from the configuration reads as an empty one. The empty list is static because a
// reference to it is returned and must outlive the call.
const std::vector<std::string>& listOf(const std::optional<std::vector<std::string>>& l) {
    static const std::vector<std::string> none;
    return l ? *l : none;
}

// Expects the form "/name" without the root directory in front; Trigger builds it from the bare
// entry name, so the same exclusions hold for any root.
bool isExcluded(const std::string& topLevel) {
    return std::find(std::begin(kExcludedTopLevelDirs), std::end(kExcludedTopLevelDirs), topLevel) !=
           std::end(kExcludedTopLevelDirs);
}

// The whitelist entries at or below dir, relative to it ("." for dir itself).
std::vector<std::string> whitelistBelow(const std::string& dir, const std::vector<std::string>& whitelist) {
    std::vector<std::string> out;
    // With dir "/var", the entry "/var/lib/x" becomes "lib/x" and "/var" itself becomes ".". The
    // relative form lets Clean apply the same entries beneath the upper directory.
    for (const auto& w : whitelist) {
        if (w == dir || utils::IsChild(dir, w)) out.push_back(path::rel(dir, w));
    }
    return out;
}

// One overlaid directory of a tree.
struct WritableNode {
    // The bare name of a directory directly below the tree's mount point. It also names the node's
    // own directory inside the layer directory.
    std::string Target;
    // Paths relative to the target directory, as whitelistBelow makes them; "." keeps the whole
    // upper directory.
    std::vector<std::string> Whitelist;

    // Lays an overlay over the target, with the target itself as the lower layer, so existing
    // files stay visible and changes land in upper. Upper and work share one parent beneath m, as
    // overlayfs needs both on the same filesystem.
    Result<void> Mount(const std::string& m) const {
        // The target must be a single path component. A name such as ".." or "a/b" would otherwise
        // place the layer directories and the mount somewhere other than directly below m.
        if (Target.empty() || Target == "." || Target == ".." || Target.find('/') != std::string::npos)
            return errorf("failed to mount overlay: invalid target %q", Target);
        std::string layer = path::join(m, kLayerDirName, Target);
        std::string upper = path::join(layer, "upper");
        std::string work = path::join(layer, "work");
        for (const auto& d : {layer, upper, work}) TRY_WRAP(file::mkdirAll(d, 0755),
                                                            "failed to create directory %q: %w", d);
        std::string target = path::join(m, Target);
        struct stat st {};
        if (::stat(target.c_str(), &st) != 0)
            return errorf("failed to stat %q: %w", target, sysError("stat", target, errno));
        // The root of a mounted overlay shows the owner of the upper directory, so without this
        // step the target would appear to change hands once it is covered.
        if (::lchown(upper.c_str(), st.st_uid, st.st_gid) != 0)
            return errorf("failed to chown %q: %w", upper, sysError("lchown", upper, errno));
        // The overlay goes onto the directory itself, never through a link out of the tree.
        if (!S_ISDIR(st.st_mode) || !beneathRoot(m, target))
            return errorf("failed to mount overlay: %s is not a directory beneath %s without symbolic links", target, m);
        logger().debugf("Mounting writable layer : mount -t overlay -o lowerdir=%s,upperdir=%s,workdir=%s overlay %s\n",
                        target, upper, work, target);
        TRY_WRAP(mount::MountOverlay({target}, upper, work, target), "failed to mount overlay: %w");
        return ok();
    }

    // Empties this node's upper directory except for its whitelist. For target "var" and entry
    // "lib/x", the path kept is "lib/x" under var's upper directory. An upper directory that does
    // not exist or cannot be examined is passed over. It must run before Mount, because changing
    // the upper directory of a mounted overlay has undefined results.
    Result<void> Clean(const std::string& m) const {
        std::string upper = path::join(m, kLayerDirName, Target, "upper");
        auto exists = file::folderExists(upper);
        if (!exists || !*exists) return ok();
        std::vector<std::string> keep;
        for (const auto& w : Whitelist) keep.push_back(path::join(upper, w));
        logger().debugf("Clean %s. Keep: %v\n", upper, keep);
        TRY_WRAP(cleanDirs(upper, keep), "failed to clean dir: %w");
        return ok();
    }
};

// One filesystem whose directories get overlays, with its layer directory.
struct WritableTree {
    std::string MountPoint;
    std::vector<WritableNode> WritableInfo;

    std::string fileList() const { return path::join(MountPoint, kLayerDirName, kFileListName); }

    // Stops at the first node that fails; overlays mounted before it stay in place.
    Result<void> Mount() const {
        for (const auto& n : WritableInfo) TRY_WRAP(n.Mount(MountPoint), "failed to mount writable layer: %w");
        return ok();
    }

    // Records the names now at the top of the mount point as the baseline that Clean compares with
    // on later boots.
    Result<void> FlushfileList() const {
        // A failure shows in the write of the list below.
        if (auto r = file::mkdirAll(path::join(MountPoint, kLayerDirName), 0755); !r)
            logger().debugf("failed to create %s: %v", path::join(MountPoint, kLayerDirName), r.error());
        // Read only after the layer directory has been made, so that its name is in the list.
        // Clean refuses a list that lacks it.
        auto entries = TRY_WRAP(file::readDir(MountPoint), "failed to read dir list: %w");
        std::vector<std::string> names;
        for (const auto& e : entries) {
            printOut(vt::sprintf("Processing directory: %s/%s\n", MountPoint, e.name));
            names.push_back(e.name);
        }
        // Every later boot removes what this list does not name: it is complete or absent.
        TRY_WRAP(file::replaceFile(fileList(), strings::join(names, "\n"), 0644), "failed to write dir list: %w");
        return ok();
    }

    // Removes the top-level entries made since the list was written, but never a mount point
    // or a place the fstab mounts on (`fstabTargets`), nor anything on another filesystem. A
    // node whose directory was removed is dropped: there is nothing left to mount on.
    Result<void> Clean(const std::vector<std::string>& fstabTargets) {
        std::string text = TRY_WRAP(readRegularFile(fileList()), "failed to read file: %w");
        std::vector<std::string> listed;
        for (auto n : strings::split(text, '\n')) listed.emplace_back(n);
        // The list names the layer directory itself; one that does not was never written whole.
        if (std::find(listed.begin(), listed.end(), kLayerDirName) == listed.end())
            return errorf("failed to read file: %s does not name %s", fileList(), kLayerDirName);
        auto entries = TRY_WRAP(file::readDir(MountPoint), "failed to read dir list: %w");
        for (const auto& e : entries) {
            if (std::find(listed.begin(), listed.end(), e.name) != listed.end()) continue;
            std::string p = path::join(MountPoint, e.name);
            // Tested before the removal, since what is mounted here belongs to another filesystem
            // and not to the changes being discarded.
            if (isMountRoot(p)) {
                logger().warningf("Skipping %s: it is a mount point", p);
                continue;
            }
            // A target below the entry protects it as well: with an fstab target "/opt/data", a
            // new "/opt" is left alone, because removing it would take the mount directory away.
            bool inFstab = std::any_of(fstabTargets.begin(), fstabTargets.end(),
                                       [&](const std::string& t) { return t == p || utils::IsChild(p, t); });
            if (inFstab) {
                logger().warningf("Skipping %s: the fstab mounts a filesystem there", p);
                continue;
            }
            printOut(vt::sprintf("Removing directory: %s\n", p));
            TRY_WRAP(removeTreeOnFs(p), "failed to remove directory: %w");
            // The removal leaves other filesystems alone, so the directory may still be there
            // afterwards. The node is dropped only when the path is really gone; Mount would
            // otherwise fail on its stat and stop the whole layer.
            struct stat st {};
            if (::lstat(p.c_str(), &st) != 0 && errno == ENOENT)
                std::erase_if(WritableInfo, [&](const WritableNode& n) { return n.Target == e.name; });
        }
        // Runs after the removals, so only nodes that still have a directory are cleaned.
        for (const auto& n : WritableInfo) TRY_WRAP(n.Clean(MountPoint), "failed to clean writable layer: %w");
        return ok();
    }

    static void printOut(const std::string& text) { writeAllFd(1, text); }
};

// True only for a mount of a whole filesystem from a block device. A bind mount of a subdirectory
// has a root other than "/" and does not count. If the mount table or the source cannot be read
// the answer is false, which leaves the directory in the root tree.
bool isBlockMountpoint(const std::string& p) {
    auto mounts = readMountInfo();
    if (!mounts) return false;
    return std::any_of(mounts->begin(), mounts->end(), [&](const MountInfo& m) {
        if (m.mountPoint != p || m.root != "/" || m.fsType == "overlay" || m.fsType == "tmpfs") return false;
        auto block = file::isBlockDevice(m.source);
        return block && *block;
    });
}

// Groups the directories by the filesystem that will hold their layer. With root "/" and the
// directories "/usr" and "/home", where /home is its own block device mount, the result is a tree
// at "/" with the node "usr" and a tree at "/home" with one node for each directory in it. The
// root tree comes first and is present even when it has no nodes.
Result<std::vector<WritableTree>> getWritableTrees(const std::string& root, const std::vector<std::string>& overlayDirs,
                                                   const std::vector<std::string>& whitelist) {
    std::vector<std::string> rootList, ownList;
    for (const auto& d : overlayDirs) {
        bool own = (d == path::join(root, "home") || d == path::join(root, "persistent")) && isBlockMountpoint(d);
        (own ? ownList : rootList).push_back(d);
    }
    std::vector<WritableTree> trees;
    WritableTree rootTree{root, {}};
    // Only the last component of d is kept, so d has to lie directly below root: "/a/b" would turn
    // into the node "b".
    for (const auto& d : rootList) rootTree.WritableInfo.push_back(WritableNode{path::base(d), whitelistBelow(d, whitelist)});
    trees.push_back(std::move(rootTree));
    for (const auto& d : ownList) {
        // Without the listing nothing below this filesystem would be made writable while the
        // marker claimed the layer: the trigger fails instead.
        auto entries = TRY_WRAP(file::readDir(d), "failed to read dir: %w");
        WritableTree tree{d, {}};
        for (const auto& e : entries) {
            // The layer directory must not be overlaid itself, as it holds the upper and work
            // directories of its siblings. Plain files cannot carry an overlay.
            if (e.name == kLayerDirName || !e.isDir()) continue;
            tree.WritableInfo.push_back(WritableNode{e.name, whitelistBelow(path::join(d, e.name), whitelist)});
        }
        trees.push_back(std::move(tree));
    }
    return trees;
}

// Where the root's fstab mounts, below the root; a missing or unreadable fstab names nothing.
std::vector<std::string> fstabTargets(const std::string& root) {
    std::vector<std::string> out;
    auto entries = mount::ParseFstab(path::join(root, "etc/fstab"));
    if (!entries) {
        logger().warningf("Failed to read fstab for the clean-up: %v", entries.error());
        return out;
    }
    // A swap entry has no mount directory; its placeholder "none" would otherwise be taken for a
    // path below the root.
    for (const auto& e : *entries)
        if (e.Type != "swap") out.push_back(path::join(root, e.Dir));
    return out;
}

// Works in three stages whose order matters: clean the upper directories while nothing is mounted
// on them, mount the overlays, then repeat the bind mounts that the overlays have covered.
Result<void> triggerByOverlay(const OverlayManager& m, const Config& c, const std::vector<std::string>& overlayDirs,
                              const std::vector<std::string>& whitelist) {
    auto trees = TRY(getWritableTrees(m.RootDir, overlayDirs, whitelist));
    if (c.Conf.ClearAfterReboot) {
        logger().debugf("Cleaning: %s", c.toJSON());
        auto targets = fstabTargets(m.RootDir);
        for (auto& tree : trees) {
            struct stat st {};
            // A missing list means that this tree has not been recorded yet, so it is written now.
            // The Clean that follows then finds no new top-level entries but still empties the
            // upper directories. Any other stat error ends the trigger, so an existing list is not
            // replaced.
            if (::stat(tree.fileList().c_str(), &st) != 0) {
                if (errno != ENOENT)
                    return errorf("failed to stat dir list file: %w", sysError("stat", tree.fileList(), errno));
                TRY_WRAP(tree.FlushfileList(), "failed to flush file list: %w");
            }
            // A failed clean-up is only logged: old changes may survive this boot, but the
            // overlays are still mounted.
            if (auto r = tree.Clean(targets); !r) logger().errorf("failed to clean writable layer: %v", r.error());
        }
        logger().debugf("Clean all dirs");
    }
    for (const auto& tree : trees) {
        if (auto r = tree.Mount(); !r) return errorf("failed to mount writable layer: %v", r.error());
    }
    // Bind mounts inside an overlaid directory are hidden by the overlay: mount them again above.
    auto entries = TRY_WRAP(mount::ParseFstab(path::join(m.RootDir, "etc/fstab")), "failed to parse fstab: %v");
    for (const auto& e : entries) {
        // A substring test, so "rbind" is matched as well as "bind".
        if (e.Options.find("bind") == std::string::npos) continue;
        // Both ends are taken below the root directory: with root "/r", a source "/srv/data" is
        // looked up as "/r/srv/data".
        std::string source = path::join(m.RootDir, e.FsName);
        std::string target = path::join(m.RootDir, e.Dir);
        // The mount program would read an argument with a leading dash as an option and not as a
        // path.
        if (source.starts_with("-") || target.starts_with("-"))
            return errorf("failed to mount %q: %v", e.FsName, "a path must not begin with \"-\"");
        if (!beneathRoot(m.RootDir, source) || !beneathRoot(m.RootDir, target))
            return errorf("failed to mount %q: %v", e.FsName,
                          vt::sprintf("not a path beneath %s without symbolic links", m.RootDir));
        executil::Cmd cmd{.path = kMountProgram, .args = {"-t", e.Type, "-o", e.Options, source, target}};
        // Unlike the earlier pass over the fstab in Trigger, which ignores failing entries, a bind
        // mount that fails here fails the trigger.
        if (auto r = executil::run(cmd); !r) return errorf("failed to mount %q: %v", e.FsName, r.error());
    }
    return ok();
}

// The mode without overlays: directories that are mount points are made writable in place. Others
// are skipped, as there is no mount of their own to change. A failed remount is logged and the
// rest go on, while a failed check ends the trigger.
Result<void> triggerByMountRW(const std::vector<std::string>& overlayDirs) {
    for (const auto& d : overlayDirs) {
        bool mp = TRY_WRAP(mount::IsMountPoint(d), "failed to check mount point: %w");
        if (!mp) continue;
        if (auto r = mount::RemountRw(d); !r) logger().warningf("Failed to remount rw: %v", r.error());
    }
    return ok();
}

// Removes every directory in a layer directory (the upper and work directories); files stay.
Result<void> cleanAllDirs(const std::string& dir) {
    // Never through a link: the layer directory is inside the tree it belongs to.
    auto fd = TRY_WRAP(openFd(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW), "failed to read dir: %w");
    auto entries = TRY_WRAP(file::readDir(dir), "failed to read dir: %w");
    for (const auto& e : entries) {
        if (!e.isDir()) continue;
        // One directory that cannot be removed does not keep the others from being tried.
        if (auto r = removeTreeOnFs(path::join(dir, e.name)); !r)
            logger().debugf("failed to remove %s: %v", path::join(dir, e.name), r.error());
    }
    return ok();
}

}  // namespace

// Finds the configuration, works out the directories to cover, and then either applies the layer
// or, when it is disabled, clears the data it left behind. The configuration has to be settled
// first, since both branches follow from it.
Result<void> OverlayManager::Trigger() {
    if (!utils::IsRoot()) return errorf("this operation requires root privileges");

    auto exists = file::fileExists(ConfigFile);
    if (!exists) {
        logger().warningf("Failed to check file existence: %v", exists.error());
    } else if (!*exists) {
        logger().infof("No available configuration files were found, creating with default settings");
        // Failure to save the defaults is no reason to stop, because a copy in the upper directory
        // may still be found below.
        if (auto r = defaultConfig().save(ConfigFile); !r) logger().warningf("Failed to save config: %v", r.error());
    }

    // A change made while /etc was overlaid landed in the upper directory of that overlay.
    std::string rel = std::string(kConfigFile).substr(1);
    size_t slash = rel.find('/');
    std::string upperRel = rel.substr(0, slash) + "/upper" + rel.substr(slash);
    logger().infof("Upper config file: %s", upperRel);
    std::string upperCopy = path::join(RootDir, kLayerDirName, upperRel);
    std::string found;
    // The upper copy comes first, so a change made through the overlay wins over the file beneath
    // it. A candidate that cannot be examined counts as missing.
    for (const auto& candidate : {upperCopy, ConfigFile}) {
        auto e = file::fileExists(candidate);
        if (e && *e) {
            found = candidate;
            break;
        }
    }
    if (found.empty()) {
        logger().warningf("No available configuration files were found");
        return ok();
    }
    logger().infof("Found available config file: %s", found);
    Config c = TRY_WRAP(InitConfig(found), "failed to load config: %w");
    // Carries the change over to the regular file before any overlay covers it. The disabled
    // branch below removes the upper directories, and this copy with them.
    if (found == upperCopy) TRY_WRAP(c.save(ConfigFile), "failed to save config: %w");

    std::vector<std::string> overlayDirs;
    if (c.Conf.OverlayAllDirs) {
        auto entries = TRY_WRAP(file::readDir(RootDir), "failed to read root dir: %w");
        for (const auto& e : entries) {
            if (e.isDir() && !isExcluded("/" + e.name)) overlayDirs.push_back(path::join(RootDir, e.name));
        }
    } else {
        for (const auto& d : listOf(c.Conf.OverlayDirs)) overlayDirs.push_back(path::join(RootDir, d));
    }
    logger().infof("Overlay dirs: %v", overlayDirs);

    if (c.Conf.Enable) {
        logger().debugf("%s", c.toJSON());
        // Failing entries are ignored here, but an fstab that cannot be read still ends the
        // trigger.
        if (MountFstab)
            TRY_WRAP(writable::MountFstab(path::join(RootDir, "etc/fstab"), IgnoreFailures::Yes),
                     "failed to mount fstab: %w");
        // Normalised once the root's own filesystems are mounted (entries that do not resolve are
        // dropped), and before any overlay: only what exists beneath the layer can be kept.
        std::vector<std::string> whitelist = listOf(c.Conf.Whitelist);
        whitelist.insert(whitelist.end(), WhiteList.begin(), WhiteList.end());
        // The overlay directories already carry the root, so the whitelist needs the same prefix
        // for whitelistBelow to match the two.
        if (!RootDir.empty() && RootDir != "/")
            for (auto& w : whitelist) w = path::join(RootDir, w);
        // Resolving comes first because the filter compares paths as text: a link into a kept
        // directory is recognised as its child only once it is resolved.
        whitelist = filterChildPaths(uniquePaths(whitelist));
        std::string mode;
        if (c.Conf.CleanData) {
            TRY_WRAP(triggerByOverlay(*this, c, overlayDirs, whitelist), "failed to trigger overlay: %w");
            mode = "overlay";
        } else {
            TRY_WRAP(triggerByMountRW(overlayDirs), "failed to trigger mount rw: %w");
            mode = "remount";
        }
        // The marker comes last, so a trigger that failed on the way writes none. Its content
        // tells which of the two modes was applied.
        TRY_WRAP(file::ensureFixedDir(kBootedMarkerDir, 0755), "create dir: %s error: %w", kBootedMarkerDir);
        TRY_WRAP(file::replaceFixedFile(kBootedMarker, mode, 0644), "create file: %s error: %w", kBootedMarker);
        return ok();
    }

    // These are the places where getWritableTrees can put a layer directory: the root, and home or
    // persistent when they are filesystems of their own.
    for (const auto& dir : {path::join(RootDir, kLayerDirName), path::join(RootDir, "home", kLayerDirName),
                            path::join(RootDir, "persistent", kLayerDirName)}) {
        auto e = TRY_WRAP(file::fileExists(dir), "failed to check if %s exists: %w", dir);
        if (!e) continue;
        if (auto r = cleanAllDirs(dir); !r) logger().errorf("failed to clean writable layer data: %v", r.error());
        // Without the old list, enabling the layer again records a fresh baseline. A list left
        // here would make the next clean-up remove everything created at the top level in the
        // meantime.
        TRY_WRAP(file::removeFile(path::join(dir, kFileListName)), "failed to remove file list: %w");
    }
    logger().debugf("Writable is disabled");
    return ok();
}

}  // namespace vt::writable
