#!/usr/bin/env bash
# The whole test suite from a fresh clone: installs what is missing, builds the host tests,
# the 32-bit host tests and the firmware images in one build, and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-machine.sh"

build="${BUILD_DIR:-$root/build}"
# Quiet configure, but for the line that says how the 32-bit host suite runs here.
if ! configure_log=$(cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo 2>&1); then
  echo "$configure_log"
  exit 1
fi
grep -F -- '32-bit host suite runner' <<<"$configure_log" || true
ln -sfn "$build/compile_commands.json" "$root/compile_commands.json"
start=$SECONDS
cmake --build "$build" -j2
built=$SECONDS
# The reproducibility check (two more whole builds without a cache, label reproducible) runs
# on its own: ctest --test-dir build -L reproducible.
ctest --test-dir "$build" -j2 --output-on-failure --timeout 900 -LE reproducible "$@"
tested=$SECONDS
"$root/scripts/test-robustness.sh"
echo "== wall time: build $((built - start)) s, ctest $((tested - built)) s, robustness $((SECONDS - tested)) s"
