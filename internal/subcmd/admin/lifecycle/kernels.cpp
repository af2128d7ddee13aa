#include "internal/subcmd/admin/lifecycle/kernels.h"

namespace vt::admin {

Result<void> checkBootKernelFiles() { return errorf("checkBootKernelFiles is not built yet"); }
Result<void> syncKernelFromBootedImmutableToBoot() { return errorf("syncKernelFromBootedImmutableToBoot is not built yet"); }
Result<void> syncKernelFromImmutableToBoot(const std::string&) { return errorf("syncKernelFromImmutableToBoot is not built yet"); }
Result<void> syncKernelFromBoot() { return errorf("syncKernelFromBoot is not built yet"); }
Result<void> commitAndCheckoutKernelWithLock(const std::string&, const std::string&) {
    return errorf("commitAndCheckoutKernelWithLock is not built yet");
}
Result<void> ensureKernelDir(const std::string&) { return errorf("ensureKernelDir is not built yet"); }

}  // namespace vt::admin
