#!/usr/bin/env bash
# Source-level debugging of the shipped modules under QEMU with gdb: boots the flash image of
# the dispatch scenario "all modules" (board_pei in place from flash, board_dxe, board_smm;
# composed by run_dispatch_test.sh) with QEMU's gdb stub on a free port of 127.0.0.1, one QEMU
# at a time, and drives the distribution's gdb in batch mode with tools/gdb/board_modules.py:
#
#   1. qemu-system-i386 (the firmware's PEI phase is 32-bit; this QEMU's stub gives gdb the
#      32-bit registers): a symbol file of another build is refused, naming both; board-symbols
#      places board_pei in flash; stop at BoardPeiGpioPolicyNotify, running from flash.
#   2. qemu-system-x86_64 with board-follow: stops in BoardSmmEntryPoint (in SMM, image in
#      SMRAM), at BoardDxeEntryPoint and at BoardReadyToBoot, with breakpoints set by name
#      before the modules are loaded.
#   3. The distribution's firmware without our modules, held at its reset vector: board-symbols
#      says in one line that none is loaded.
#
# At each stop: the backtrace names our function with its source file and line, "next" steps
# to another line of it (with the breakpoint that stopped there disabled: gdb's "next" from a
# breakpoint on the first instruction of an inlined call reports that breakpoint again without
# moving), and a module-wide value is printed by name (qualified by its file where both x64
# modules have one of that name) and compared with what the scenario gives. A stop that does
# not come fails the test and shows the gdb log.
#
# usage: run_gdb_test.sh --flash <all-modules flash.fd> --plain <firmware without our modules>
#          --vars <variable store template> --symbols <folder of the .debug files>
#          --gdb-script <board_modules.py> --work <run folder>
#          [--scenario-log <the scenario's debug console log>] [--timeout <seconds per run>]
#
# With the scenario's log, where the firmware placed each module (as the test modules read it
# through the firmware's own interfaces in that boot of the same image) must be where gdb
# found it.
set -euo pipefail

source "${BASH_SOURCE[0]%/*}/../qemu_helper.sh"

flash='' plain='' vars='' symbols='' script='' work='' scenario_log='' timeout_s=240
parse_options flash plain vars symbols gdb-script=script work scenario-log timeout=timeout_s \
  -- "$@"

failures=0
check() { # <description> <command...>: one verdict line
  local what=$1
  shift
  if "$@"; then
    echo "[PASS] $what"
  else
    echo "[FAIL] $what"
    failures=$((failures + 1))
  fi
}
require_tools "packages qemu-system-x86, gdb, python3: scripts/setup-machine.sh" \
  qemu-system-i386 qemu-system-x86_64 gdb python3
gdb -nx -batch -ex 'python import gdb' >/dev/null 2>&1 || fail "this gdb has no Python"
for f in "$flash" "$plain" "$vars" "$script"; do
  [ -f "$f" ] || fail "$f missing (the all-modules dispatch scenario writes the flash image)"
done
for m in board_pei board_dxe board_smm; do
  [ -f "$symbols/$m.debug" ] || fail "$symbols/$m.debug missing: build the images first"
done

rm -rf "$work"
mkdir -p "$work"
# A port of 127.0.0.1 that nothing listens on now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
listening() { # <port>: QEMU's stub is listening
  grep -qi ":$(printf '%04X' "$1") 00000000:0000 0A" /proc/net/tcp
}

# start_qemu <qemu> <flash> <name> [-S]: one QEMU with its gdb stub on a free port ($port).
start_qemu() {
  local qemu=$1 image=$2 name=$3
  shift 3
  port=$(free_port)
  fresh_vars "$vars" "$work/$name-vars.fd"
  flash_machine on "$image" "$work/$name-vars.fd"
  qemu_start "$qemu" "$work/$name-qemu.out" "$work/$name-qemu.out" "${machine_args[@]}" \
    -display none -nodefaults \
    -debugcon "file:$work/$name-debug.log" -global isa-debugcon.iobase=0x402 \
    -gdb "tcp:127.0.0.1:$port" "$@"
  local waited=0
  until listening "$port"; do
    kill -0 "$qemu_pid" 2>/dev/null || { cat "$work/$name-qemu.out"; fail "$qemu did not start"; }
    sleep 0.1
    waited=$((waited + 1))
    ((waited < 100)) || fail "$qemu's gdb stub is not listening on port $port"
  done
}

