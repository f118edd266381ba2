#!/usr/bin/env bash
# cmake/version_text.cmake on three trees: a clean git checkout gives the bare version, one
# with a changed tracked file "-dirty" (an untracked file changes nothing), a tree outside
# git "-nogit"; the build number is passed through; an unchanged text leaves the files alone.
set -euo pipefail
source_dir=$1
work=$2
rm -rf "$work"
mkdir -p "$work/repo" "$work/plain"
fail() { echo "FAIL: $*"; exit 1; }

text_of() { # <tree> -> the version text written for it
  cmake -DSOURCE_DIR="$1" -DVERSION=1.2.3 -DBUILD_NUMBER=10203 -DOUT_DIR="$work/out" \
    -P "$source_dir/cmake/version_text.cmake"
  head -n 1 "$work/out/board_version.txt"
}

git -C "$work/repo" init -q
echo a >"$work/repo/file"
git -C "$work/repo" add file
git -C "$work/repo" -c user.name=t -c user.email=t@t commit -qm one

[ "$(text_of "$work/repo")" = "1.2.3" ] || fail "clean checkout: $(text_of "$work/repo")"
grep -qx 10203 "$work/out/board_version.txt" || fail "build number missing"
grep -q '#define BOARD_VERSION_TEXT "1.2.3"' "$work/out/board_version.h" || fail "header"
touch -d '2000-01-01' "$work/out/board_version.h"
text_of "$work/repo" >/dev/null
[ "$(stat -c %Y "$work/out/board_version.h")" = "$(date -d 2000-01-01 +%s)" ] ||
  fail "an unchanged version text rewrote the header"
echo b >"$work/repo/untracked"
[ "$(text_of "$work/repo")" = "1.2.3" ] || fail "untracked file: $(text_of "$work/repo")"
echo c >>"$work/repo/file"
[ "$(text_of "$work/repo")" = "1.2.3-dirty" ] || fail "changed file: $(text_of "$work/repo")"
grep -q '"1.2.3-dirty"' "$work/out/board_version.h" || fail "header not rewritten"
# A tree inside another checkout is not that checkout.
mkdir -p "$work/repo/sub"
[ "$(text_of "$work/repo/sub")" = "1.2.3-nogit" ] || fail "folder inside a checkout"
[ "$(text_of "$work/plain")" = "1.2.3-nogit" ] || fail "no git: $(text_of "$work/plain")"
echo "version texts: 1.2.3, 1.2.3-dirty, 1.2.3-nogit as expected"
