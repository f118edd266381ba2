#!/usr/bin/env bash
# Puts the board modules and the test modules into a copy of one of the distribution's flash
# images with the image tool, boots it in QEMU (q35 with SMM, headless, no network) until the
# test modules power the machine off, and judges the lines they wrote to the debug console:
#   [PASS] ... / [FAIL] ... one line per check, [INFO] observations
#   [INFO] [NEXT] ...  the machine restarts for the next boot of the scenario (same variables)
#   [INFO] [END] ...   the scenario is complete; the machine powers itself off
# Fails on any [FAIL] line, on an expected line that is missing (the expectation file lists
# them in the order they must appear), and on a time-out.
#
# usage: run_dispatch_test.sh --scenario pei-flash|pei-memory|dxe-smm|dxe-smm-s5|all-modules|agreement
#          --code <flash .fd>
#          --vars <variable store template .fd> --fwimage <fwimage> --images <folder of the
#          board modules' .ffs> --modules <folder of the test modules' .ffs>
#          --expect <expectation file> --work <run folder> [--timeout <seconds per boot>]
#        run_dispatch_test.sh --judge <debug console log> --expect <expectation file>
#
# --judge applies only the verdict to a log of an earlier run (the driver's own tests use it).
#
# Scenarios:
#   pei-flash   32-bit firmware: board_pei and the PEI test modules in a new uncompressed volume
#               in the flash's free space, rebased to their flash addresses; the announcer in the
#               PEI volume's a-priori list; the last file of the new volume stored with a wrong
#               data checksum.
#   pei-memory  32-bit firmware: board_pei and the PEI test modules in the PEI volume, the Setup
#               store driver in the DXE volume; two boots.
#   dxe-smm     64-bit firmware with SMM: board_dxe, board_smm and the DXE and SMM test modules in
#               the DXE volume; two boots.
#   dxe-smm-s5  as dxe-smm, one boot, with doubles that refuse board_smm's S5 registration: the
#               SMM core must keep board_smm (its entry succeeds), and the pages of its S3 and
#               S4 handlers must be in use in the core's view (the SMM doubles ask the core to
#               allocate each one) before the handlers are called.
#   all-modules 64-bit firmware with SMM, whose PEI phase is 32-bit: all three modules in one
#               boot. board_pei as in pei-flash (in place from flash, before memory; no file
#               with a wrong checksum), board_dxe and board_smm as in dxe-smm; one boot. The
#               composed image stays in the run folder (flash.fd), where the gdb test
#               (tests/firmware/gdb) boots it again.
#   agreement   as all-modules, but the variables are those of the --vars store itself (written
#               by board-sim --export-inputs): the PEI variable double answers with its Setup,
#               and the DXE doubles driver stores and checks no variable. The store as the boot
#               left it stays in the run folder (vars.fd), for the comparison with board-sim.
# QEMU_TEST_TIMEOUT overrides the default time-out per boot.
set -euo pipefail

source "${BASH_SOURCE[0]%/*}/../qemu_helper.sh"

scenario='' code='' vars='' fwimage='' images='' modules='' expect='' work='' judge=''
timeout_s=${QEMU_TEST_TIMEOUT:-150}
parse_options scenario code vars fwimage images modules expect work judge timeout=timeout_s \
  -- "$@"