# run_gdb <name> <gdb commands...>: gdb in batch mode against the QEMU just started; the log
# goes to <name>-gdb.log. Every command is its own -ex, so an error in one does not end the run.
run_gdb() {
  local name=$1 log=$work/$1-gdb.log
  shift
  local args=(-nx -batch -ex 'set pagination off' -ex 'set confirm off' -ex 'set width 0'
              -ex "target remote 127.0.0.1:$port" -ex "source $script"
              -ex "set board-symbols-dir $symbols")
  local c
  for c in "$@"; do args+=(-ex "$c"); done
  local start status=0
  start=$(now)
  timeout "$timeout_s" gdb "${args[@]}" >"$log" 2>&1 || status=$?
  echo "$name: gdb ran $(since "$start") s (exit $status)"
  qemu_stop
  if ((status == 124)); then
    cat "$log"
    fail "$name: gdb did not finish within $timeout_s s (a stop that never came)"
  fi
}

# section <log> <marker>: the lines after "==== <marker>" up to the next marker.
section() {
  awk -v m="==== $2" '$0 == m {on = 1; next} /^==== / {on = 0} on' "$1"
}
# has <log> <marker> <extended regex>: the section holds a matching line.
has() { section "$1" "$2" | grep -qE -- "$3"; }
# printed <log> <marker>: the value of the last "$N = value" line of the section.
printed() { section "$1" "$2" | sed -nE 's/^\$[0-9]+ = //p' | tail -n 1; }
# line_of <log> <marker> <function>: the source line of <function> in the section's frame lines.
line_of() {
  section "$1" "$2" | grep -E -- "$3 \(" | sed -nE 's/.* at [^ ]+:([0-9]+)$/\1/p' | head -n 1
}
# stepped <log> <function>: "next" at the stop of <function> left it at another line of it
# (sections "stop" and "next" of the log).
stepped() {
  local before after
  before=$(line_of "$1" "stop $2" "$2")
  after=$(section "$1" "next $2" | sed -nE 's/^([0-9]+)\t.*/\1/p' | tail -n 1)
  [ -n "$before" ] && [ -n "$after" ] && [ "$before" != "$after" ] &&
    line_of "$1" "after next $2" "$2" | grep -qx "$after"
}
show_log_on_failure() {
  if ((failures)); then
    echo "---- $1"
    cat "$1"
    fail "$failures check(s) failed"
  fi
}

