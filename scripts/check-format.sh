#!/usr/bin/env bash
# Fails when a C++ file of the project does not follow .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
while IFS= read -r f; do
  if ! clang-format --dry-run -Werror "$f" >/dev/null 2>&1; then
    echo "not formatted: $f"
    status=1
  fi
done < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find include pch dxe pei smm platform sim emu boot formats tools tests firmware -name '*.cpp' -o -name '*.h')
exit $status
