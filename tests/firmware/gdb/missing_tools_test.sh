#!/usr/bin/env bash
# The QEMU tests fail, naming what is missing, when gdb or QEMU is not installed: they never
# pass without having run. Each driver runs here with a PATH that lacks one tool.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A bin folder with every tool the drivers look for except the ones named.
bin_without() {
  local dir=$work/bin-$1 tool
  mkdir -p "$dir"
  for tool in qemu-system-i386 qemu-system-x86_64 gdb python3 date awk timeout cp; do
    [[ " $* " == *" $tool "* ]] && continue
    local path
    path=$(command -v "$tool") || continue
    ln -sf "$path" "$dir/$tool"
  done
  echo "$dir"
}

failures=0
expect_refusal() { # <description> <PATH> <expected message> <command...>
  local what=$1 path=$2 message=$3 status=0 out
  shift 3
  out=$(PATH=$path "$@" 2>&1) || status=$?
  if ((status != 0)) && grep -qF -- "$message" <<<"$out"; then
    echo "[PASS] $what"
  else
    echo "[FAIL] $what (exit $status): $out"
    failures=$((failures + 1))
  fi
}

gdb_args=(--flash /nonexistent --plain /nonexistent --vars /nonexistent --symbols /nonexistent
          --gdb-script /nonexistent --work "$work/run")
expect_refusal "firmware_gdb without gdb" "$(bin_without gdb)" "gdb not installed" \
  /bin/bash "$here/run_gdb_test.sh" "${gdb_args[@]}"
expect_refusal "firmware_gdb without qemu-system-i386" "$(bin_without qemu-system-i386)" \
  "qemu-system-i386 not installed" /bin/bash "$here/run_gdb_test.sh" "${gdb_args[@]}"
expect_refusal "firmware_gdb without qemu-system-x86_64" "$(bin_without qemu-system-x86_64)" \
  "qemu-system-x86_64 not installed" /bin/bash "$here/run_gdb_test.sh" "${gdb_args[@]}"
expect_refusal "dispatch scenario without qemu-system-x86_64" \
  "$(bin_without qemu-system-x86_64)" "qemu-system-x86_64 not installed" \
  /bin/bash "$here/../dispatch/run_dispatch_test.sh" --scenario all-modules --code /nonexistent \
  --vars /nonexistent --fwimage /nonexistent --images /nonexistent --modules /nonexistent \
  --expect /nonexistent --work "$work/dispatch"
((failures == 0)) || exit 1
echo "OK: every driver refuses to run without its tools, naming them"
