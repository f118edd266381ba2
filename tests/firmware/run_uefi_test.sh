#!/usr/bin/env bash
# Boots QEMU (q35) with a UEFI firmware, runs the firmware test application from a FAT drive
# through the shell's startup.nsh, reads the serial console and judges the application's
# report:
#   [PASS] ... / [FAIL] ... one line per check, [INFO] observations, [DONE] <n> checks, <f> failed
# Fails on any [FAIL] line, on a missing or inconsistent [DONE] line, and on a time-out.
#
# usage: run_uefi_test.sh --code <firmware code .fd> --vars <variable store template .fd>
#          --smm on|off --app <board_uefi_test.efi> --images <folder with board_dxe.efi and
#          board_smm.efi> --work <run folder> [--timeout <seconds>]
#
# --smm on boots the SMM-capable firmware: -machine q35,smm=on and the flash in secure mode;
# the application is then told to expect the SMM base protocol ("smm=present"), otherwise its
# absence ("smm=absent"). Every run starts from a fresh copy of the variable store in <work>.
# QEMU_TEST_TIMEOUT overrides the default time-out.
set -euo pipefail

source "${BASH_SOURCE[0]%/*}/qemu_helper.sh"

code='' vars='' smm='' app='' images='' work=''
timeout_s=${QEMU_TEST_TIMEOUT:-240}
parse_options code vars smm app images work timeout=timeout_s -- "$@"

find_qemu
for f in "$code" "$vars"; do
  [ -f "$f" ] || fail "firmware file $f missing (package ovmf)"
done
for f in "$app" "$images/board_dxe.efi" "$images/board_smm.efi"; do
  [ -f "$f" ] || fail "$f missing: build the images first (cmake --build <build>)"
done
flash_machine "$smm" "$code" "$work/vars.fd"
case "$smm" in
on) expect=present ;;
off) expect=absent ;;
esac

# Per-run state: variable store copy, FAT drive contents, console log.
rm -rf "$work"
mkdir -p "$work/drive"
fresh_vars "$vars" "$work/vars.fd"
cp "$app" "$work/drive/board_uefi_test.efi"
cp "$images/board_dxe.efi" "$images/board_smm.efi" "$work/drive/"
# The shell runs startup.nsh from the first file system; the drive is the only one. After the
# application, power off so that QEMU ends by itself.
printf 'fs0:\r\n\\board_uefi_test.efi smm=%s\r\nreset -s\r\n' "$expect" >"$work/drive/startup.nsh"

log=$work/console.log
args=("${machine_args[@]}" -nographic -nic none -drive "file=fat:rw:$work/drive,format=raw")
echo "$qemu ${args[*]}"

: >"$log"
first_line_at='' done_at=''
qemu_on_poll() {
  if [ -z "$first_line_at" ] && grep -aq '\[INFO\]' "$log"; then
    first_line_at=$(since "$qemu_started")
  fi
}
qemu_start "$qemu" "$log" "$work/qemu.err" "${args[@]}"
qemu_poll "$timeout_s" "$log" '\[DONE\]'
timed_out=0
case "$qemu_outcome" in
matched)
  done_at=$(since "$qemu_started")
  # The shell powers off after the application; give it a moment, then stop QEMU anyway.
  qemu_await_end 10
  ;;
timeout) timed_out=1 ;;
esac
qemu_stop

# The console carries terminal control sequences and CRs; the report lines are found in it.
report() {
  sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' "$log" | grep -aoE '\[(PASS|FAIL|INFO|DONE)\].*' || true
}

lines=$(report)
echo "$lines"
echo "application started after ${first_line_at:-?} s, report complete after ${done_at:-?} s"

show_console() {
  echo "---- console (last 40 lines, control sequences removed) ----"
  sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' -e 's/\r//g' "$log" | tail -n 40
  echo "---- qemu stderr ----"
  cat "$work/qemu.err"
}

((timed_out == 0)) || { show_console; fail "time-out: no [DONE] line within $timeout_s s"; }
summary=$(grep -E '^\[DONE\]' <<<"$lines" | tail -n 1) || true
[ -n "$summary" ] || { show_console; fail "the application ended without a [DONE] line"; }

passed=$(grep -cE '^\[PASS\]' <<<"$lines" || true)
failed=$(grep -cE '^\[FAIL\]' <<<"$lines" || true)
[[ "$summary" =~ ^\[DONE\]\ ([0-9]+)\ checks,\ ([0-9]+)\ failed ]] || fail "unreadable summary: $summary"
total=${BASH_REMATCH[1]}
reported_failed=${BASH_REMATCH[2]}

((failed == 0 && reported_failed == 0)) || fail "$failed check(s) failed"
((passed > 0)) || fail "no check ran"
((passed + failed == total)) || fail "summary counts $total checks, console shows $((passed + failed)) lines"
echo "OK: $passed checks passed"
