#!/usr/bin/env bash
# The main command: builds everything (host build, 32-bit host build, firmware images) and
# boots the shipped images once on the built-in virtual board, printing the report.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup-machine.sh"

build="${BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2

if [ -f "$build/images/size-report.txt" ]; then
  cat "$build/images/size-report.txt"
fi
if [ -x "$build/tools/board-sim" ]; then
  exec "$build/tools/board-sim" "$@"
fi
"$build/tests/pch/pch_access_report"
