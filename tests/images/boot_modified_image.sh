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

source "${BASH_SOURCE[0]%/*}/../firmware/qemu_helper.sh"

fwimage='' images='' code='' vars='' smm='' work=''
timeout_s=180
parse_options fwimage images code vars smm work timeout=timeout_s -- "$@"

find_qemu
[ -f "$code" ] || fail "$code missing (packages ovmf, ovmf-ia32)"
flash_machine "$smm" "$work/code.fd" "$work/vars.fd"

rm -rf "$work"
mkdir -p "$work"
fresh_vars "$vars" "$work/vars.fd"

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

log=$work/console.log
: >"$log"
qemu_start "$qemu" "$log" "$work/qemu.err" "${machine_args[@]}" -nographic -nic none
qemu_poll "$timeout_s" "$log" 'BdsDxe: starting Boot'
reached_after=$(since "$qemu_started")
qemu_stop
[ "$qemu_outcome" = matched ] || fail "no boot option started within ${timeout_s} s (console: $log)"
echo "boot manager reached after $reached_after s"
