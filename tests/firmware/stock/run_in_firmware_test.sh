#!/usr/bin/env bash
# Tests of scripts/run-in-firmware.sh and of gdb on the stock firmware it composes, one QEMU at a
# time, gdb stubs on free ports of 127.0.0.1:
#   1. its verdict on small debug console logs and its refusals (no QEMU);
#   2. the unchanged board, booted by the script held at reset (--gdb) with gdb and
#      tools/gdb/board_modules.py attached: stops by plain name in BoardSmmEntryPoint,
#      GpioWritePadConfig, TuneUsb2Ports (inlined) and ReadIntegratedLanMac (set before the
#      modules are loaded), each with a backtrace of our callers that ends at the firmware's
#      frame; then the script's report of that same boot;
#   3. the same image under qemu-system-i386 (the PEI phase is 32-bit): board_pei found at
#      the reset vector in the compressed volume, a stop in BoardPeiGpioPolicyNotify with its
#      backtrace ending at the PEI core's frame;
#   4. a Setup whose byte 978 asks the PEI policy for the control pad high (the script alone);
#   5. the 32-bit firmware (OVMF32_CODE_4M.secboot.fd) with board_pei and the PEI stand-in in
#      its PEI volume, no a-priori entry: the PEI core reaches them after permanent memory and
#      runs copies it makes in memory. board-follow, from reset without --scan, follows board_pei
#      into that copy (where the stand-in, inside the firmware, finds it too): stops by name in
#      BoardPeiEntryPoint and BoardPeiGpioPolicyNotify there, then the IA32 system table read at
#      its own width.
#
# usage: run_in_firmware_test.sh --build <build folder> --gdb-script <board_modules.py>
#          [--work <folder>]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
script=$root/scripts/run-in-firmware.sh
build='' work='' gdb_script=''
while (($#)); do
  case "$1" in
  --build) build=$2 ;;
  --work) work=$2 ;;
  --gdb-script) gdb_script=$2 ;;
  *) echo "unknown argument $1"; exit 2 ;;
  esac
  shift 2
done
[ -n "$build" ] && [ -f "$gdb_script" ] || { echo "--build and --gdb-script are required"; exit 2; }
for tool in gdb qemu-system-i386 qemu-system-x86_64 python3; do
  command -v $tool >/dev/null || { echo "FAILED: $tool not installed (scripts/setup-machine.sh)"; exit 1; }
