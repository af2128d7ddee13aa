// Preservation of the files a commit cannot carry: sockets and named pipes. Before a tree is
// committed every one of them is recorded with its metadata in a list file inside the tree and
// removed; after a checkout the list's entries are made again, below the tree's root only.
//
//   std::vector<file::Attributes> lost;
//   TRY(cleanSocketFiles(checkout + "/etc", checkout, lost, RemoveSockets::Yes));
//   TRY(saveLostSockets(checkout, kSocketLostRel, lost));
//   // The increment's usr tree is checked out as usr-upper, so its list lies below "share/".
//   TRY(createLostSockets(layerRoot, layerRoot + "/usr-upper/" + std::string(kSocketLostIncrementRel.substr(4)),
//                         LayerMapping::Yes));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/file/attributes.h"

namespace vt::admin {

// The list files, relative to the root of the tree (or layer) that holds them.
inline constexpr std::string_view kSocketLostRel = "usr/share/vantrel/state/socket.lost";
inline constexpr std::string_view kSocketLostIncrementRel = "usr/share/vantrel/state/socket.lost-increment";

enum class RemoveSockets { No, Yes };
// Whether names below /etc, /opt and /usr are made in the layer directories etc-upper,
// opt-upper and usr-upper of the root.
enum class LayerMapping { No, Yes };

// Whether the walk of cleanSocketFiles also removes the block devices it meets (with the
// warning of removeBlockDevices), sparing a commit's caller a second walk of the tree.
enum class BlockDevices { Keep, Remove };

// Records every socket and named pipe at or below `dir` into `list` (appending), named by its
// path relative to `root` turned into a system path, and removes it with RemoveSockets::Yes.
// The record's mode carries the file type.
Result<void> cleanSocketFiles(const std::string& dir, const std::string& root, std::vector<file::Attributes>& list,
                              RemoveSockets remove, BlockDevices blockDevices = BlockDevices::Keep);

// "/etc-upper/run/a.sock" -> "/etc/run/a.sock"; a name without a layer directory unchanged.
std::string convertUpperToAbsPath(const std::string& name);

// Makes the sockets and pipes of the list file again below `root`, with their recorded owner,
// mode, times and attributes. A missing list file is no error. Names that lead out of the root
// (by "..", or through a symbolic link) are refused.
Result<void> createLostSockets(const std::string& root, const std::string& listFile, LayerMapping mapping);

// Writes the records as the list file `rel` below `root`, as a new file that takes the place
// of whatever stood there; no link is followed on the way.
Result<void> saveLostSockets(const std::string& root, std::string_view rel, std::vector<file::Attributes> records);

// The records as the log prints them, each in its own text form.
FmtValue lostSocketsFmt(const std::vector<file::Attributes>& records);

// Removes every block device at or below `dir`, with a warning naming each: a commit cannot
// carry them.
Result<void> removeBlockDevices(const std::string& dir);

}  // namespace vt::admin