# The verdict on the debug console log $1: no [FAIL] line, an [END] line, and every line of the
# expectation file in its order (a line ending in '...' matches as a prefix).
judge_log() {
  local log=$1 failed missing=0 line_no=0 start found want got
  grep -aE '^\[(PASS|FAIL|INFO)\]' "$log" || true
  failed=$(grep -acE '^\[FAIL\]' "$log" || true)
  ((failed == 0)) || fail "$failed check(s) failed"
  grep -q '^\[INFO\] \[END\]' "$log" || fail "the machine stopped without an [END] line"
  mapfile -t seen <"$log"
  while IFS= read -r want; do
    [[ -z "$want" || "$want" == \#* ]] && continue
    found=0
    start=$line_no
    while ((line_no < ${#seen[@]})); do
      got=${seen[$line_no]}
      line_no=$((line_no + 1))
      if [[ "$want" == *... ]]; then
        [[ "$got" == "${want%...}"* ]] && { found=1; break; }
      elif [[ "$got" == "$want" ]]; then
        found=1
        break
      fi
    done
    if ((!found)); then
      echo "missing or out of order: $want"
      missing=$((missing + 1))
      line_no=$start
    fi
  done <"$expect"
  ((missing == 0)) || fail "$missing expected line(s) missing"
  echo "OK: $(grep -c '^\[PASS\]' "$log") checks passed, every expected line seen"
}

if [ -n "$judge" ]; then
  [ -f "$judge" ] && [ -f "$expect" ] || fail "--judge needs a log and --expect"
  judge_log "$judge"
  exit 0
fi

find_qemu
for f in "$code" "$vars" "$expect"; do
  [ -f "$f" ] || fail "$f missing (packages ovmf, ovmf-ia32)"
done
[ -x "$fwimage" ] || fail "image tool $fwimage missing: build the host tools first"

# Volumes of the distribution's images, by the names in their extension headers.
pei_volume=6938079B-B503-4E3D-9D24-B28337A25806
dxe_volume=7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1
# The volume the test adds to the flash's free space (dispatch_guids.h), and the file in it
# that gets a wrong data checksum.
flash_volume=5D0C7A41-93E2-4B6F-A01C-7E25B84F61D9
flash_volume_file=A96E2D04-5B83-4F1C-9D7A-0E3C6B18F245
bad_file=0B7E51C2-6A4D-4E08-9F33-C2815D7A0E64

rm -rf "$work"
mkdir -p "$work"
ffs() { # <name>: path of a board module's or test module's FFS file
  local f
  for f in "$images/$1.ffs" "$modules/$1.ffs"; do
    [ -f "$f" ] && { echo "$f"; return; }
  done
  fail "$1.ffs missing: build the images first"
}

# The bytes of a GUID as they lie in a file, as a grep pattern.
guid_pattern() {
  local g=${1//-/}
  local p='' i
  for i in 6 4 2 0 10 8 14 12; do p+="\\x${g:$i:2}"; done
  for ((i = 16; i < 32; i += 2)); do p+="\\x${g:$i:2}"; done
  echo "$p"
}

# Offset of the FFS file named $2 in image $1 (it must be there exactly once, uncompressed).
file_offset() {
  local offsets
  offsets=$(LC_ALL=C grep -obUaP "$(guid_pattern "$2")" "$1" | cut -d: -f1)
  [ "$(wc -w <<<"$offsets")" = 1 ] || fail "file $2 not found exactly once in $1"
  echo "$offsets"
}
byte_at() { od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '; }
put_byte() { printf "$(printf '\\%03o' "$3")" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none; }

# Gives the FFS file $2 in image $1 a wrong data checksum, and compensates the data checksum of
# the file $3 that holds its volume, so that this one file is the only fault in the image.
break_data_checksum() {
  local inner outer old new
  inner=$(($(file_offset "$1" "$2") + 17))
  outer=$(($(file_offset "$1" "$3") + 17))
  old=$(byte_at "$1" "$inner")
  new=$(((old ^ 0x5A) & 0xFF))
  put_byte "$1" "$inner" "$new"
  put_byte "$1" "$outer" $((($(byte_at "$1" "$outer") - (new - old)) & 0xFF))
  echo "data checksum of file $2: $old -> $new"
  if command -v UEFIExtract >/dev/null; then
    local faults
    faults=$(cd "$(dirname "$1")" && UEFIExtract "$(basename "$1")" report 2>&1 | grep -c 'invalid' || true)
    echo "UEFIExtract finds $faults fault(s) in the image"
    [ "$faults" = 1 ] || fail "the image should hold exactly one fault, the broken checksum"
  fi
}

compose_start=$(now)
flash=$work/flash.fd
case "$scenario" in
pei-flash)
  "$fwimage" insert "$code" --volume "$pei_volume" --apriori --out "$work/with-announcer.fd" \
    "$(ffs pei_flash_volume_first)"
  "$fwimage" add-volume "$work/with-announcer.fd" --out "$flash" --name "$flash_volume" \
    --file-guid "$flash_volume_file" "$(ffs board_pei)" "$(ffs pei_setup_double)" \
    "$(ffs pei_hook_check)" "$(ffs pei_bad_checksum_marker)"
  break_data_checksum "$flash" "$bad_file" "$flash_volume_file"
  ;;
pei-memory)
  "$fwimage" insert "$code" --volume "$pei_volume" --out "$work/with-pei.fd" \
    "$(ffs board_pei)" "$(ffs pei_hook_check)" "$(ffs pei_variable_recorder)"
  "$fwimage" insert "$work/with-pei.fd" --volume "$dxe_volume" --out "$flash" \
    "$(ffs dxe_setup_store)"
  ;;
dxe-smm)
  "$fwimage" insert "$code" --volume "$dxe_volume" --out "$flash" \
    "$(ffs smm_dispatch_doubles)" "$(ffs board_smm)" "$(ffs dxe_board_doubles)" \
    "$(ffs board_dxe)" "$(ffs dxe_after_board_dxe)"
  ;;
dxe-smm-s5)
  "$fwimage" insert "$code" --volume "$dxe_volume" --out "$flash" \
    "$(ffs smm_dispatch_doubles_s5_refused)" "$(ffs board_smm)" \
    "$(ffs dxe_board_doubles_s5_refused)" "$(ffs board_dxe)" "$(ffs dxe_after_board_dxe)"
  ;;
all-modules | agreement)
  doubles=dxe_board_doubles_one_boot setup_double=pei_setup_double
  if [ "$scenario" = agreement ]; then
    doubles=dxe_board_doubles_given_store setup_double=pei_setup_double_from_store
  fi
  "$fwimage" insert "$code" --volume "$pei_volume" --apriori --out "$work/with-announcer.fd" \
    "$(ffs pei_flash_volume_first_one_boot)"
  "$fwimage" insert "$work/with-announcer.fd" --volume "$dxe_volume" --out "$work/with-dxe.fd" \
    "$(ffs smm_dispatch_doubles)" "$(ffs board_smm)" "$(ffs $doubles)" \
    "$(ffs board_dxe)" "$(ffs dxe_after_board_dxe)"
  "$fwimage" add-volume "$work/with-dxe.fd" --out "$flash" --name "$flash_volume" \
    --file-guid "$flash_volume_file" "$(ffs board_pei)" "$(ffs $setup_double)" \
    "$(ffs pei_hook_check)"
  rm -f "$work/with-announcer.fd" "$work/with-dxe.fd"
  ;;
*) fail "unknown scenario '$scenario'" ;;
esac
echo "flash image composed in $(since "$compose_start") s"

fresh_vars "$vars" "$work/vars.fd"
log=$work/debug.log
: >"$log"
flash_machine on "$flash" "$work/vars.fd"
args=("${machine_args[@]}" -display none -nodefaults
      -debugcon "file:$work/boot.log" -global isa-debugcon.iobase=0x402
      -serial "file:$work/serial.log")
echo "$qemu ${args[*]}"

# One QEMU run per boot: the modules end a boot that the scenario continues with [NEXT]
# (a reset, which -no-reboot turns into QEMU's exit) and the last one with [END] (power off).
boots=0 ended=0
run_start=$(now)
while ((boots < 4)); do
  boots=$((boots + 1))
  : >"$work/boot.log"
  qemu_start "$qemu" "$work/qemu.out" "$work/qemu.out" "${args[@]}"
  qemu_poll "$timeout_s"
  boot_seconds=$(since "$qemu_started")
  qemu_stop
  cat "$work/boot.log" >>"$log"
  echo "boot $boots: $boot_seconds s"
  if [ "$qemu_outcome" = timeout ]; then
    tail -n 20 "$log"
    fail "time-out: boot $boots did not end within $timeout_s s"
  fi
  if grep -q '^\[INFO\] \[END\]' "$work/boot.log"; then
    ended=1
    break
  fi
  grep -q '^\[INFO\] \[NEXT\]' "$work/boot.log" || break
done
echo "scenario $scenario: $boots boot(s), $(since "$run_start") s in QEMU, $(since "$compose_start") s in all"
((ended)) || { tail -n 20 "$work/serial.log" 2>/dev/null || true; }
judge_log "$log"
