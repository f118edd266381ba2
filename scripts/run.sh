#!/usr/bin/env bash
# The main command: builds what it runs -- the three firmware images and the board simulator
# with what they need, not the test programs or the 32-bit host build -- and boots the shipped
# images once on the built-in virtual board, printing the report. Options go to board-sim.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-machine.sh"

build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# board-sim depends on the image sub-build, which prints the size report.
cmake --build "$build" -j2 --target board-sim
exec "$build/tools/board-sim" "$@"
