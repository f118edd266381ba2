#!/usr/bin/env bash
# Puts the three modules' FFS files into one of Debian's firmware images with fwimage (DXE and
# SMM files into the DXE volume, the PEI file into the PEI volume, both volumes inside the
# compressed main volume and with their a-priori lists extended, and a new volume for
# execution in place in the flash free space), then boots the result in QEMU and passes when
# the boot manager starts a boot option: the SEC phase found and decompressed the rebuilt main
# volume, and the PEI and DXE phases ran from it.
#
#   boot_modified_image.sh --fwimage PATH --images DIR --code FD --vars FD --smm on|off
#                          --work DIR [--timeout SECONDS]
set -euo pipefail

timeout_s=180
while (($#)); do
  case "$1" in
  --fwimage) fwimage=$2 ;;
  --images) images=$2 ;;
  --code) code=$2 ;;
  --vars) vars=$2 ;;
  --smm) smm=$2 ;;
  --work) work=$2 ;;
  --timeout) timeout_s=$2 ;;
  *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
  shift 2
done

fail() {
  echo "FAILED: $*"
  exit 1
}

qemu=$(command -v qemu-system-x86_64) || fail "qemu-system-x86_64 not installed"
[ -f "$code" ] || fail "$code missing (packages ovmf, ovmf-ia32)"

rm -rf "$work"
mkdir -p "$work"
cp "$vars" "$work/vars.fd"
chmod u+w "$work/vars.fd"

# The volumes holding the PEI core and the DXE core.
volume_of() {
  "$fwimage" list "$code" | awk -v type="$1" '$1 == "volume" { v = $2 } $3 == type && !found { print v; found = 1 }'
}
pei=$(volume_of PEI_CORE)
dxe=$(volume_of DXE_CORE)
[ -n "$pei" ] && [ -n "$dxe" ] || fail "PEI or DXE volume not found in $code"

# --allow-machine: the 32-bit image's DXE volume holds IA32 drivers, ours are x64 (they are
# not started there; the image must still boot). --allow-duplicate: board_pei goes in twice.
"$fwimage" insert "$code" --volume "$dxe" --apriori --allow-machine --out "$work/code.fd" \
  "$images/board_dxe.ffs" "$images/board_smm.ffs"
"$fwimage" insert "$work/code.fd" --volume "$pei" --apriori --out "$work/code.fd" \
  "$images/board_pei.ffs"
"$fwimage" add-volume "$work/code.fd" --allow-duplicate --out "$work/code.fd" "$images/board_pei.ffs"

case "$smm" in
on) machine=q35,smm=on; secure=(-global 'driver=cfi.pflash01,property=secure,value=on') ;;
off) machine=q35; secure=() ;;
*) fail "--smm must be on or off" ;;
esac
log=$work/console.log
: >"$log"
"$qemu" -machine "$machine" "${secure[@]}" -m 256 -nographic -nic none -no-reboot \
  -drive "if=pflash,format=raw,unit=0,readonly=on,file=$work/code.fd" \
  -drive "if=pflash,format=raw,unit=1,file=$work/vars.fd" </dev/null >"$log" 2>"$work/qemu.err" &
qemu_pid=$!
trap 'kill "$qemu_pid" 2>/dev/null || true' EXIT

start=$SECONDS
reached=0
while kill -0 "$qemu_pid" 2>/dev/null && ((SECONDS - start < timeout_s)); do
  if grep -aq 'BdsDxe: starting Boot' "$log"; then
    reached=1
    break
  fi
  sleep 1
done
kill "$qemu_pid" 2>/dev/null || true
wait "$qemu_pid" 2>/dev/null || true
trap - EXIT
((reached)) || fail "no boot option started within ${timeout_s} s (console: $log)"
echo "boot manager reached after $((SECONDS - start)) s"
