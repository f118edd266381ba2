#!/usr/bin/env bash
# All three modules in a stock firmware, with one command (after scripts/run.sh): puts
# board_pei (PEI volume, a-priori, as docs/integration.md does), board_dxe and board_smm (DXE
# volume) and the stand-ins of standins/ into a copy of Debian's OVMF_CODE_4M.secboot.fd with
# fwimage, gives the board's variables (Setup, StdDefaults, PNP0501_1_NV) to a copy of the
# variable store and its SMBIOS structures to QEMU (-smbios file=), boots it headless in QEMU
# (q35 with SMM) and prints what each module did in that firmware, in the sections of
# board-sim's report. The stand-ins report on QEMU's debug console; see standins/README.md.
#
# usage: scripts/run-in-firmware.sh [--setup OFFSET=VALUE]... [--code FLASH.fd] [--work DIR]
#                                   [--timeout SECONDS] [--gdb PORT]
#        scripts/run-in-firmware.sh --judge DEBUG_CONSOLE_LOG
#   --setup    change a byte of the live Setup variable (as board-sim's option of that name)
#   --code     the flash image (default /usr/share/OVMF/OVMF_CODE_4M.secboot.fd)
#   --work     where the composed image, the variable store and the logs go
#              (default build/run-in-firmware)
#   --timeout  seconds the boot may take (default 240)
#   --gdb      start QEMU held at the reset vector with its gdb stub on 127.0.0.1:PORT; the
#              report follows once gdb has let the boot run to its end
#   --judge    print the report of an earlier boot's debug console log and its verdict only
# Exit status: 0 the report is complete (or the PEI policy reset the machine, which the
# report says), 1 a module did not start, a stand-in saw something it did not expect, or the
# boot did not end; 2 bad usage or a tool, image or input missing. Each failure is one line.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
me=run-in-firmware

die() { echo "$me: $2" >&2; exit "$1"; }

setup_args=() code=/usr/share/OVMF/OVMF_CODE_4M.secboot.fd work=$build/run-in-firmware
timeout_s=240 gdb_port='' judge=''
while (($#)); do
  (($# >= 2)) || die 2 "$1 needs a value (see the head of $0)"
  case "$1" in
  --setup) setup_args+=(--setup "$2") ;;
  --code) code=$2 ;;
  --work) work=$2 ;;
  --timeout) timeout_s=$2 ;;
  --gdb) gdb_port=$2 ;;
  --judge) judge=$2 ;;
  *) die 2 "unknown option $1 (see the head of $0)" ;;
  esac
  shift 2
done

# ---- The report: the stand-ins' lines by section, then the verdict ------------------------------
sections=(pei "PEI (board_pei in the firmware's PEI volume)"
          board "Board"
          vars "Variables in the firmware's store (byte offsets, before board_dxe -> at ready to boot)"
          smbios "SMBIOS structures deleted or edited (the firmware's own table)"
          mac "MAC addresses"
          reset "Resets requested"
          smi "SMI registrations"
          status "Statuses returned")

