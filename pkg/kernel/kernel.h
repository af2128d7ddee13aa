// Kernel sets and the boot repository. Every deployment boots from its own kernel directory
// "/boot/immutable/<data deploy ID>", a hard-linked checkout of ref "boot/<ID>" of the bare
// repository "/boot/immutable/repo", so that kernels shared by deployments take their space
// on the boot partition once.
//
//   TRY(kernel::CommitAndCheckoutKernel(checkout + "/boot", "/boot/immutable/" + dataDeployID));
//   TRY(kernel::SyncKernel("/boot/immutable/" + dataDeployID, "/boot", Overwrite::Yes, Prune::Yes));
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vt::kernel {

inline constexpr std::string_view kKernelTempDir = "/var/tmp";
inline constexpr std::string_view kKernelTempPattern = "orvane-immutable-*";

enum class Overwrite { No, Yes };
enum class Prune { No, Yes };
// Links among the source's kernel files: followed in the live /boot and the installation's
// kernel directories, refused in the "boot" directory of a tree (a deployment's checkout, an
// incremental layer, a tree imported from an export file), where one would bring in the file
// it points to, wherever that is.
enum class SourceLinks { Follow, Refuse };

// The versions V for which the directory holds "vmlinuz-V", "config-V" and "System.map-V"
// (following links), in ascending byte order. The initial ramdisk is not required here.
Result<std::vector<std::string>> GetKernelVersionsFromBoot(const std::string& dir);

// The first of the kernel files that a copy from `dir` reads that is a symbolic link: `dir`
// itself, else the four files of each version named by a "vmlinuz-" entry, versions in byte
// order and files in the order a set is handled. Nothing is followed; a missing directory, or
// files that are all what they seem, give none.
//
//   if (auto linked = TRY(kernel::FindLinkedKernelFile(boot))) return Unexpected(file::refusedLinkError(*linked));
Result<std::optional<std::string>> FindLinkedKernelFile(const std::string& dir);

// Copies every kernel set of the source (versions with an initial ramdisk) into the existing
// target directory; a missing source is success. Each file goes to a temporary name beside its
// target, is flushed and then renamed into place, and versions the source lacks are pruned only
// after every set is in place: a full boot partition never loses the kernels it had. With
// SourceLinks::Refuse a link among the source's kernel files fails the copy before anything
// changes ("open <path>: is a symbolic link, refused"), and no file is read through a link.
Result<void> SyncKernel(const std::string& srcDir, const std::string& dstDir, Overwrite overwrite, Prune prune,
                        SourceLinks links = SourceLinks::Follow);

// Commits the source's kernel sets to ref "boot/<base name of target>" of the boot repository
// (creating the repository first when it is missing) and makes the target a hard-linked
// checkout of that commit. Fails before anything changes when the source has no complete set,
// and with SourceLinks::Refuse when a link is among its kernel files.
Result<void> CommitAndCheckoutKernel(const std::string& srcDir, const std::string& dstDir,
                                     SourceLinks links = SourceLinks::Follow);

}  // namespace vt::kernel
