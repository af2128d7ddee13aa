#!/usr/bin/env bash
# Installs what is needed, builds the programs and runs vantrel.
# With arguments, runs `vantrel <arguments>` instead of the default commands.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
build=${VT_BUILD_DIR:-build/run}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" >/dev/null
vantrel="$build/cmd/vantrel/vantrel"
if [ $# -gt 0 ]; then
  exec "$vantrel" "$@"
fi
"$vantrel" --help
"$vantrel" --immutable-status
