#!/usr/bin/env bash
# Installs what is needed, builds the programs and runs vantrel in a fresh throwaway booted
# installation (tests/sandbox), so that it can be seen at work without an immutable machine.
#
#   scripts/run.sh                  vantrel --immutable-status, then vantrel admin status (text, JSON)
#   scripts/run.sh ARGS...          vantrel ARGS...
#   scripts/run.sh --shell          an interactive shell inside
#   scripts/run.sh --exec CMD ARG…  any command inside
#
# VT_SANDBOX_ARGS adds sandbox options, e.g. VT_SANDBOX_ARGS="--deployments 2 --bus"
# (tests/sandbox/sandbox.sh --help lists them). Nothing of the host is changed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${VT_BUILD_DIR:-build/run}
mkdir -p "$build"
# The installation of the packages and the build keep their output in logs, shown only when they
# fail, so that the program's own lines come first.
if ! bash scripts/setup.sh >"$build/run-setup.log" 2>&1; then
  tail -n 40 "$build/run-setup.log" >&2
  echo "run.sh: the installation of the packages failed; the whole log is $build/run-setup.log" >&2
  exit 1
fi
if ! { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
  cmake --build "$build" -j "$(nproc)"; } >"$build/run-build.log" 2>&1; then
  tail -n 40 "$build/run-build.log" >&2
  echo "run.sh: the build failed; the whole log is $build/run-build.log" >&2
  exit 1
fi
if [ ! -x "$build/cmd/vantrel/vantrel" ]; then
  echo "run.sh: $build/cmd/vantrel/vantrel was not built" >&2
  exit 1
fi

read -ra sandbox_args <<<"${VT_SANDBOX_ARGS:-}"
sandbox=(bash tests/sandbox/sandbox.sh --bin-dir "$build" "${sandbox_args[@]}")
case ${1:-} in
  --shell)
    exec "${sandbox[@]}" --shell
    ;;
  --exec)
    shift
    [ $# -gt 0 ] || { echo "run.sh: --exec needs a command" >&2; exit 2; }
    exec "${sandbox[@]}" -- "$@"
    ;;
  "")
    exec "${sandbox[@]}" --run 'set -e
      echo "# vantrel --immutable-status"
      vantrel --immutable-status
      echo "# vantrel admin status"
      vantrel admin status
      echo "# vantrel --json admin status"
      vantrel --json admin status'
    ;;
  *)
    exec "${sandbox[@]}" -- vantrel "$@"
    ;;
esac
