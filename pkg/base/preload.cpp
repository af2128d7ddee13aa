#include "pkg/base/preload.h"

#include <atomic>

namespace vt {

namespace {
// Constant-initialised: a registration from another object's static initialiser finds it ready.
constinit std::atomic<LibraryPreload> registered{nullptr};
}  // namespace

void setLibraryPreload(LibraryPreload preload) { registered.store(preload); }

void preloadLibraries() {
    if (LibraryPreload preload = registered.load()) preload();
}

}  // namespace vt
