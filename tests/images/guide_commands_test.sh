#!/usr/bin/env bash
# Runs the commands of docs/integration.md as written: every ```sh block, with the build folder
# and /tmp replaced by the test's, QEMU boots left out (the boot tests cover those). Each block
# runs with -e, so a command the guide shows that fails (or a command line the tool no longer
# takes) fails the test.
#   guide_commands_test.sh --source DIR --build DIR --work DIR
#   guide_commands_test.sh --check-rewrite   (the rewrite on a sample, build folder under /tmp)
#
# The guide's commands leave paths unquoted, so the build and work folders are reached through
# two links in a folder of mktemp's, whose path holds no space; the checkout may lie anywhere,
# /tmp and paths with spaces included. Each block is rewritten in one pass: a path put in by
# the rewrite is never rewritten again (a build folder under /tmp stays where it is).
set -euo pipefail
source='' build='' work='' check_rewrite=''
while [ $# -gt 0 ]; do
  case "$1" in
  --source) source=$2 ;;
  --build) build=$2 ;;
  --work) work=$2 ;;
  --check-rewrite) check_rewrite=1; shift; continue ;;
  *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done

# rewrite FILE BUILD WORK: "build/" at the start of a path becomes BUILD/, "/tmp" (followed by
# "/", a blank or the line's end) becomes WORK.
rewrite() {
  GUIDE_BUILD=$2 GUIDE_WORK=$3 perl -pi -e '
    BEGIN { ($b, $w) = @ENV{qw(GUIDE_BUILD GUIDE_WORK)} }
    s{(?<![\w./-])build/|(?<![\w./-])/tmp(?=/|\s|$)}{$& eq "build/" ? "$b/" : $w}ge' "$1"
}

if [ -n "$check_rewrite" ]; then
  sample=$(mktemp)
  trap 'rm -f "$sample"' EXIT
  printf '%s\n' 'I=build/images; $T insert /tmp/code.fd --out /tmp/code.fd $I/x.ffs' \
    '(cd /tmp && ls); cp a /tmp' 'mybuild/x /tmpx /a/tmp/b a/build/c' >"$sample"
  rewrite "$sample" /tmp/b/build /tmp/w
  expected=$(printf '%s\n' \
    'I=/tmp/b/build/images; $T insert /tmp/w/code.fd --out /tmp/w/code.fd $I/x.ffs' \
    '(cd /tmp/w && ls); cp a /tmp/w' 'mybuild/x /tmpx /a/tmp/b a/build/c')
  if [ "$(cat "$sample")" != "$expected" ]; then
    echo "FAIL: rewritten as"; cat "$sample"; echo "expected"; echo "$expected"; exit 1
  fi
  echo "PASS: paths rewritten once"
  exit 0
fi
rm -rf "$work"
mkdir -p "$work"
links=$(mktemp -d)
trap 'rm -rf "$links"' EXIT
ln -s "$(cd "$build" && pwd)" "$links/build"
ln -s "$(cd "$work" && pwd)" "$links/work"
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
  rewrite "$block" "$links/build" "$links/work"
  echo "== $(basename "$block")"
  cat "$block"
  (cd "$source" && bash -e "$block") || { echo "FAIL: $(basename "$block")"; exit 1; }
done
[ "$blocks" -ge 2 ] || { echo "FAIL: found $blocks sh blocks in the guide"; exit 1; }
echo "PASS: $blocks blocks of the guide ran"
