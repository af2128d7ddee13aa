// The package filesystem: a FUSE filesystem over a source root that holds one unpacked package
// tree per subdirectory. At the top of the mount every subdirectory that builds into a virtual
// .deb (debfile.h) shows as a regular file of the same name whose bytes are that archive;
// everything else passes through to the real files and directories. apt and dpkg read the
// virtual files like any other .deb.
//
//   auto fs = debtree::NewDebTreeFS(root + "/debtree/packages");
//   auto mount = TRY(debtree::MountDebTreeFS(fs, root + "/debtree/archives"));
//   ...   // install from the archives directory
//   TRY(mount->Unmount());
//
// The pool of virtual files is built once, before the mount; names and the attributes of
// pass-through entries are not cached by the kernel (time-outs 0), so every lookup and every stat
// of a real file reaches the filesystem. A virtual .deb's attributes, fixed for its node, are
// kept by the kernel; its content is read ahead in large windows and spliced from the data files
// into the replies.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/debtree/debfile.h"

namespace vt::debtree {

inline constexpr std::string_view kFsName = "debtreefs";
// The one extended attribute of every virtual .deb.
inline constexpr std::string_view kIntegrityXattr = "security.integrity";

struct DebFileInfo {
    std::shared_ptr<const DebFile> debFile;
    uint64_t Ino = 0;
};

class DebFilePool {
public:
    // Package directory name -> its virtual .deb.
    std::map<std::string, DebFileInfo> Pool;

    // Builds a virtual .deb for every directory of the source root not yet in the pool, and
    // forgets the ones whose directory is gone. Only a failure to read the source root is
    // returned; a directory that does not build is logged and left out.
    Result<void> Sync(const std::string& sourceRoot);

private:
    uint64_t nextIno_ = 1;
};

class DebTreeFS {
public:
    explicit DebTreeFS(std::string sourceRoot) : sourceRoot_(std::move(sourceRoot)) {}
    const std::string& sourceRoot() const { return sourceRoot_; }
    DebFilePool DebPathMap;

private:
    std::string sourceRoot_;
};

// Makes the filesystem and fills its pool; a failure to fill it is dropped (the pool stays as
// far as it got).
std::shared_ptr<DebTreeFS> NewDebTreeFS(const std::string& sourceRoot);

// The attributes of a virtual .deb: a regular file 0644 of the archive's size, its times the
// change time of the package directory.
struct stat debFileAttr(const DebFileInfo& info, const struct stat& dirStatus);

// A mounted filesystem served on background threads.
class DebTreeMount {
public:
    virtual ~DebTreeMount() = default;
    virtual const std::string& mountPoint() const = 0;
    // Unmounts (refused while the mount is busy) and stops serving.
    virtual Result<void> Unmount() = 0;
};

// Mounts the filesystem on `mountPoint` with "debtreefs" as its name and type. Without an
// Unmount, destroying the handle detaches the mount lazily and waits until the kernel lets go.
Result<std::unique_ptr<DebTreeMount>> MountDebTreeFS(std::shared_ptr<DebTreeFS> fs, const std::string& mountPoint);

}  // namespace vt::debtree
