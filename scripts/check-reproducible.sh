#!/usr/bin/env bash
# Builds one commit twice and compares what a release ships, byte for byte: the images, their
# FFS and symbol files, the size report, fwimage and board-sim, the Debian package and the
# release archive (scripts/release.sh). The two builds differ in what must not matter:
#
#   clone path    <work>/a/src  and  <work>/b/a-longer-folder-for-the-second-clone/src
#   time zone     UTC           and  Pacific/Chatham (+12:45/+13:45)
#   locale        C             and  C.UTF-8
#   umask         022           and  077
#   user          the caller    and  nobody (when run as root; else the caller again)
#   time          the two builds run one after the other, minutes apart
#
# Neither uses a compiler launcher (ccache would hand back objects of other builds). Prints
# the SHA-256 of every compared file; on a difference, names the first file that differs and
# where (the byte offset, and the section of an image or symbol file), and runs diffoscope on
# it when that is installed. Exit status 0 when everything is identical, 1 otherwise.
#
# Usage: scripts/check-reproducible.sh [COMMIT]    (default: HEAD; uncommitted changes are
#        not part of the check). REPRO_WORK=<folder> keeps the builds there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
commit=$(git -C "$root" rev-parse "${1:-HEAD}")
work="${REPRO_WORK:-$(mktemp -d /tmp/reproducible.XXXXXX)}"
mkdir -p "$work"
if [ -n "$(git -C "$root" status --porcelain --untracked-files=no)" ]; then
  echo "note: the tree has uncommitted changes; the check builds commit $commit as committed"
fi

# The files a release ships, relative to a build folder.
shipped=(images/board_pei.te images/board_dxe.efi images/board_smm.efi
         images/board_pei.ffs images/board_dxe.ffs images/board_smm.ffs
         images/board_pei.debug images/board_dxe.debug images/board_smm.debug
         images/size-report.txt tools/fwimage tools/board-sim)

clone() {
  local dir=$1
  rm -rf "$dir"
  mkdir -p "$(dirname "$dir")"
  git clone -q --no-hardlinks "$root" "$dir"
  git -C "$dir" -c advice.detachedHead=false checkout -q "$commit"
}

# build <clone> <time zone> <locale> <umask> <user or ''>
build() {
  local src=$1 tz=$2 locale=$3 mask=$4 user=$5
  local run=(env -u CMAKE_C_COMPILER_LAUNCHER -u CMAKE_CXX_COMPILER_LAUNCHER -u SOURCE_DATE_EPOCH
             CCACHE_DISABLE=1 TZ="$tz" LC_ALL="$locale" LANG="$locale")
  if [ -n "$user" ]; then
    chown -R "$user" "$(dirname "$src")"
    run+=(HOME="$(dirname "$src")" USER="$user" LOGNAME="$user"
          setpriv --reuid="$user" --regid="$(id -g "$user")" --clear-groups)
  fi
  echo "== build in $src (TZ=$tz, LC_ALL=$locale, umask $mask, user ${user:-$(id -un)})"
  local start=$SECONDS
  (umask "$mask" && "${run[@]}" bash "$src/scripts/release.sh") >"$(dirname "$src")/build.log" 2>&1 ||
    { tail -n 30 "$(dirname "$src")/build.log"; echo "build failed: $(dirname "$src")/build.log"; exit 1; }
  echo "   $((SECONDS - start)) s"
}

a="$work/a/src"
b="$work/b/a-longer-folder-for-the-second-clone/src"
clone "$a"
clone "$b"
# The second build runs as another user, who must reach its clone: mktemp made the work folder
# the caller's alone.
chmod 755 "$work" "$work/b"
other_user=""
if [ "$(id -u)" -eq 0 ] && id nobody >/dev/null 2>&1; then
  other_user=nobody
fi
build "$a" UTC C 022 ""
build "$b" Pacific/Chatham C.UTF-8 077 "$other_user"

# Where in an image or symbol file a byte offset lies.
section_of() {
  local file=$1 offset=$2
  python3 - "$file" "$offset" <<'PY' 2>/dev/null || true
import struct, sys
data = open(sys.argv[1], "rb").read()
at = int(sys.argv[2])
if data[:2] == b"VZ":
    count, stripped = data[4], struct.unpack_from("<H", data, 6)[0]
    table, adjust = 40, stripped - 40
elif data[:2] == b"MZ":
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, optional = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    table, adjust = pe + 24 + optional, 0
else:
    sys.exit(0)
if at < table + 40 * count:
    print("in the headers")
    sys.exit(0)
for i in range(count):
    name, vsize, rva, rsize, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
    if raw - adjust <= at < raw - adjust + rsize:
        print("in section %s at +0x%X" % (name.rstrip(b"\0").decode(), at - (raw - adjust)))
        sys.exit(0)
print("behind the sections")
PY
}

files=("${shipped[@]}")
for f in "$a"/build/release/*.deb "$a"/build/release/*.tar.xz; do
  files+=("release/$(basename "$f")")
done
status=0
echo "== SHA-256 of the first build; '=' when the second build's file is identical"
for f in "${files[@]}"; do
  fa="$a/build/$f" fb="$b/build/$f"
  if [ ! -f "$fb" ]; then
    echo "DIFFERS: $f is missing from the second build"
    status=1
    continue
  fi
  if cmp -s "$fa" "$fb"; then
    printf '%s = %s\n' "$(sha256sum "$fa" | cut -c1-64)" "$f"
  else
    printf '%s X %s\n' "$(sha256sum "$fa" | cut -c1-64)" "$f"
    if ((status == 0)); then
      first=$(cmp "$fa" "$fb" || true)
      offset=$(awk '{print $5}' <<<"$first" | tr -d ,)
      echo "FIRST DIFFERENCE: $f: $first $(section_of "$fa" $((offset - 1)))"
      if command -v diffoscope >/dev/null; then
        diffoscope --text "$work/diffoscope.txt" "$fa" "$fb" >/dev/null 2>&1 || true
        echo "  diffoscope: $work/diffoscope.txt"
      fi
    fi
    status=1
  fi
done
if ((status == 0)); then
  echo "== identical: the two builds of $commit give the same bytes"
  [ -n "${REPRO_WORK:-}" ] || rm -rf "$work"
else
  echo "== the builds differ (kept in $work)"
fi
exit $status
