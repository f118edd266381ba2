#!/usr/bin/env bash
# Tests of scripts/run-in-firmware.sh: its verdict on small debug console logs and its refusals
# (no QEMU), then two boots of the stock firmware with the three modules: the unchanged board,
# and a Setup whose byte 978 asks the PEI policy for the control pad high.
#
# usage: run_in_firmware_test.sh --build <build folder> [--work <folder>]
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
script=$root/scripts/run-in-firmware.sh
build='' work=''
while (($#)); do
  case "$1" in
  --build) build=$2 ;;
  --work) work=$2 ;;
  *) echo "unknown argument $1"; exit 2 ;;
  esac
  shift 2
done
[ -n "$build" ] || { echo "--build is required"; exit 2; }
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

# ---- Two boots -----------------------------------------------------------------------------------
# The unchanged board: what each module did, as the report's sections give it.
BUILD_DIR=$build "$script" --work "$work/unchanged" >"$work/unchanged.txt" 2>&1
status=$?
cat "$work/unchanged.txt"
check "unchanged boot: exit 0" [ "$status" = 0 ]
expected=(
  "board_pei's entry ran: BOARD_PEI_HOOK_PPI located, table at 0x8* (in the image: runs in place)"
  "  GetVariable(\"Setup\", {EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9}, 3856 bytes) -> EFI_SUCCESS: byte 978 = 0x00, byte 3573 = 0x02"
  "    token 10, 1 bytes: *"
  "  token 1 (locator of device 1): 0x*"
  "  token 33 (locator of device 33): 0x*"
  "  Setup, attributes 0x7, 3856 bytes (before: 0x7, 3856 bytes)"
  "    offset 3574: 0x00 -> 0x01"
  "    offset 3611: 0x00 -> 0x01"
  "  before ready to boot, type 17: 0x1100 0x1101 0x1102 0x1103"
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

((failures == 0)) || { echo "FAILED: $failures check(s)"; exit 1; }
echo "all checks passed"
