// The first call of a function of a library that vantrel loads on first use (see
// lazy_libs.sh): the library is opened, the function looked up and put in its slot, so that the
// entry point jumps straight to it from then on. Most runs need few of these libraries, and
// loading them all at the start (with what they pull in, some sixty objects) was most of the
// time a short command took.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "pkg/base/preload.h"

namespace {

struct LazySlot {
    unsigned library;
    unsigned name;  // offset in kLazyNames
};

#include "lazy_libs.inc"

constexpr size_t kLibraries = sizeof kLazyLibraries / sizeof kLazyLibraries[0];

std::mutex openLock;
std::atomic<void*> handles[kLibraries];

[[noreturn]] void fail(const char* what, const char* detail) {
    // Nothing can go on without the function: the library is part of the installation.
    std::fprintf(stderr, "vantrel: %s: %s\n", what, detail ? detail : "unknown error");
    std::fflush(stderr);
    ::_exit(127);
}

void* library(unsigned i) {
    if (void* h = handles[i].load(std::memory_order_acquire)) return h;
    std::lock_guard lk(openLock);
    if (void* h = handles[i].load(std::memory_order_relaxed)) return h;
    void* h = ::dlopen(kLazyLibraries[i], RTLD_NOW | RTLD_GLOBAL);
    if (!h) fail("failed to load a library", ::dlerror());
    handles[i].store(h, std::memory_order_release);
    return h;
}

// Every library at once, for a changing command before its first change (pkg/base/preload.h):
// a library that cannot be loaded ends it there. The slots still fill on their first call.
void loadEveryLibrary() {
    for (unsigned i = 0; i < kLibraries; ++i) library(i);
}

// Registered before main, so that no command can start before it.
const bool preloadRegistered = (vt::setLibraryPreload(&loadEveryLibrary), true);

}  // namespace

extern "C" {

extern void* vt_lazy_table[];

// Called from the entry points' common path with the slot number; returns the function.
void* vt_lazy_resolve(unsigned slot) {
    const LazySlot& s = kLazySlots[slot];
    void* h = library(s.library);
    ::dlerror();
    const char* name = kLazyNames + s.name;
    void* f = ::dlsym(h, name);
    if (!f) fail(name, ::dlerror());
    __atomic_store_n(&vt_lazy_table[slot], f, __ATOMIC_RELEASE);
    return f;
}

}  // extern "C"
