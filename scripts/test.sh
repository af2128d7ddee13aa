#!/usr/bin/env bash
# Installs what is needed, builds everything with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test; then builds the optimised build the run command makes (RelWithDebInfo, in
# its own build directory) and runs every test there too, the end-to-end tests included: they
# drive the binary users run, which loads its large libraries on first use. Run as root on
# Debian 12. Last, every fuzz target runs briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${VT_BUILD_DIR:-build/test}
opt=${VT_OPT_BUILD_DIR:-build/opt}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVT_SANITIZE=ON
cmake --build "$build" -j "$(nproc)"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd "$build" && ctest --output-on-failure --timeout 600 -j "$(nproc)")
if [ "${VT_SKIP_OPT:-}" != 1 ]; then
  cmake -S . -B "$opt" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$opt" -j "$(nproc)"
  (cd "$opt" && ctest --output-on-failure --timeout 600 -j "$(nproc)")
fi
# Every fuzz target for a few thousand runs, in a build of its own (build/fuzz).
bash scripts/fuzz.sh --smoke
