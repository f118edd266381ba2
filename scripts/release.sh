#!/usr/bin/env bash
# The release: builds the images, their FFS and symbol files and the two tools, then writes
# into <build>/release/
#   board-firmware_<version>_amd64.deb   the Debian package (CPack, cmake/package.cmake)
#   board-firmware-<version>.tar.xz      the images, FFS files, symbol files, docs and a
#                                        SHA256SUMS file, in a folder board-firmware-<version>/
# <version> is the build's version text (cmake/version.cmake; "+dirty" in place of "-dirty" in
# the package's version). Both are reproducible: every time stamp is SOURCE_DATE_EPOCH, by
# default the time of the checked-out commit; owners are root, modes fixed, entries sorted.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${BUILD_DIR:-$root/build}"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if ! SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null); then
    echo "release.sh: not a git checkout: set SOURCE_DATE_EPOCH (seconds since 1970)" >&2
    exit 2
  fi
fi
export SOURCE_DATE_EPOCH

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j2 --target firmware_images board-sim fwimage man_pages
version=$(head -n 1 "$build/version/board_version.txt")
package_version=${version//-/+}
out="$build/release"
rm -rf "$out"
mkdir -p "$out"

# The package's Debian changelog (a native package: one entry, this version).
date=$(LC_ALL=C date -u -d "@$SOURCE_DATE_EPOCH" -R)
printf '%s (%s) unstable; urgency=medium\n\n  * Release %s: see /usr/share/doc/board-firmware/CHANGELOG.md.\n\n -- Board firmware team <firmware@board.invalid>  %s\n' \
  board-firmware "$package_version" "$version" "$date" | gzip -9n >"$out/changelog.gz"
# The package's folders take their modes from the umask: the usual one, whoever calls this.
(umask 022 && cd "$build" && cpack --config "$build/CPackConfig.cmake" >"$out/cpack.log" 2>&1) ||
  { cat "$out/cpack.log" >&2; exit 1; }
rm -rf "$out/_CPack_Packages" "$out/cpack.log"

# The archive: images, FFS and symbol files, size report, module description, docs.
name="board-firmware-$version"
stage="$out/stage/$name"
mkdir -p "$stage/images" "$stage/doc"
for m in board_pei board_dxe board_smm; do
  install -m 0644 "$build/images/$m.ffs" "$build/images/$m.debug" "$stage/images/"
done
install -m 0644 "$build/images/board_pei.te" "$build/images/board_dxe.efi" \
  "$build/images/board_smm.efi" "$build/images/size-report.txt" \
  "$root/firmware/module_files.txt" "$stage/images/"
install -m 0644 "$root/README.md" "$root/CHANGELOG.md" "$root/docs/integration.md" \
  "$root/docs/debugging.md" "$stage/doc/"
install -m 0644 "$root/firmware/README.md" "$stage/doc/image-build.md"
(cd "$stage" && find . -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort |
  xargs sha256sum >SHA256SUMS)
(cd "$out/stage" && tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 \
  --numeric-owner --mode='u=rwX,go=rX' --format=gnu -cf - "$name") | xz -9 -T1 >"$out/$name.tar.xz"
rm -rf "$out/stage" "$out/changelog.gz"
ls -l "$out"
