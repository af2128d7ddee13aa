// Keeps the kernels in /boot and the deployments' kernel directories under /boot/immutable
// consistent around the operations that change one of them: an initramfs update in /boot, a
// rollback that boots another deployment's kernels, a deployment that returns to the menu.
//
//   TRY(checkBootKernelFiles());                 // before update-initramfs
//   TRY(syncKernelFromBoot());                   // after it: /boot becomes the default's store
//   TRY(ensureKernelDir(chosenID));              // before a promotion copies its kernels
//   TRY(syncKernelFromImmutableToBoot(chosenID));
#pragma once

#include <string>

#include "pkg/base/error.h"
#include "pkg/kernel/kernel.h"

namespace vt::admin {

// Restores /boot from the booted deployment's kernel directory when some kernel version in
// /boot lacks its vmlinuz, config or System.map file (or when there is no version at all).
Result<void> checkBootKernelFiles();
Result<void> syncKernelFromBootedImmutableToBoot();
// Copies the kernel sets of /boot/immutable/<ID> into /boot, overwriting, and removes the
// versions the directory lacks. A missing directory copies nothing and succeeds.
Result<void> syncKernelFromImmutableToBoot(const std::string& dataDeployID);
// Stores the kernel sets of /boot as the default deployment's kernel directory.
Result<void> syncKernelFromBoot();
// Commits the kernel sets of sourceBootDir as /boot/immutable/<ID> under the boot lock; a busy
// lock is waited for as the run's wait settings say, and a lock that cannot be taken fails
// the step, so that two commits into the boot repository never run at once.
// Links among the source's kernel files are followed in the live /boot only.
Result<void> commitAndCheckoutKernelWithLock(const std::string& sourceBootDir, const std::string& dataDeployID,
                                             kernel::SourceLinks links = kernel::SourceLinks::Follow);
// Makes sure /boot/immutable/<ID> holds a complete kernel set: when it does not (the garbage
// collection removes the expired deployment's), it is rebuilt from the boot repository's ref
// "boot/<ID>" or else from the deployment's checkout "boot". Fails when neither has one.
Result<void> ensureKernelDir(const std::string& dataDeployID);

// The marker by which the stale clean-up of the next changing command puts the live default's
// kernels back into /boot: it names the deployment whose kernels /boot holds (or is about to
// hold), and while that deployment is not in the live status list, /boot is synced from the
// live default's kernel directory. Written (flushed) before /boot or the list changes; removed
// once both agree.
Result<void> writeBootSyncMarker(const std::string& dataDeployID);
void removeBootSyncMarker();

}  // namespace vt::admin
