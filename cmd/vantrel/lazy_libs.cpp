// The first call of a function of a library that vantrel loads on first use (see
// lazy_libs.sh): the library is opened, the function looked up and put in its slot, so that the
// entry point jumps straight to it from then on. Most runs need few of these libraries, and
// loading them all at the start (with what they pull in, some sixty objects) was most of the
// time a short command took. Only the functions the program's objects call have an entry point.
//
// What a caller of these functions must keep to:
// - No first call in a forked child or in a signal handler: the first call takes a lock and
//   runs the loader (dlopen, dlsym), neither safe there. A library loaded ahead does not lift
//   this, the slot still fills on the function's own first call. (A changing command loads
//   every library before it changes anything: pkg/base/preload.h.)
// - A first call keeps the argument registers (%rdi %rsi %rdx %rcx %r8 %r9, %rax, xmm0-xmm7)
//   and no more of the vector state: xmm8-xmm15 and the upper halves of the ymm and zmm
//   registers (an argument wider than 128 bits) are not kept; %r10 and %r11 neither.
// - The program's address of such a function is its entry point, not the library's function.
// A library that cannot be loaded, or a function it lacks, ends the program with status 127.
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