report() { # <debug console log>
  local log=$1 i key lines
  for ((i = 0; i < ${#sections[@]}; i += 2)); do
    key=${sections[i]}
    lines=$(grep -a "^R $key " "$log" | cut -c$((${#key} + 4))-)
    [ -n "$lines" ] || continue
    echo
    echo "${sections[i + 1]}"
    echo "$lines"
  done
}

has() { grep -aq "^M $1\$" "$2"; }

# The verdict on a log: one line on stderr and status 1 when something is wrong.
verdict() { # <debug console log> <how QEMU ended: exited|timeout>
  local log=$1 ended=$2 unexpected
  unexpected=$(grep -a '^X ' "$log" | cut -c3-)
  if ! has pei-standin "$log"; then
    echo "$me: board_pei did not start (its hook PPI never appeared: the stand-in PEIM that waits for it never ran)" >&2
    return 1
  fi
  if has smm-not-started "$log"; then
    echo "$me: board_smm did not start (the SMM core never loaded it: no SMM in this firmware, or no dispatchers)" >&2
    return 1
  fi
  if [ -n "$unexpected" ]; then
    # The first on stderr, any others after the report.
    [ "$(wc -l <<<"$unexpected")" -gt 1 ] && sed 1d <<<"$unexpected" | sed 's/^/also unexpected: /'
    echo "$me: a stand-in saw what it did not expect: $(head -n1 <<<"$unexpected")" >&2
    return 1
  fi
  if has policy-started "$log" && ! has policy-returned "$log"; then
    if [ "$ended" = exited ] && ! has dxe-standin "$log"; then
      echo
      echo "Resets requested"
      echo "  PEI policy: the platform reset inside the notification, after its Setup read; the boot ended there (board_dxe and board_smm not reached)"
      return 0
    fi
    echo "$me: the PEI policy's notification never returned and the boot went on" >&2
    return 1
  fi
  if ! has policy-returned "$log"; then
    echo "$me: board_pei's early GPIO policy never ran (the firmware's variable PPI never appeared)" >&2
    return 1
  fi
  if ! has dxe-standin "$log"; then
    echo "$me: board_dxe did not start (the stand-in dispatched right before it never ran)" >&2
    return 1
  fi
  if ! has ready-to-boot "$log"; then
    echo "$me: the boot manager never signalled ready to boot ($ended)" >&2
    return 1
  fi
  if ! has report-complete "$log"; then
    echo "$me: the boot stopped before the report was complete ($ended)" >&2
    return 1
  fi
  return 0
}

if [ -n "$judge" ]; then
  [ -f "$judge" ] || die 2 "$judge: no such log"
  report "$judge"
  verdict "$judge" exited
  exit $?
fi

# ---- What the boot needs --------------------------------------------------------------------------
qemu=$(command -v qemu-system-x86_64) ||
  die 2 "qemu-system-x86_64 not installed (package qemu-system-x86)"
[ -f "$code" ] || die 2 "$code missing (Debian's package ovmf)"
vars_template=$(dirname "$code")/OVMF_VARS_4M.fd
[ -f "$vars_template" ] || die 2 "$vars_template missing (Debian's package ovmf)"
fwimage=$build/tools/fwimage
[ -x "$fwimage" ] || die 2 "$fwimage missing: run scripts/run.sh first"
images=$build/images standins=$build/image-build/standins
for f in "$images"/board_{pei,dxe,smm}.ffs "$standins"/standin_{pei,dxe,smm_dispatchers}.ffs; do
  [ -f "$f" ] || die 2 "$f missing: run scripts/run.sh first"
done

rm -rf "$work" && mkdir -p "$work" || die 2 "cannot create $work"
# Volumes of Debian's image by the names in their extension headers: the PEI volume (#1) and
# the DXE volume (#2), both inside the compressed main volume.
pei_volume=6938079B-B503-4E3D-9D24-B28337A25806
dxe_volume=7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1
{
  "$fwimage" insert "$code" --volume "$dxe_volume" --out "$work/with-dxe.fd" \
    "$standins/standin_smm_dispatchers.ffs" "$images/board_smm.ffs" \
    "$standins/standin_dxe.ffs" "$images/board_dxe.ffs" &&
    "$fwimage" insert "$work/with-dxe.fd" --volume "$pei_volume" --apriori \
      --out "$work/with-pei.fd" "$images/board_pei.ffs" &&
    "$fwimage" insert "$work/with-pei.fd" --volume "$pei_volume" --out "$work/flash.fd" \
      "$standins/standin_pei.ffs"
} >"$work/compose.log" 2>&1 || die 2 "fwimage could not compose the image: $(tail -n1 "$work/compose.log")"
rm -f "$work/with-dxe.fd" "$work/with-pei.fd"
python3 "$root/standins/board_inputs.py" variables "$vars_template" "$work/vars.fd" \
  "${setup_args[@]}" || exit 2
python3 "$root/standins/board_inputs.py" smbios "$work/smbios" || exit 2
smbios_args=()
for f in "$work"/smbios/*.bin; do smbios_args+=(-smbios "file=$f"); done

args=(-machine "q35,smm=on" -global "driver=cfi.pflash01,property=secure,value=on" -m 256
      -no-reboot -display none -nodefaults -nic none
      -drive "if=pflash,format=raw,unit=0,readonly=on,file=$work/flash.fd"
      -drive "if=pflash,format=raw,unit=1,file=$work/vars.fd"
      -debugcon "file:$work/debug.log" -global isa-debugcon.iobase=0x402
      "${smbios_args[@]}")
[ -n "$gdb_port" ] && args+=(-S -gdb "tcp:127.0.0.1:$gdb_port")
echo "$qemu ${args[*]}" >"$work/qemu.cmd"

echo "board modules in $(basename "$code") under QEMU: board_pei in the PEI volume (a-priori), board_dxe and board_smm in the DXE volume"
echo "stand-ins (standins/): standin_pei, standin_dxe, standin_smm_dispatchers; image $work/flash.fd"
start=$SECONDS
"$qemu" "${args[@]}" >"$work/qemu.out" 2>&1 &
pid=$!
ended=exited
while kill -0 "$pid" 2>/dev/null; do
  if ((SECONDS - start >= timeout_s)); then
    kill "$pid" 2>/dev/null
    ended=timeout
    break
  fi
  sleep 0.5
done
wait "$pid" 2>/dev/null
status=$?
echo "boot: $((SECONDS - start)) s in QEMU ($ended)"
if [ "$ended" = exited ] && ((status != 0)); then
  die 1 "QEMU failed (status $status): $(tail -n1 "$work/qemu.out")"
fi
report "$work/debug.log"
verdict "$work/debug.log" "$ended"