# ---- 1. PEI, 32-bit: board_pei in place from flash ------------------------------------------------
wrong=$work/other-build
mkdir -p "$wrong"
cp "$symbols"/*.debug "$wrong/"
# Another build: one byte of board_pei's code changed (its .text starts at file offset 0x400 or
# later; the byte at the code's start + 0x20 is code).
python3 - "$wrong/board_pei.debug" <<'EOF'
import struct, sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
pe = struct.unpack_from("<I", data, 0x3C)[0]
sections, optional_size = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
table = pe + 24 + optional_size
for i in range(sections):
    name, _, _, _, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
    if name.rstrip(b"\0") == b".text":
        data[raw + 0x20] ^= 0xFF
open(path, "wb").write(data)
EOF

start_qemu qemu-system-i386 "$flash" pei -S
run_gdb pei \
  "set board-symbols-dir $wrong" 'echo ==== other build\n' 'board-symbols' \
  "set board-symbols-dir $symbols" 'echo ==== placed\n' 'board-symbols' \
  'break BoardPeiGpioPolicyNotify' 'continue' \
  'echo ==== stop BoardPeiGpioPolicyNotify\n' 'bt 2' 'print/x $pc' \
  'echo ==== next BoardPeiGpioPolicyNotify\n' 'disable 1' 'next' \
  'echo ==== after next BoardPeiGpioPolicyNotify\n' 'bt 1' 'print mPchSeriesCache' \
  'echo ==== end\n' 'kill'
log=$work/pei-gdb.log
check "another build's board_pei.debug refused, naming the image and the file" \
  has "$log" "other build" "board_pei in memory is not the image that $wrong/board_pei.debug describes.*code differs"
check "board-symbols places board_pei in place in flash" \
  has "$log" placed '^board_pei: image at 0xFF[0-9A-F]{6} \(in place in flash\)'
check "stop at BoardPeiGpioPolicyNotify, named with pei/early_gpio_policy.cpp and a line" \
  has "$log" "stop BoardPeiGpioPolicyNotify" '^#0 .*BoardPeiGpioPolicyNotify \(.* at .*pei/early_gpio_policy\.cpp:[0-9]+$'
check "running from flash (the program counter in the flash below 4 GiB)" \
  has "$log" "stop BoardPeiGpioPolicyNotify" '^\$[0-9]+ = 0xff[0-9a-f]{6}$'
check "next steps to another line of BoardPeiGpioPolicyNotify" stepped "$log" BoardPeiGpioPolicyNotify
# The q35 board's LPC bridge is not a PCH the library knows: the series stays "not determined".
check "mPchSeriesCache printed by name: 3 (not determined: QEMU's LPC bridge)" \
  test "$(printed "$log" "after next BoardPeiGpioPolicyNotify")" = 3
# The test module that installs the trigger PPI reports, before it does, whether permanent
# memory is installed: the stop came in that notification, before memory.
check "the policy's stop came before permanent memory (debug console of this boot)" \
  grep -q '^\[INFO\] permanent memory not yet installed' "$work/pei-debug.log"
show_log_on_failure "$log"

# ---- 2. DXE and SMM, 64-bit: breakpoints set before the modules are loaded -------------------------
start_qemu qemu-system-x86_64 "$flash" dxe -S
run_gdb dxe \
  'set breakpoint pending on' 'break BoardDxeEntryPoint' 'break BoardReadyToBoot' \
  'break BoardSmmEntryPoint' \
  'echo ==== follow\n' 'board-follow' 'board-continue' \
  'echo ==== stop BoardSmmEntryPoint\n' 'bt 2' 'pipe monitor info registers | grep -o "SMM=."' \
  'echo ==== next BoardSmmEntryPoint\n' 'next' \
  'echo ==== after next BoardSmmEntryPoint\n' 'bt 1' \
  "print 'board_smm_entry.cpp'::mSmmBootServices == *(void **)(\$board_system_table() + 0x60)" \
  'board-continue' \
  'echo ==== stop BoardDxeEntryPoint\n' 'bt 3' 'print BoardType' \
  'echo ==== next BoardDxeEntryPoint\n' 'disable 1' 'next' \
  'echo ==== after next BoardDxeEntryPoint\n' 'bt 2' \
  'board-continue' \
  'echo ==== stop BoardReadyToBoot\n' 'bt 2' \
  'echo ==== next BoardReadyToBoot\n' 'disable 2' 'next' \
  'echo ==== after next BoardReadyToBoot\n' 'bt 1' 'print BoardRevision' \
  "print 'board_dxe_entry.cpp'::mBootServices == *(void **)(\$board_system_table() + 0x60)" \
  'print BoardType' \
  'echo ==== end\n' 'kill'
log=$work/dxe-gdb.log
check "board_smm's symbols loaded from SMRAM at its entry" \
  has "$log" follow '^board-follow: board_smm loaded at 0x[0-9A-F]+ \(SMRAM'
check "stop in BoardSmmEntryPoint, named with smm/board_smm_entry.cpp and a line" \
  has "$log" "stop BoardSmmEntryPoint" '^#0 .*BoardSmmEntryPoint \(.* at .*smm/board_smm_entry\.cpp:[0-9]+$'
check "the processor is in SMM there" has "$log" "stop BoardSmmEntryPoint" '^SMM=1$'
check "next steps to another line of BoardSmmEntryPoint" stepped "$log" BoardSmmEntryPoint
check "mSmmBootServices printed by name: the system table's boot services" \
  test "$(printed "$log" "after next BoardSmmEntryPoint")" = true
check "board_dxe's symbols loaded from the debug image table before its entry" \
  has "$log" "after next BoardSmmEntryPoint" '^board-follow: board_dxe loaded at 0x[0-9A-F]+ \(debug image table entry\)'
check "stop at BoardDxeEntryPoint (breakpoint set by name before the load), dxe/board_dxe_entry.cpp" \
  has "$log" "stop BoardDxeEntryPoint" '^#[01] .*BoardDxeEntryPoint \(.* at .*dxe/board_dxe_entry\.cpp:[0-9]+$'
check "BoardType printed by name before identification: 0" \
  test "$(printed "$log" "stop BoardDxeEntryPoint")" = "0 '\\000'"
stepped_dxe() { # the entry's first line is in an inlined call: "next" moves within the entry
  local before after
  before=$(section "$1" "stop BoardDxeEntryPoint" | sed -nE 's/^#0 .* at [^ ]+:([0-9]+)$/\1/p')
  after=$(section "$1" "next BoardDxeEntryPoint" | sed -nE 's/^([0-9]+)\t.*/\1/p' | tail -n 1)
  [ -n "$before" ] && [ -n "$after" ] && [ "$before" != "$after" ] &&
    has "$1" "after next BoardDxeEntryPoint" 'BoardDxeEntryPoint \('
}
check "next steps one line on, still in BoardDxeEntryPoint" stepped_dxe "$log"
check "stop at BoardReadyToBoot, named with dxe/ready_to_boot.cpp and a line" \
  has "$log" "stop BoardReadyToBoot" '^#0 .*BoardReadyToBoot \(.* at .*dxe/ready_to_boot\.cpp:[0-9]+$'
