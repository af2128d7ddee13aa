#!/usr/bin/env bash
# Builds the fuzz targets (AFL++, sanitizers on) and runs them.
#
#   scripts/fuzz.sh --smoke                 every target for a short, fixed number of runs (CI)
#   scripts/fuzz.sh --seconds 1800 [T...]   each target (or the named ones) for that long
#   scripts/fuzz.sh --execs 100000 [T...]   each target for that many runs
#   scripts/fuzz.sh --list                  the targets
#
#   --jobs N     targets fuzzed at the same time (default 1; long runs also run under nice -n 19)
#   --fresh      forget the earlier findings and queue of a target instead of resuming
#
# Every run first replays the target's seeds with leak checking on. A crash, a sanitizer report,
# a broken property or a run over the time limit is a finding: it is kept in
# $build/out/<target>/default/{crashes,hangs}, the script names it and exits 1. A finding is
# replayed with `$build/<dir>/<target> FILE`. A saved hang counts only when it is slow again
# on replay: on a busy machine one slow run of a fast input is the machine's, not the parser's.
set -euo pipefail
# The whole script is one function, read before it runs: editing the file during a long run
# does not change that run.
main() {
cd "$(dirname "$0")/.."

mode=""
amount=""
jobs=1
fresh=0
targets=()
while [ $# -gt 0 ]; do
  case $1 in
    --smoke) mode=execs; amount=2000; fresh=1 ;;
    --seconds) mode=seconds; amount=${2:?--seconds needs a number}; shift ;;
    --execs) mode=execs; amount=${2:?--execs needs a number}; shift ;;
    --jobs) jobs=${2:?--jobs needs a number}; shift ;;
    --fresh) fresh=1 ;;
    --list) mode=list ;;
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1") ;;
  esac
  shift
done
[ -n "$mode" ] || { echo "fuzz.sh: give --smoke, --seconds N, --execs N or --list" >&2; exit 2; }

build=${VT_FUZZ_BUILD_DIR:-build/fuzz}
if [ "$(id -u)" -eq 0 ]; then
  bash scripts/setup.sh
fi
# The build's output is kept in a log and shown only when the build fails.
mkdir -p "$build"
if ! { cmake -S . -B "$build" -G Ninja -DVT_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  cmake --build "$build" -j "${VT_FUZZ_BUILD_JOBS:-$(nproc)}" --target fuzz; } >"$build/fuzz-build.log" 2>&1; then
  tail -n 40 "$build/fuzz-build.log" >&2
  echo "fuzz.sh: the build failed; the whole log is $build/fuzz-build.log" >&2
  exit 1
fi

declare -A binary corpus
all=()
while read -r name bin seeds; do
  [ -n "$name" ] || continue
  all+=("$name")
  binary[$name]=$bin
  corpus[$name]=$seeds
done <"$build/fuzz-targets.txt"

if [ "$mode" = list ]; then
  printf '%s\n' "${all[@]}"
  exit 0
