// Copies between the layers of the installation. Copies keep owner, mode and extended
// attributes, never the overlay's private attributes; owner is set before mode, since a
// change of owner clears setuid and setgid.
//
//   TRY(file::lCopyFile(src, dst));                              // a file or a link itself
//   TRY(file::linkOrCopyDir(srcTree, dstTree, LinkMode::HardLink));
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/xattrutil/xattrutil.h"

namespace vt::file {

using xattrutil::IgnoreMissingSource;
using xattrutil::KeepOpaque;
using xattrutil::RemoveExtra;

enum class LinkMode { Copy, HardLink };

// A regular file or a symbolic link itself, with owner, mode and attributes; other types are
// skipped. An existing destination that is not a regular file, or that shares its inode with
// other names, is replaced; a regular file of its own is rewritten in place. A link at the
// destination is never followed.
Result<void> lCopyFile(const std::string& src, const std::string& dst);
// The same into the entry `name` of the open directory `dstDir` (`dst` names it in errors):
// the copy is created there, wherever the directory's path leads meanwhile.
Result<void> lCopyFileAt(const std::string& src, int dstDir, const std::string& name, const std::string& dst);
// Follows up to 10 symbolic links from the source and copies the final target.
Result<void> copyFile(const std::string& src, const std::string& dst);
Result<void> copyFileAt(const std::string& src, int dstDir, const std::string& name, const std::string& dst);
// Copies a directory with rsync -aAX (without a trailing "/" the source directory is made
// inside the destination).
Result<void> copyFolder(const std::string& src, const std::string& dst);
// Recreates the source tree at the destination, files hard-linked or copied.
Result<void> linkOrCopyDir(const std::string& srcDir, const std::string& dstDir, LinkMode mode);
// The contents of the source directory at the destination, made if missing, in one pass over
// descriptors: each directory anew with owner, mode, every extended attribute (the overlay's
// too) and modification time, the destination's own included; every other entry a hard link
// to the source's, or a copy with all of that where no link can be made (the destination on
// another file system, or the source with as many names as its file system allows).
// An entry already at the destination is replaced unless it is the same file; a directory
// there is filled, a link is never followed. Nothing is deleted.
Result<void> hardLinkTree(const std::string& srcDir, const std::string& dstDir);

// Owner, mode (not for a link) and extended attributes from the source onto the destination.
Result<void> syncFileMetadata(const struct stat& srcInfo, const std::string& src, const std::string& dst,
                              IgnoreMissingSource ignoreMissing, RemoveExtra removeExtra, KeepOpaque keepOpaque);
Result<void> syncOwner(const struct stat& srcInfo, const std::string& dst);
Result<void> syncMode(const struct stat& srcInfo, const std::string& dst);
// The attributes of a single-file copy: names with an excluded prefix stay behind; a refused
// "security." attribute is an error, other refusals are ignored.
Result<void> syncXattr(const std::string& src, const std::string& dst, const std::vector<std::string>& excludedPrefixes);
// The same onto an open file (`dst` names it in errors).
Result<void> syncXattrFd(const std::string& src, int dstFd, const std::string& dst,
                         const std::vector<std::string>& excludedPrefixes);

}  // namespace vt::file
