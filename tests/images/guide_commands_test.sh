#!/usr/bin/env bash
# Runs the commands of docs/integration.md as written: every ```sh block, with the build folder
# and /tmp replaced by the test's, QEMU boots left out (the boot tests cover those). Each block
# runs with -e, so a command the guide shows that fails (or a command line the tool no longer
# takes) fails the test.
#   guide_commands_test.sh --source DIR --build DIR --work DIR
set -euo pipefail
source='' build='' work=''
while [ $# -gt 0 ]; do
  case "$1" in
  --source) source=$2 ;;
  --build) build=$2 ;;
  --work) work=$2 ;;
  *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
rm -rf "$work"
mkdir -p "$work"
blocks=0
# Splits the guide's ```sh blocks into work/block-N.sh.
awk -v dir="$work" '
  /^```sh$/ { n++; file = dir "/block-" n ".sh"; inside = 1; skip = 0; next }
  /^```$/ && inside { inside = 0; close(file); next }
  inside {
    if ($0 ~ /^qemu-system/) skip = 1
    if (!skip) print > file
    if (skip && $0 !~ /\\$/) skip = 0
  }' "$source/docs/integration.md"
for block in "$work"/block-*.sh; do
  [ -e "$block" ] || continue
  blocks=$((blocks + 1))
  sed -i -e "s#build/#$build/#g" -e "s#/tmp/#$work/#g" -e "s#/tmp #$work #g" "$block"
  echo "== $(basename "$block")"
  cat "$block"
  (cd "$source" && bash -e "$block") || { echo "FAIL: $(basename "$block")"; exit 1; }
done
[ "$blocks" -ge 2 ] || { echo "FAIL: found $blocks sh blocks in the guide"; exit 1; }
echo "PASS: $blocks blocks of the guide ran"