done
work=${work:-$build/tests/firmware/run_in_firmware}
rm -rf "$work" && mkdir -p "$work"
failures=0
check() { # <what> <condition...>
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

# ---- The verdict on logs: one line, and the exit status -----------------------------------------
pei_ok='M pei-standin
R pei board_pei entry ran
M policy-started'
complete="$pei_ok
M policy-returned
M dxe-standin
M ready-to-boot
M report-complete"
# name | log | status | a line of stderr (or stdout for status 0)
cases=(
  "no board_pei|M nothing|1|board_pei did not start"
  "unexpected|$complete
X WriteStructure of handle 0x2902: type 41, formatted length 11, 20 bytes|1|a stand-in saw what it did not expect: WriteStructure of handle 0x2902"
  "reset in the policy|$pei_ok|0|the platform reset inside the notification"
  "policy never ran|M pei-standin|1|early GPIO policy never ran"
  "no board_dxe|$pei_ok
M policy-returned|1|board_dxe did not start"
  "no ready to boot|$pei_ok
M policy-returned
M dxe-standin|1|never signalled ready to boot"
  "report cut short|$pei_ok
M policy-returned
M dxe-standin
M ready-to-boot|1|before the report was complete"
  "no board_smm|$pei_ok
M policy-returned
M dxe-standin
M ready-to-boot
M smm-not-started
M report-complete|1|board_smm did not start"
  "complete|$complete|0|"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r -d '' name log want message <<<"$entry" || true
  message=${message%$'\n'}
  printf '%s\n' "$log" >"$work/case.log"
  "$script" --judge "$work/case.log" >"$work/case.out" 2>"$work/case.err"
  got=$?
  text=$(cat "$work/case.err" "$work/case.out")
  check "verdict: $name (exit $want)" [ "$got" = "$want" ]
  [ -z "$message" ] || check "verdict: $name says '$message'" grep -qF "$message" <<<"$text"
  if ((want != 0)); then
    check "verdict: $name is one line" [ "$(wc -l <"$work/case.err")" = 1 ]
  fi
done

# ---- Refusals before any boot -------------------------------------------------------------------
empty_path=$work/empty-path
mkdir -p "$empty_path"
for tool in dirname bash; do ln -sf "$(command -v $tool)" "$empty_path/$tool"; done
PATH=$empty_path BUILD_DIR=$build "$script" >"$work/out" 2>"$work/err"
check "without QEMU: exit 2, one line naming it" \
  bash -c "[ $? = 2 ] && [ \$(wc -l <'$work/err') = 1 ] && grep -q 'qemu-system-x86_64 not installed' '$work/err'"
BUILD_DIR=$build "$script" --code "$work/no-such.fd" >"$work/out" 2>"$work/err"
check "without the Debian image: exit 2, one line naming it" \
  bash -c "[ $? = 2 ] && [ \$(wc -l <'$work/err') = 1 ] && grep -q 'no-such.fd missing' '$work/err'"

# ---- gdb helpers -----------------------------------------------------------------------------------
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_listening() { # <port>: up to 2 minutes (the script composes its image first)
  for _ in $(seq 1200); do
    grep -qi ":$(printf '%04X' "$1") 00000000:0000 0A" /proc/net/tcp && return 0
    sleep 0.1
  done
  return 1
}
gdb_run() { # <log> <port> <gdb commands...>: gdb in batch mode, every command its own -ex
  local log=$1 port=$2 c
  shift 2
  local args=(-nx -batch -ex 'set pagination off' -ex 'set confirm off' -ex 'set width 0'
              -ex "target remote 127.0.0.1:$port" -ex "source $gdb_script"
              -ex "set board-symbols-dir $build/images" -ex 'set breakpoint pending on')
  for c in "$@"; do args+=(-ex "$c"); done
  timeout 300 gdb "${args[@]}" >"$log" 2>&1
  echo "gdb: exit $? ($log)"
}
section() { awk -v m="==== $2" '$0 == m {on = 1; next} /^==== / {on = 0} on' "$1"; }
# frames <log> <marker>: the "#N ..." lines of the section, the function names only.
frames() {
  section "$1" "$2" | grep -E '^#[0-9]+ ' | sed -E 's/^#[0-9]+ +(0x[0-9a-f]+ in )?([^ (]+).*/\2/' | tr '\n' ' '
}
# A backtrace of our functions, then exactly one frame of the firmware's, and no more.
backtrace_is() { # <log> <marker> <expected names, space-separated, the last "??">
  local got
  got=$(frames "$1" "$2")
  [ "$got" = "$3 " ] || { echo "  backtrace at $2: $got (want $3)"; return 1; }
}

# ---- The unchanged board, under gdb --------------------------------------------------------------
port=$(free_port)
BUILD_DIR=$build "$script" --work "$work/unchanged" --gdb "$port" >"$work/unchanged.txt" 2>&1 &
script_pid=$!
wait_listening "$port" || echo "FAILED: QEMU's gdb stub did not listen"
gdb_run "$work/x64-gdb.log" "$port" \
  'break BoardSmmEntryPoint' 'tbreak GpioWritePadConfig' 'break TuneUsb2Ports' \
  'break ReadIntegratedLanMac' 'tbreak ReadSerialNumberMac' 'board-follow' \
  'board-continue' 'echo ==== smm\n' 'bt' \
  'board-continue' 'echo ==== gpio\n' 'bt' 'echo ==== breakpoints\n' 'info breakpoints' \
  'board-continue' 'echo ==== tune\n' 'bt' 'delete 3' \
  'board-continue' 'echo ==== lan\n' 'bt' 'echo ==== status\n' 'board-status' \
  'echo ==== end\n' 'detach'
wait "$script_pid"
status=$?
cat "$work/unchanged.txt"
log=$work/x64-gdb.log
check "gdb: stop in BoardSmmEntryPoint (in SMRAM), bt ends at the SMM core" \
  backtrace_is "$log" smm "BoardSmmEntryPoint ??"
check "gdb: stop in GpioWritePadConfig by plain name, bt through IdentifyBoard to the DXE core" \
  backtrace_is "$log" gpio "GpioWritePadConfig IdentifyBoard BoardDxeEntryPoint ??"
check "gdb: stop in the inlined TuneUsb2Ports by plain name, bt BoardReadyToBoot, the DXE core" \
  backtrace_is "$log" tune "TuneUsb2Ports BoardReadyToBoot ??"
# QEMU's board answers locators that are root ports, so the MAC hook reads serial numbers: the
# stop is there; ReadIntegratedLanMac's breakpoint, set by name before the load, must be placed.
check "gdb: break ReadIntegratedLanMac, set before the load, placed once board_dxe is loaded" \
  bash -c "awk '/^==== breakpoints/ {on = 1; next} /^==== / {on = 0} on' '$log' |
           grep -qE '^4 +breakpoint +keep y +0x[0-9a-f]+ in ReadIntegratedLanMac at '"
check "gdb: stop in ReadSerialNumberMac by plain name, called through the hook protocol" \
  bash -c "f=\$(awk '/^==== lan/ {on = 1; next} /^==== / {on = 0} on' '$log' | grep -E '^#[0-9]+ ');
           grep -qE '^#0 .*ReadSerialNumberMac \\(' <<<\"\$f\" &&
           [ \$(grep -cE ' in \\?\\? \\(\\)\$' <<<\"\$f\") = 1 ] &&
           tail -n1 <<<\"\$f\" | grep -qE ' in \\?\\? \\(\\)\$'"
check "gdb: board-status names where board_dxe and board_smm were found and their symbol files" \
  bash -c "st=\$(awk '/^==== status/ {on = 1; next} /^==== / {on = 0} on' '$log');
           grep -qE '^board_dxe: found, image at 0x[0-9A-F]+ \\(debug image table entry\\), symbols from .*/board_dxe\\.debug$' <<<\"\$st\" &&
           grep -qE '^board_smm: found, image at 0x[0-9A-F]+ \\(SMRAM, its entry running\\), symbols from .*/board_smm\\.debug$' <<<\"\$st\" &&
           grep -qE '^board_pei: not looked for yet' <<<\"\$st\""
check "the unchanged boot's report: exit 0" [ "$status" = 0 ]
# The report of that boot: what each module did, as the report's sections give it.
expected=(
  "board_pei: TE image at 0x8* in a volume at 0x820000 (memory)"
  "board_pei's entry ran: BOARD_PEI_HOOK_PPI located, table at 0x8* (in the image: runs in place)"
  "  GetVariable(\"Setup\", {EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9}, 3856 bytes) -> EFI_SUCCESS: byte 978 = 0x00, byte 3573 = 0x02"
  "    token 5, * bytes: *"
  "    token 10, * bytes: *"
  "  token 1 (locator of device 1): 0x*"
  "  token 33 (locator of device 33): 0x*"
  "  Setup, attributes 0x7, 3856 bytes (before: 0x7, 3856 bytes)"
  "    offset 3574: 0x00 -> 0x01"
  "    offset 3611: 0x00 -> 0x01"
  "  before ready to boot, type 17: 0x1100 0x1101 0x1102 0x1103"
  "  before ready to boot, type 41: 0x2900 0x2901 0x2902"
  "  read type 17 instance 2 -> 0x1101 (type 17 \"DIMM 1\")"
  "    deleted 0x1101 (type 17 \"DIMM 1\") -> EFI_SUCCESS"
  "    deleted 0x1103 (type 17 \"DIMM 3\") -> EFI_SUCCESS"
  "  read type 41 instance 3 -> 0x2902 (type 41 \"Onboard 2\")"
  "    rewrote 0x2902 (type 41 \"Onboard 2\") -> EFI_SUCCESS"
  "      offset 5: 0x07 -> 0x87"
  "  after ready to boot, type 17: 0x1100 0x1102"
  "  after ready to boot, type 41: 0x2900 0x2901 0x2902"
  "  after ready to boot, type 8: 0x0800 0x0801 0x0802 0x0803 0x0804 0x0805 0x0806 0x0807 0x0808 0x0809 0x080A 0x080B"
  "  hook protocol entry 4 -> EFI_SUCCESS"
  "  PEI policy: notification returned; no reset (InstallPpi -> EFI_SUCCESS, 1 variable read)"
  "  S3 entry: handler 0x*, by board_smm +0x*, raised -> EFI_SUCCESS"
  "  S4 entry: handler 0x*, by board_smm +0x*, raised -> EFI_SUCCESS"
  "  S5 entry: handler 0x*, by board_smm +0x*, raised -> EFI_SUCCESS"
  "  power button: handler 0x*, by board_smm +0x*, raised -> EFI_SUCCESS"
  "    entry 3: EFI_SUCCESS, bytes 0x94 0x08 0x01 0x01 0xEE 0xEE 0xEE 0xEE, flag 0x01 0xEE"
  "  hook protocol"
  "    entry 1: EFI_SUCCESS"
  "    entry 6: EFI_SUCCESS"
)
mapfile -t lines <"$work/unchanged.txt"
for want in "${expected[@]}"; do
  found=0
  for line in "${lines[@]}"; do
    # shellcheck disable=SC2053  # the expectation is a glob pattern
    [[ "$line" == $want ]] && { found=1; break; }
  done
  check "unchanged boot reports: $want" [ "$found" = 1 ]
done
for heading in "PEI (board_pei in the firmware's PEI volume)" "Board" \
  "Variables in the firmware's store (byte offsets, before board_dxe -> at ready to boot)" \
  "SMBIOS structures deleted or edited (the firmware's own table)" "MAC addresses" \
  "Resets requested" "SMI registrations" "Statuses returned"; do
  check "unchanged boot: section '$heading'" grep -qxF "$heading" "$work/unchanged.txt"
done

# Setup byte 978 = 1 asks for the control pad high. The policy reads it through the firmware's
# variable PPI; QEMU's board has no PCH the library knows, so the pad cannot be read back and
# the policy does not reset (it never resets for a pad it cannot read back): the notification
# returns and the boot goes on.
BUILD_DIR=$build "$script" --work "$work/setup" --setup 978=1 >"$work/setup.txt" 2>&1
status=$?
grep -E 'GetVariable|PEI policy' "$work/setup.txt"
check "changed Setup: exit 0" [ "$status" = 0 ]
check "changed Setup: the policy reads byte 978 = 1" \
  grep -qF 'byte 978 = 0x01, byte 3573 = 0x02' "$work/setup.txt"
check "changed Setup: no reset on a board whose pad cannot be read back" \
  grep -qF 'PEI policy: notification returned; no reset' "$work/setup.txt"

# ---- The PEI phase of the same image, 32-bit -----------------------------------------------------
fresh_board_vars() { # <template> <out>
  python3 "$root/standins/board_inputs.py" variables "$1" "$2"
}
qemu_i386() { # <flash> <vars> <port> [<debug console log>]: held at reset; $qemu_pid
  local debugcon=()
  [ -z "${4:-}" ] || debugcon=(-debugcon "file:$4" -global isa-debugcon.iobase=0x402)
  qemu-system-i386 -machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on \
    -m 256 -no-reboot -display none -nodefaults -nic none \
    -drive "if=pflash,format=raw,unit=0,readonly=on,file=$1" \
    -drive "if=pflash,format=raw,unit=1,file=$2" -S -gdb "tcp:127.0.0.1:$3" "${debugcon[@]}" \
    >"$work/qemu-i386.out" 2>&1 &
  qemu_pid=$!
  wait_listening "$3" || echo "FAILED: qemu-system-i386's gdb stub did not listen"
}
fresh_board_vars /usr/share/OVMF/OVMF_VARS_4M.fd "$work/pei-vars.fd"
port=$(free_port)
qemu_i386 "$work/unchanged/flash.fd" "$work/pei-vars.fd" "$port"
gdb_run "$work/pei-gdb.log" "$port" 'echo ==== reset\n' 'board-symbols' \
  'break BoardPeiGpioPolicyNotify' 'continue' 'echo ==== policy\n' 'bt' \
  'echo ==== placed\n' 'board-symbols' 'echo ==== end\n' 'kill'
kill "$qemu_pid" 2>/dev/null; wait "$qemu_pid" 2>/dev/null
log=$work/pei-gdb.log
check "gdb at reset: board_pei in the compressed volume, linked to run at 0x8....." \
  bash -c "grep -A1 '^==== reset' '$log' | grep -qE '^board_pei: image at 0x8[0-9A-F]{5} \\(in a volume the first stage decompresses into memory, not there yet'"
check "gdb: stop in BoardPeiGpioPolicyNotify, bt ends at the PEI core's frame" \
  backtrace_is "$log" policy "BoardPeiGpioPolicyNotify ??"
check "gdb at the stop: board_pei in place in the decompressed volume" \
  bash -c "grep -A1 '^==== placed' '$log' | grep -qE '^board_pei: image at 0x8[0-9A-F]{5} \\(in place in a volume decompressed into memory\\)'"

# ---- The 32-bit firmware: board_pei in the PEI core's copy after memory --------------------------
code32=/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd
"$build/tools/fwimage" insert "$code32" --volume 1 --out "$work/ia32.fd" \
  "$build/images/board_pei.ffs" "$build/image-build/standins/standin_pei.ffs" >/dev/null
check "OVMF32 image composed" [ -f "$work/ia32.fd" ]
fresh_board_vars /usr/share/OVMF/OVMF32_VARS_4M.fd "$work/ia32-vars.fd"
port=$(free_port)
qemu_i386 "$work/ia32.fd" "$work/ia32-vars.fd" "$port" "$work/ia32-debug.log"
# board-follow's stop once the system table exists is its own: the tables behind it are read
# at the IA32 width there.
gdb_run "$work/ia32-gdb.log" "$port" 'echo ==== reset\n' 'board-follow' \
  'break BoardPeiEntryPoint' 'break BoardPeiGpioPolicyNotify' \
  'board-continue' 'echo ==== entry\n' 'bt' 'print/x $pc' \
  'board-continue' 'echo ==== policy\n' 'bt' 'print/x $pc' 'echo ==== status\n' 'board-status' \
  'echo ==== symbols\n' 'board-symbols' \
  'delete' 'continue' 'echo ==== later\n' 'print/x $board_system_table()' 'echo ==== end\n' 'kill'
kill "$qemu_pid" 2>/dev/null; wait "$qemu_pid" 2>/dev/null
log=$work/ia32-gdb.log
sed -n '/^==== reset/,/^==== end/p' "$log" | grep -E '^board-follow: board_pei|^(Breakpoint|#)[0-9 ]|^\$|^board_pei:'
copy=$(sed -nE "s/^board-follow: board_pei loaded at (0x[0-9A-F]+) \\(the PEI core's copy in memory, entered after permanent memory\\), symbols from .*\\/board_pei\\.debug\$/\\1/p" "$log")
check "OVMF32 at reset: board-follow places board_pei in its PEI volume and follows it" \
  bash -c "grep -A2 '^==== reset' '$log' | grep -qE '^board-follow: board_pei at 0x8[0-9A-F]{5} \\(in a volume the first stage decompresses into memory, not there yet .*; following it into a copy in memory\$'"
check "OVMF32: board-follow loads board_pei's symbols at the PEI core's copy, in memory above the volume" \
  bash -c "[ -n '$copy' ] && (( $copy > 0x1000000 ))"
# The stand-in, inside the firmware, finds where the hook table's entries were relocated to.
check "OVMF32: the copy is where the PEI stand-in sees board_pei run, and the stand-in saw nothing unexpected" \
  bash -c "grep -aqE \"^R pei board_pei's entry ran: BOARD_PEI_HOOK_PPI located, table at 0x[0-9A-F]+ \\(in a copy at $copy that the PEI core made\\)\$\" '$work/ia32-debug.log' &&
           ! grep -aq '^X ' '$work/ia32-debug.log'"
in_copy() { # <marker>: the stop's $pc lies in the copy's first 64 KiB
  local pc
  pc=$(section "$log" "$1" | sed -nE 's/^\$[0-9]+ = (0x[0-9a-f]+)$/\1/p' | head -n1)
  [ -n "$pc" ] && [ -n "$copy" ] && ((pc >= copy && pc - copy < 0x10000))
}
stop_in_copy() { # <marker> <expected backtrace>
  backtrace_is "$log" "$1" "$2" && in_copy "$1"
}
check "OVMF32: stop in BoardPeiEntryPoint by name, in the copy, bt ends at the PEI core's frame" \
  stop_in_copy entry "BoardPeiEntryPoint ??"
check "OVMF32: stop in BoardPeiGpioPolicyNotify by name, in the copy, bt ends at the PEI core's frame" \
  stop_in_copy policy "BoardPeiGpioPolicyNotify ??"
status_names_copy() {
  section "$log" status | grep -qE "^board_pei: found, image at $copy \\(the PEI core's copy in memory, entered after permanent memory\\), symbols from .*/board_pei\\.debug\$"
}
check "OVMF32: board-status names the copy and the symbol file" status_names_copy
symbols_keep_copy() {
  section "$log" symbols | head -n1 | grep -qE "^board_pei: image at $copy \(copy in memory \(the processor is in it\)\), symbols from .*/board_pei\.debug\$"
}
check "OVMF32: board-symbols at that stop keeps the symbols at the copy the processor runs" \
  symbols_keep_copy
check "OVMF32: board-follow finds the system table and reads it at the IA32 width" \
  bash -c "grep -qE '^board-follow: EFI system table at 0x[0-9A-F]+$' '$log' &&
           ! grep -qE 'Python Exception|OverflowError|Traceback' '$log' &&
           grep -A1 '^==== later' '$log' | grep -qE '^\\\$[0-9]+ = 0x[0-9a-f]+$'"

((failures == 0)) || { echo "FAILED: $failures check(s)"; exit 1; }
echo "all checks passed"
