// Edge coverage for the fuzzer from GCC's own hooks. The code under test is compiled with
// -fsanitize-coverage=trace-pc, which calls this function at the start of every basic block;
// it counts the edge from the previous block into the fuzzer's shared map, as the fuzzer's
// compiler plugins do. The comparison hooks (trace-cmp) are served by the fuzzer's runtime.
#include <cstddef>
#include <cstdint>

extern "C" {

extern uint8_t* __afl_area_ptr;
// The fuzzer runtime's record of the previous block, which its persistent loop clears before
// every input: the first edge of a run then does not depend on where the run before it ended.
extern __thread uint16_t __afl_prev_loc[];

namespace {
// The map size every fuzzer build understands without being told.
constexpr uintptr_t kMapMask = (1u << 16) - 1;
}  // namespace

// Addresses stay fixed across the runs of one fuzzing session: every run is forked from the
// same process.
__attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined, used)) void
__sanitizer_cov_trace_pc() {
    auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
    uintptr_t block = ((pc ^ (pc >> 17)) * 0x9E3779B97F4A7C15ull) >> 48;
    __afl_area_ptr[(block ^ __afl_prev_loc[0]) & kMapMask]++;
    __afl_prev_loc[0] = static_cast<uint16_t>(block >> 1);
}

// Floating-point comparisons guide nothing here; GCC emits calls to them all the same.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
