#!/usr/bin/env bash
# Fails when a C++ file of the project does not follow .clang-format. One clang-format process
# reads all files (starting one per file costs most of the time); each file it would change is
# named once.
set -euo pipefail
cd "$(dirname "$0")/.."
files=()
while IFS= read -r f; do
  files+=("$f")
done < <(git ls-files '*.cpp' '*.h' 2>/dev/null || find include pch dxe pei smm platform sim emu boot formats tools tests firmware -name '*.cpp' -o -name '*.h')
if ((${#files[@]} == 0)); then
  exit 0
fi
status=0
report=$(clang-format --dry-run -Werror "${files[@]}" 2>&1 >/dev/null) || status=$?
if ((status == 0)); then
  exit 0
fi
named=$(grep -oE '^[^:]+:[0-9]+:[0-9]+: error' <<<"$report" | cut -d: -f1 | sort -u || true)
if [ -n "$named" ]; then
  sed 's/^/not formatted: /' <<<"$named"
else
  echo "$report"
fi
exit 1
