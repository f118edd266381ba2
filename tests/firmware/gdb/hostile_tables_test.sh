#!/usr/bin/env bash
# The gdb extension against firmware tables that do not hold up: the distribution's firmware is
# held at its reset vector under QEMU's gdb stub (one QEMU, nothing runs), gdb writes a fake
# EFI_SYSTEM_TABLE_POINTER ("IBI SYST" on a 4 MiB boundary) and the tables behind it into guest
# RAM, one case at a time, and runs board-symbols (and board-follow). Every case must end in
# one line that names what was wrong, in a bounded time, with gdb still running.
#
# usage: hostile_tables_test.sh --plain <firmware .fd> --vars <variable store template>
#          --symbols <folder of the .debug files> --gdb-script <board_modules.py> --work <folder>
set -euo pipefail

source "${BASH_SOURCE[0]%/*}/../qemu_helper.sh"

plain='' vars='' symbols='' script='' work=''
parse_options plain vars symbols gdb-script=script work -- "$@"
require_tools "packages qemu-system-x86, gdb, python3: scripts/setup-machine.sh" \
  qemu-system-x86_64 gdb python3
for f in "$plain" "$vars" "$script"; do [ -f "$f" ] || fail "$f missing"; done
rm -rf "$work" && mkdir -p "$work"

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
fresh_vars "$vars" "$work/vars.fd"
flash_machine on "$plain" "$work/vars.fd"
# shellcheck disable=SC2154  # machine_args: set by flash_machine (qemu_helper.sh)
qemu_start qemu-system-x86_64 "$work/qemu.out" "$work/qemu.out" "${machine_args[@]}" \
  -display none -nodefaults -S -gdb "tcp:127.0.0.1:$port"
for _ in $(seq 100); do
  grep -qi ":$(printf '%04X' "$port") 00000000:0000 0A" /proc/net/tcp && break
  sleep 0.1
done

# Guest RAM at the reset vector is all zero. The pointer structure at 4 MiB names the system
# table at 0x401000 (x64 layout: NumberOfTableEntries at +0x68, ConfigurationTable at +0x70);
# the configuration table at 0x402000 holds the debug image information table's GUID with the
# header at 0x403000 (UpdateStatus, TableSize, EfiDebugImageInfoTable), whose pointers are at
# 0x404000.
q() { printf 'set {unsigned long long}%s = %s' "$1" "$2"; }
u() { printf 'set {unsigned int}%s = %s' "$1" "$2"; }
pointer_to() { echo "$(q 0x400000 0x5453595320494249);$(q 0x400008 "$1")"; }
config_entries() { echo "$(q 0x401068 "$1");$(q 0x401070 "$2")"; }
debug_table_entry() {
  echo "$(q 0x402000 0x47641ADA49152E77);$(q 0x402008 0x8B5ED9FEFE7AA2B7);$(q 0x402010 0x403000)"
}
# name | gdb commands (";"-separated) | the line board-symbols must print (extended regex)
cases=(
  "NumberOfTableEntries = 2^32|$(pointer_to 0x401000);$(config_entries 0x100000000 0x402000)|the EFI system table at 0x401000 claims NumberOfTableEntries = 4294967296 \\(0x100000000\\), more than the 1024"
  "NumberOfTableEntries = 0x2000000|$(config_entries 0x2000000 0x402000)|claims NumberOfTableEntries = 33554432"
  "ConfigurationTable unreadable|$(config_entries 1 0xFFFFFFFFFFFF0000)|the configuration table \\(ConfigurationTable\\) at 0xFFFFFFFFFFFF0000 cannot be read"
  "TableSize = 2^32 - 1|$(config_entries 1 0x402000);$(debug_table_entry);$(u 0x403004 0xFFFFFFFF);$(q 0x403008 0x404000)|the debug image information table at 0x403000 claims TableSize = 4294967295"
  "entries pointing nowhere|$(u 0x403004 2);$(q 0x404000 0xFFFFFFFFFFFFFFF0);$(q 0x404008 0x405000)|none of board_pei, board_dxe, board_smm is loaded in this firmware \\(searched: the flash and its compressed volumes; the debug image table's 0 images"
  "EfiSystemTableBase unreadable|$(pointer_to 0xFFFFFFFFFFFF0000)|the EFI system table at 0xFFFFFFFFFFFF0068 cannot be read"
)
commands=()
for entry in "${cases[@]}"; do
  IFS='|' read -r name writes _ <<<"$entry"
  IFS=';' read -r -a list <<<"$writes"
  commands+=("${list[@]}" "echo ==== $name\\n" 'board-symbols')
done
# board-follow reads the same table when it arms: the first case again.
IFS=';' read -r -a list <<<"$(pointer_to 0x401000);$(config_entries 0x100000000 0x402000)"
commands+=("${list[@]}" 'echo ==== follow\n' 'board-follow' 'echo ==== end\n' 'kill')
args=(-nx -batch -ex 'set pagination off' -ex 'set confirm off' -ex 'set width 0'
      -ex "target remote 127.0.0.1:$port" -ex "source $script" -ex "set board-symbols-dir $symbols")
for c in "${commands[@]}"; do args+=(-ex "$c"); done
start=$(now)
status=0
timeout 120 gdb "${args[@]}" >"$work/gdb.log" 2>&1 || status=$?
echo "gdb ran $(since "$start") s (exit $status)"
qemu_stop

section() { awk -v m="==== $2" '$0 == m {on = 1; next} /^==== / {on = 0} on' "$1"; }
failures=0
verdict() { if "${@:2}"; then echo "[PASS] $1"; else echo "[FAIL] $1"; failures=$((failures + 1)); fi; }
one_line() { # <marker> <regex>: the section is one line and matches
  local text
  text=$(section "$work/gdb.log" "$1")
  [ "$(wc -l <<<"$text")" = 1 ] && grep -qE -- "$2" <<<"$text"
}
verdict "gdb ends normally, no abort (exit 0, last marker reached)" \
  bash -c "[ $status = 0 ] && grep -q '^==== end$' '$work/gdb.log'"
for entry in "${cases[@]}"; do
  IFS='|' read -r name _ want <<<"$entry"
  verdict "$name: one line: $want" one_line "$name" "$want"
done
verdict "board-follow on the first case: one line naming NumberOfTableEntries" \
  one_line follow "board-follow: .*NumberOfTableEntries = 4294967296"
if ((failures)); then
  cat "$work/gdb.log"
  fail "$failures check(s) failed"
fi
echo "OK: every hostile table gave one line"