check "next steps to another line of BoardReadyToBoot" stepped "$log" BoardReadyToBoot
# QEMU's board has no PCH: the strap pads cannot be read and count as low, so identification
# gives type 0 and revision 0 (the scenario's checks see "ZORVAK-Q" and "1.00").
mapfile -t values < <(section "$log" "after next BoardReadyToBoot" | sed -nE 's/^\$[0-9]+ = //p')
check "BoardRevision after identification: 0" test "${values[0]:-}" = "0 '\\000'"
check "mBootServices is the system table's boot services" test "${values[1]:-}" = true
check "BoardType after identification against the straps: 0" test "${values[2]:-}" = "0 '\\000'"
# Where the firmware placed the modules, as the scenario's test modules saw it in a boot of the
# same image (the addresses repeat from boot to boot).
scenario_address() { # <log line prefix>: the address that follows it
  grep -a -m1 -F -- "$1" "$scenario_log" | sed -nE 's/.*(0x[0-9A-Fa-f]+).*/\1/p' | head -n 1
}
gdb_address() { # <log> <extended regex with the address as its group>
  sed -nE "s/$2/\1/p" "$1" | head -n 1
}
same_address() { [ -n "$1" ] && [ -n "$2" ] && (($1 == $2)); }
if [ -n "$scenario_log" ]; then
  check "board_pei where the firmware runs it: $(scenario_address '[INFO] board_pei runs in place at ')" \
    same_address "$(scenario_address '[INFO] board_pei runs in place at ')" \
    "$(gdb_address "$work/pei-gdb.log" '^board_pei: image at (0x[0-9A-F]+) .*')"
  check "board_dxe where the firmware loaded it: $(scenario_address '[INFO] loaded at ')" \
    same_address "$(scenario_address '[INFO] loaded at ')" \
    "$(gdb_address "$log" '^board-follow: board_dxe loaded at (0x[0-9A-F]+) .*')"
  check "board_smm where the SMM core loaded it: $(scenario_address '[INFO] board_smm at ')" \
    same_address "$(scenario_address '[INFO] board_smm at ')" \
    "$(gdb_address "$log" '^board-follow: board_smm loaded at (0x[0-9A-F]+) .*')"
fi
show_log_on_failure "$log"

# ---- 3. A firmware without our modules -------------------------------------------------------------
# At the reset vector: nothing but the flash to search, which is where a module would be.
start_qemu qemu-system-x86_64 "$plain" plain -S
run_gdb plain 'echo ==== none\n' 'board-symbols' 'echo ==== end\n' 'kill'
log=$work/plain-gdb.log
one_line_none() {
  [ "$(section "$1" none | wc -l)" = 1 ] &&
    section "$1" none | grep -qE '^board-symbols: none of board_pei, board_dxe, board_smm is loaded'
}
check "board-symbols on a firmware without our modules: one line that says so" one_line_none "$log"
show_log_on_failure "$log"
echo "OK: every stop came and every check passed"
