#!/usr/bin/env bash
# The release as an integrator gets it: scripts/release.sh on this build; the Debian package
# unpacked into a scratch root (dpkg -x) and its tools run from there, board-sim with the
# images and symbol files it finds installed, fwimage over an installed FFS file, the gdb
# extension from where gdb loads it; lintian over the package (no errors; warnings listed);
# the archive's SHA256SUMS checked.
set -euo pipefail
source_dir=$1
build=$2
work=$3
fail() { echo "FAIL: $*"; exit 1; }

BUILD_DIR="$build" "$source_dir/scripts/release.sh" >/dev/null
version=$(head -n 1 "$build/version/board_version.txt")
deb=$(ls "$build"/release/board-firmware_*_amd64.deb)
archive="$build/release/board-firmware-$version.tar.xz"
[ "$(basename "$deb")" = "board-firmware_${version//-/+}_amd64.deb" ] || fail "package name $deb"
[ -f "$archive" ] || fail "no archive $archive"

rm -rf "$work"
mkdir -p "$work/root"
dpkg -x "$deb" "$work/root"
echo "== files of $(basename "$deb")"
dpkg-deb -c "$deb" | awk '{print $1, $3, $6}'
share="$work/root/usr/share/board-firmware"
for f in board_pei.te board_dxe.efi board_smm.efi board_pei.ffs board_dxe.ffs board_smm.ffs \
         board_pei.debug board_dxe.debug board_smm.debug; do
  cmp -s "$share/$f" "$build/images/$f" || fail "installed $f is not the build's"
done
for f in usr/bin/fwimage usr/bin/board-sim usr/share/man/man1/fwimage.1.gz \
         usr/share/man/man1/board-sim.1.gz usr/share/doc/board-firmware/copyright \
         usr/share/doc/board-firmware/changelog.gz usr/share/gdb/python/gdb/command/board_modules.py \
         usr/share/board-firmware/source/pei/early_gpio_policy.cpp; do
  [ -f "$work/root/$f" ] || fail "the package has no /$f"
done

# The installed tools, run from the scratch root.
[ "$("$work/root/usr/bin/board-sim" --version)" = "board-sim $version" ] || fail "board-sim --version"
[ "$("$work/root/usr/bin/fwimage" --version)" = "fwimage $version" ] || fail "fwimage --version"
report=$("$work/root/usr/bin/board-sim" --trace) || fail "installed board-sim failed: $report"
grep -q "BoardPeiGpioPolicyNotify (pei/early_gpio_policy.cpp:" <<<"$report" ||
  fail "installed board-sim's trace names no source from the installed symbol files"
! grep -q "no source lines" <<<"$report" || fail "$(grep "no source lines" <<<"$report")"
# It booted the installed images: without them it says so.
mv "$share" "$share.away"
if "$work/root/usr/bin/board-sim" >/dev/null 2>"$work/err"; then
  fail "board-sim ran without the installed images"
fi
grep -q "board-firmware" "$work/err" || fail "board-sim's complaint names no folder: $(cat "$work/err")"
mv "$share.away" "$share"
listing=$("$work/root/usr/bin/fwimage" list "$share/board_pei.ffs")
echo "$listing"
grep -q "section VERSION .*: build [0-9]* \"$version\"" <<<"$listing" || fail "no version section"
grep -q "debug CodeView board_pei.debug [0-9A-F-]* age 1" <<<"$listing" || fail "no CodeView record"

# The gdb extension, loaded from where the package puts it, finds the installed files.
if command -v gdb >/dev/null; then
  shown=$(gdb -batch -nx -ex "source $work/root/usr/share/gdb/python/gdb/command/board_modules.py" \
            -ex "show board-symbols-dir" 2>&1)
  [ "$shown" = "$share" ] || fail "the installed gdb extension looks for symbol files in: $shown"
  # ... and gives gdb the installed sources, which are the ones the symbol files name.
  listed=$(cd / && gdb -batch -nx \
             -ex "source $work/root/usr/share/gdb/python/gdb/command/board_modules.py" \
             -ex "python gdb.execute('directory ' + gdb_path(SOURCE_ROOT))" \
             -ex "list BoardPeiGpioPolicyNotify" "$share/board_pei.debug" 2>&1)
  grep -q "EFIAPI BoardPeiGpioPolicyNotify(" <<<"$listed" ||
    fail "gdb does not list the installed sources: $listed"
fi

# lintian: no errors; the warnings and notes are printed.
if command -v lintian >/dev/null; then
  echo "== lintian"
  lintian --allow-root --tag-display-limit 0 "$deb" | tee "$work/lintian.txt" || true
  ! grep -q "^E:" "$work/lintian.txt" || fail "lintian reports errors"
fi

# The archive: its SHA256SUMS hold for every file it carries.
mkdir -p "$work/archive"
tar -xJf "$archive" -C "$work/archive"
(cd "$work/archive/board-firmware-$version" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS"
for f in images/board_pei.te images/board_smm.ffs images/board_dxe.debug doc/README.md; do
  grep -q " $f\$" "$work/archive/board-firmware-$version/SHA256SUMS" || fail "archive lacks $f"
done
echo "package and archive of $version: as expected"
