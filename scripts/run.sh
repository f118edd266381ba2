#!/usr/bin/env bash
# The main command: builds what it runs -- the three firmware images and the board simulator
# with what they need, not the test programs or the 32-bit host build -- and boots the shipped
# images once on the built-in virtual board, printing the report. Options go to board-sim.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-machine.sh"

build="${BUILD_DIR:-$root/build}"
# Configure once; afterwards the build itself re-runs the configure when a CMake file changed.
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
# The image sub-build prints the size report.
start=$SECONDS
cmake --build "$build" -j2 --target firmware_images board-sim
echo "== build: $((SECONDS - start)) s" >&2
exec "$build/tools/board-sim" "$@"