fi
if [ ${#targets[@]} -eq 0 ]; then
  targets=("${all[@]}")
fi
for t in "${targets[@]}"; do
  [ -n "${binary[$t]:-}" ] || { echo "fuzz.sh: no target $t (--list lists them)" >&2; exit 2; }
done

# The fuzzer wants its sanitizer settings; a single allocation above the cap and a run above
# the time limit are findings, so every parser is held to bounded memory and time.
asan="abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=0:max_allocation_size_mb=256"
ubsan="halt_on_error=1:abort_on_error=1:symbolize=0:print_stacktrace=1"
export AFL_SKIP_CPUFREQ=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_NO_UI=1
export AFL_SKIP_CRASHES=0 AFL_FAST_CAL=1
timeout_ms=${VT_FUZZ_TIMEOUT_MS:-1000}
timeout_s=$(awk -v ms="$timeout_ms" 'BEGIN { printf "%.3f", ms / 1000 }')

# Each target keeps the files it reads and writes in a private directory of its own scratch
# directory inside the build tree; what killed runs leave there goes before and after a run.
# As root the scratch directory is a tmpfs of a private mount namespace: the writers' flushes
# cost nothing, and nothing of it outlives the run.
scratch_of() { echo "$build/scratch/$1"; }
in_scratch() {
  local dir=$1
  shift
  if [ "$(id -u)" -eq 0 ]; then
    unshare --mount --propagation private -- \
      sh -c 'mount -t tmpfs -o size=256m,mode=0700 vt-fuzz-scratch "$0" && exec "$@"' "$dir" "$@"
  else
    "$@"
  fi
}

# Replays the seeds outside the fuzzer, leaks included: a seed that fails is a regression.
replay() {
  local t=$1 seeds=${corpus[$1]}
  local files=("$seeds"/*)
  [ -e "${files[0]}" ] || { echo "$t: no seeds in $seeds" >&2; return 1; }
  if ! VT_FUZZ_SCRATCH_DIR=$(scratch_of "$t") ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:max_allocation_size_mb=256" \
    UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    in_scratch "$(scratch_of "$t")" "${binary[$t]}" "${files[@]}" >"$build/out/$t.replay.log" 2>&1; then
    tail -n 30 "$build/out/$t.replay.log" >&2
    echo "$t: a seed fails; the log is $build/out/$t.replay.log" >&2
    return 1
  fi
}

# Whether a saved hang is one: it runs again alone up to three times, and a single replay that
# ends cleanly within the time limit clears it (a crash on replay is a finding all the same).
hang_holds() {
  local t=$1 file=$2 i rc
  for i in 1 2 3; do
    rc=0
    VT_FUZZ_SCRATCH_DIR=$(scratch_of "$t") ASAN_OPTIONS=$asan UBSAN_OPTIONS=$ubsan \
      in_scratch "$(scratch_of "$t")" timeout -s KILL "$timeout_s" "${binary[$t]}" "$file" >/dev/null 2>&1 || rc=$?
    [ "$rc" -eq 0 ] && return 1
  done
  return 0
}

fuzz_one() {
  local t=$1 out=$build/out/$t scratch
  scratch=$(scratch_of "$t")
  rm -rf "$scratch" && mkdir -p "$scratch"
  replay "$t" || return 1
  [ "$fresh" -eq 1 ] && rm -rf "$out"
  local limit=(-E "$amount")
  [ "$mode" = seconds ] && limit=(-V "$amount")
  local prefix=()
  [ "$mode" = seconds ] && prefix=(nice -n 19)
  if ! VT_FUZZ_SCRATCH_DIR=$scratch AFL_AUTORESUME=1 ASAN_OPTIONS=$asan UBSAN_OPTIONS=$ubsan in_scratch "$scratch" "${prefix[@]}" \
    afl-fuzz -i "${corpus[$t]}" -o "$out" -m none -t "$timeout_ms" "${limit[@]}" -- "${binary[$t]}" \
    >"$out.log" 2>&1; then
    rm -rf "$scratch"
    tail -n 30 "$out.log" >&2
    echo "$t: the fuzzer failed; the log is $out.log" >&2
    return 1
  fi
  local stats=$out/default/fuzzer_stats
  local execs seconds found f
  local findings=()
  execs=$(awk -F' *: *' '$1 == "execs_done" {print $2}' "$stats")
  seconds=$(awk -F' *: *' '$1 == "run_time" {print $2}' "$stats")
  while IFS= read -r f; do findings+=("$f"); done < <(find "$out/default/crashes" -type f -name 'id:*' 2>/dev/null)
  while IFS= read -r f; do
    if hang_holds "$t" "$f"; then
      findings+=("$f")
    else
      echo "  $t: not a hang, fast on replay: $f" >&2
    fi
  done < <(find "$out/default/hangs" -type f -name 'id:*' 2>/dev/null)
  rm -rf "$scratch"
  found=${#findings[@]}
  printf '%-28s %10s runs in %6ss  %s finding(s)\n' "$t" "$execs" "${seconds:-?}" "$found"
  if [ "$found" -gt 0 ]; then
    printf '  finding: %s\n' "${findings[@]}" >&2
    return 1
  fi
}

mkdir -p "$build/out"
failed=0
running=0
for t in "${targets[@]}"; do
  fuzz_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz.sh: findings or failures above" >&2
  exit 1
fi
}
main "$@"
