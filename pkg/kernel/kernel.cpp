#include "pkg/kernel/kernel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "pkg/paths/paths.h"
#include "pkg/base/dir.h"
#include "pkg/base/fd.h"
#include "pkg/base/guard.h"
#include "pkg/base/path.h"
#include "pkg/file/file.h"
#include "pkg/ostree/lib.h"
#include "pkg/ostree/ostree.h"
#include "pkg/deployid/deployid.h"
#include "pkg/utils/text_internal.h"
#include "pkg/utils/utils.h"

namespace vt::kernel {

namespace internal = utils::internal;

namespace {

using internal::logger;

constexpr std::string_view kVmlinuzPrefix = "vmlinuz-";

// The files of a kernel set, in the order in which they are always handled.
std::array<std::string, 4> kernelSetFiles(const std::string& version) {
    return {"initrd.img-" + version, "vmlinuz-" + version, "config-" + version, "System.map-" + version};
}

// The names in `dir` that begin with the prefix. A directory that cannot be read has none,
// as a pattern match over it would.
std::vector<std::string> namesWithPrefix(const std::string& dir, std::string_view prefix) {
    std::vector<std::string> names;
    auto d = DirStream::open(dir);
    if (!d) return names;
    for (auto e = d->next(); e && *e; e = d->next()) {
        std::string_view name((*e)->d_name);
        if (name.starts_with(prefix)) names.emplace_back(name);
    }
    return names;
}

// Whether the kernel file exists; with SourceLinks::Refuse a link there is refused, not followed.
Result<bool> present(const std::string& p, SourceLinks links) {
    if (links == SourceLinks::Follow) return file::fileExists(p);
    auto st = file::lstatPath(p);
    if (!st) {
        if (isErrno(st.error(), ENOENT)) return false;
        return Unexpected(st.error());
    }
    if (S_ISLNK(st->st_mode)) return Unexpected(file::refusedLinkError(p));
    return true;
}

Result<std::vector<std::string>> kernelVersions(const std::string& dir, SourceLinks links) {
    std::vector<std::string> versions;
    for (const auto& name : namesWithPrefix(dir, kVmlinuzPrefix)) {
        std::string v = name.substr(kVmlinuzPrefix.size());
        if (v.empty()) continue;
        bool complete = true;
        for (const auto& needed : {"System.map-" + v, "config-" + v, "vmlinuz-" + v}) {
            bool exists = TRY_WRAP(present(path::join(dir, needed), links), "check file: %w");
            if (!exists) {
                complete = false;
                break;
            }
        }
        if (complete) versions.push_back(std::move(v));
    }
    std::sort(versions.begin(), versions.end());
    return versions;
}

// A source whose kernel files hold a link is refused before anything is read from it.
Result<void> refuseLinkedKernelFiles(const std::string& dir, SourceLinks links) {
    if (links == SourceLinks::Follow) return {};
    if (auto linked = TRY(FindLinkedKernelFile(dir))) return Unexpected(file::refusedLinkError(*linked));
    return {};
}

Result<void> syncDirectory(int fd, const std::string& dir) {
    if (::fsync(fd) != 0) return sysErr("fsync", dir);
    return {};
}

// A file copied beside its final name, waiting to be renamed over it.
struct StagedFile {
    std::string tmp;
    std::string dst;
};

// The target directory, opened without following a link, where the first file is staged: a
// failure to open it is what that file's creation would have said.
Result<UniqueFd> openTarget(const std::string& dstDir, const std::string& firstName) {
    auto fd = file::openFixedDir(dstDir);
    if (fd) return fd;
    const Errno* e = as<Errno>(fd.error());
    if (isErrno(fd.error(), ELOOP) || !e) return Unexpected(fd.error());
    return sysErr("open", path::join(dstDir, "." + firstName + ".tmp-*"), e->code);
}

// Copies the source file to a fresh temporary name in the target's directory (open as `dir`)
// and flushes it; every step goes through the directory's descriptor.
Result<std::string> stageCopy(int dir, const std::string& src, const std::string& dst, SourceLinks links) {
    if (links == SourceLinks::Refuse) TRY(present(src, links));
    file::TempFile tmp = TRY(file::createTempAt(dir, path::dir(dst), "." + path::base(dst) + ".tmp-*"));
    tmp.fd.reset();
    const std::string name = path::base(tmp.path);
    ScopeGuard removeTmp("remove " + tmp.path, [&] { return file::removeAt(dir, name, tmp.path); });
    // Without links the file itself, opened without following one.
    TRY(links == SourceLinks::Follow ? file::copyFileAt(src, dir, name, tmp.path)
                                     : file::lCopyFileAt(src, dir, name, tmp.path));
    {
        auto written = openAtShown(dir, name, tmp.path, O_RDWR | O_NOFOLLOW);
        if (!written && isErrno(written.error(), ENOENT)) return errorf("file does not exist: %s", tmp.path);
        if (!written) return errorf("failed to open file: %w", written.error());
        if (::fsync(written->get()) != 0)
            return errorf("failed to sync file to disk: %w", sysError("sync", tmp.path, errno));
        TRY(written->close(tmp.path));
    }
    removeTmp.dismiss();
    return tmp.path;
}

// SyncKernel, giving the versions whose sets the source offered (those with an initial
// ramdisk), whether or not their files had to be copied.
Result<std::vector<std::string>> syncKernelSets(const std::string& srcDir, const std::string& dstDir,
                                                Overwrite overwrite, Prune prune, SourceLinks links) {
    TRY(refuseLinkedKernelFiles(srcDir, links));
    auto srcInfo = file::statPath(srcDir);
    if (!srcInfo) {
        if (isErrno(srcInfo.error(), ENOENT)) return std::vector<std::string>{};
        return errorf("failed to stat %s: %w", srcDir, srcInfo.error());
    }
    std::vector<std::string> versions =
        TRY_WRAP(kernelVersions(srcDir, links), "failed to get kernel versions from %s: %w", srcDir);
    if (versions.empty()) return errorf("no kernel file found");

    std::vector<std::string> extra;
    if (prune == Prune::Yes) {
        std::vector<std::string> dstVersions =
            TRY_WRAP(GetKernelVersionsFromBoot(dstDir), "failed to get kernel versions from %s: %w", dstDir);
        for (const auto& v : dstVersions) {
            if (!std::binary_search(versions.begin(), versions.end(), v)) extra.push_back(v);
        }
    }

    // Nothing in the target changes until every file is staged beside it. The target is
    // opened once, without following a link, and everything in it goes through that descriptor.
    UniqueFd target;
    std::vector<StagedFile> staged;
    ScopeGuard removeStaged([&] {
        for (const auto& s : staged) {
            if (auto r = file::removeAt(target.get(), path::base(s.tmp), s.tmp); !r)
                logger().warningf("failed to remove %s: %v", s.tmp, r.error());
        }
    });
    std::vector<std::string> offered;
    for (const auto& v : versions) {
        std::string initrd = path::join(srcDir, "initrd.img-" + v);
        auto exists = present(initrd, links);
        // A refused link ends the copy; it is no file that merely cannot be examined.
        if (!exists && links == SourceLinks::Refuse && isErrno(exists.error(), ELOOP))
            return errorf("failed to copy kernel file %s to %s: %w", initrd, path::join(dstDir, path::base(initrd)),
                          exists.error());
        if (!exists || !*exists) {
            logger().warningf("kernel file %s does not exist, skipping", initrd);
            continue;
        }
        offered.push_back(v);
        for (const auto& name : kernelSetFiles(v)) {
            std::string src = path::join(srcDir, name);
            std::string dst = path::join(dstDir, name);
            bool exists = TRY_WRAP(file::fileExists(dst), "failed to check if file %s exists: %w", dst);
            if (exists && overwrite == Overwrite::No) continue;
            if (!target) target = TRY_WRAP(openTarget(dstDir, name), "failed to copy kernel file %s to %s: %w", src, dst);
            std::string tmp =
                TRY_WRAP(stageCopy(target.get(), src, dst, links), "failed to copy kernel file %s to %s: %w", src, dst);
            staged.push_back({tmp, dst});
        }
    }
    // Without a set to put in their place, the target's kernels stay.
    if (prune == Prune::Yes && offered.empty()) return errorf("no kernel file found");

    for (size_t i = 0; i < staged.size(); ++i) {
        const auto& s = staged[i];
        if (::renameat(target.get(), path::base(s.tmp).c_str(), target.get(), path::base(s.dst).c_str()) != 0) {
            Error e = sysError("rename", s.tmp, errno);
            staged.erase(staged.begin(), staged.begin() + static_cast<ptrdiff_t>(i));
            return errorf("failed to copy kernel file %s to %s: %w", s.tmp, s.dst, e);
        }
    }
    bool renamed = !staged.empty();
    staged.clear();
    if (renamed) TRY_WRAP(syncDirectory(target.get(), dstDir), "failed to sync directory %s: %w", dstDir);

    for (const auto& v : extra) {
        for (const auto& name : kernelSetFiles(v)) {
            std::string victim = path::join(dstDir, name);
            if (!target) target = TRY_WRAP(file::openFixedDir(dstDir), "failed to delete extra kernel file %s: %w", victim);
            TRY_WRAP(file::removeAt(target.get(), name, victim), "failed to delete extra kernel file %s: %w", victim);
        }
    }
    return offered;
}

Result<void> initBootRepo();

Result<void> commitAndCheckoutKernel(const std::string& srcDir, const std::string& dstDir, SourceLinks links) {
    const std::string repo(paths::kBootRepo);
    // Before the boot repository is made or changed.
    TRY(refuseLinkedKernelFiles(srcDir, links));
    TRY_WRAP(initBootRepo(), "failed to initialize boot repository %s: %w", repo);

    auto srcInfo = file::statPath(srcDir);
    if (!srcInfo || !S_ISDIR(srcInfo->st_mode)) return errorf("source directory %s does not exist", srcDir);
    std::vector<std::string> versions =
        TRY_WRAP(kernelVersions(srcDir, links), "failed to get kernel versions from %s: %w", srcDir);
    if (versions.empty()) return errorf("no kernel file found");

    std::string ref = path::join("boot", path::base(dstDir));
    std::string dest = dstDir;
    if (auto st = file::statPath(dstDir); st && S_ISDIR(st->st_mode)) dest = dstDir + "-checkout";

    file::TempDir tmpDir = TRY_WRAP(file::TempDir::createFixed(std::string(kKernelTempDir), std::string(kKernelTempPattern)),
                                    "failed to create temporary directory: %w");
    const std::string& tmp = tmpDir.path();

    std::vector<std::string> sets =
        TRY_WRAP(syncKernelSets(srcDir, tmp, Overwrite::Yes, Prune::No, links), "failed to sync kernel to %s: %w", tmp);
    // An empty commit would replace a good kernel directory with nothing to boot.
    if (sets.empty()) return errorf("no kernel file found");

    // The library reads the staged tree and writes the checkout by their paths: they must still
    // lead to the directories in use, through no link.
    TRY_WRAP(file::checkFixedDir(tmp), "failed to commit %s to boot repo: %w", srcDir);
    TRY_WRAP(ostree::lib::Commit(repo, ref, tmp, {"--subject=" + srcDir, "--link-checkout-speedup", "--parent=none"}),
             "failed to commit %s to boot repo: %w", srcDir);
    TRY_WRAP(ostree::lib::PruneRefsOnly(repo), "failed to prune refs in boot repo: %w");

    TRY_WRAP(file::removeAllFixed(dest), "failed to remove %s: %w", dest);
    TRY_WRAP(file::checkFixedDir(path::dir(dest)), "failed to checkout %s to %s: %w", ref, dest);
    TRY_WRAP(ostree::lib::CheckOutWithOptions(repo, ref, "", dest, {"-H"}), "failed to checkout %s to %s: %w", ref, dest);
    if (dest != dstDir) {
        // Swap the new checkout in before the old one goes, so that a failure in between never
        // leaves the deployment without a kernel directory.
        auto from = file::openFixedParent(dest);
        auto to = from ? file::openFixedParent(dstDir) : Unexpected(from.error());
        if (!to) return errorf("failed to rename %s to %s: %w", dest, dstDir, to.error());
        if (::renameat2(from->dir.get(), from->name.c_str(), to->dir.get(), to->name.c_str(), RENAME_EXCHANGE) != 0) {
            return errorf("failed to rename %s to %s: %w", dest, dstDir, sysError("rename", dest, errno));
        }
        // The new kernels are in place; the old ones are only left over (the next run removes them).
        if (auto r = file::removeAllAt(from->dir.get(), from->name, dest); !r)
            logger().warningf("failed to remove %s: %v", dest, r.error());
    }
    return {};
}

// Fills the kernel directories of the listed deployments that lack one: from their ref, from
// the deployment's own "boot" directory, or from /boot.
Result<void> fillKernelDirs() {
    const std::string repo(paths::kBootRepo);
    std::vector<std::string> ids;
    if (auto list = deployid::ReadStatusList(std::string(paths::kStatusListFile)); list) {
        ids = list->deployIDs;
    } else {
        logger().warningf("Failed to get deploy ids: %v", list.error());
    }
    const std::string dataRoot(paths::kOstreeDataDir);
    for (const auto& id : ids) {
        auto checkout = file::fileExists(path::join(dataRoot, id, "checkout"));
        if (checkout && !*checkout) continue;

        std::string dir = path::join(std::string(paths::kBootImmutableDir), id);
        auto exists = file::folderExists(dir);
        if (!exists) {
            logger().warningf("Failed to check if boot directory %s exists: %v", dir, exists.error());
            continue;
        }
        if (*exists) continue;

        std::string ref = "boot/" + id;
        if (ostree::lib::RefExists(repo, ref)) {
            auto r = file::checkFixedDir(path::dir(dir));
            if (r) r = ostree::lib::CheckOutWithOptions(repo, ref, "", dir, {"-H"});
            if (!r) {
                logger().warningf("Failed to checkout %s to %s: %v", ref, dir, r.error());
            }
            continue;
        }
        std::string ownBoot = path::join(dataRoot, id, "checkout", "boot");
        bool hasOwnBoot = TRY_WRAP(file::folderExists(ownBoot), "failed to check if directory %s exists: %w", ownBoot);
        if (hasOwnBoot) {
            // A deployment's tree, which may have come from an export file: no link is followed.
            if (auto r = commitAndCheckoutKernel(ownBoot, dir, SourceLinks::Refuse); !r) {
                logger().warningf("Failed to commit and checkout kernel: %v", r.error());
            }
            continue;
        }
        TRY_WRAP(file::ensureFixedDir(dir, 0755), "failed to create directory %s: %w", dir);
        if (auto r = commitAndCheckoutKernel(std::string(paths::kBootDir), dir, SourceLinks::Follow); !r) {
            logger().warningf("Failed to commit and checkout kernel: %v", r.error());
        }
    }
    return {};
}

Result<void> initBootRepo() {
    const std::string repo(paths::kBootRepo);
    if (ostree::lib::ListRefs(repo, "boot")) {
        logger().debugf("Boot repository %s already exists, skipping initialization", repo);
        return {};
    }
    logger().debugf("Boot repository %s does not exist, creating...", repo);
    {
        ScopeGuard removeRepo([&] {
            if (auto r = file::removeAllFixed(repo); !r) logger().warningf("failed to remove boot repository %s: %v", repo, r.error());
        });
        {
            // Made, or emptied, through its descriptor.
            UniqueFd dir = TRY_WRAP(file::ensureFixedDir(repo, 0755), "failed to create directory %s: %w", repo);
            auto entries = TRY_WRAP(file::readDirFd(dir.get(), repo), "failed to create directory %s: %w", repo);
            for (const auto& e : entries)
                TRY_WRAP(file::removeAllAt(dir.get(), e.name, path::join(repo, e.name)), "failed to create directory %s: %w",
                         repo);
        }
        // The program makes the repository by the path: it must still lead there.
        TRY_WRAP(file::checkFixedDir(repo), "failed to initialize boot repository %s: %w", repo);
        TRY_WRAP(ostree::Init("bare", repo), "failed to initialize boot repository %s: %w", repo);
        removeRepo.dismiss();
    }
    // Commits to the boot partition must not wait for a free-space reserve.
    if (auto r = ostree::SetConfig(repo, "core", "min-free-space-percent", "0"); !r) {
        logger().warningf("failed to set min-free-space-percent for %s: %v", repo, r.error());
    }
    logger().debugf("Successfully created boot repository: %s", repo);
    TRY(fillKernelDirs());
    logger().debugf("Completed initializing boot repository: %s", repo);
    return {};
}

}  // namespace

Result<std::vector<std::string>> GetKernelVersionsFromBoot(const std::string& dir) {
    return kernelVersions(dir, SourceLinks::Follow);
}

Result<std::optional<std::string>> FindLinkedKernelFile(const std::string& dir) {
    auto st = file::lstatPath(dir);
    if (!st) {
        if (isErrno(st.error(), ENOENT)) return std::optional<std::string>();
        return Unexpected(st.error());
    }
    if (S_ISLNK(st->st_mode)) return std::optional<std::string>(dir);
    if (!S_ISDIR(st->st_mode)) return std::optional<std::string>();
    UniqueFd fd = TRY(openFd(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
    std::vector<std::string> versions;
    for (const auto& e : TRY(file::readDirFd(fd.get(), dir))) {
        if (e.name.starts_with(kVmlinuzPrefix) && e.name.size() > kVmlinuzPrefix.size())
            versions.push_back(e.name.substr(kVmlinuzPrefix.size()));
    }
    std::sort(versions.begin(), versions.end());
    for (const auto& v : versions) {
        for (const auto& name : kernelSetFiles(v)) {
            struct stat f {};
            if (::fstatat(fd.get(), name.c_str(), &f, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                return sysErr("lstat", path::join(dir, name));
            }
            if (S_ISLNK(f.st_mode)) return std::optional<std::string>(path::join(dir, name));
        }
    }
    return std::optional<std::string>();
}

Result<void> SyncKernel(const std::string& srcDir, const std::string& dstDir, Overwrite overwrite, Prune prune,
                        SourceLinks links) {
    TRY(syncKernelSets(srcDir, dstDir, overwrite, prune, links));
    return {};
}

Result<void> CommitAndCheckoutKernel(const std::string& srcDir, const std::string& dstDir, SourceLinks links) {
    return commitAndCheckoutKernel(srcDir, dstDir, links);
}

}  // namespace vt::kernel
