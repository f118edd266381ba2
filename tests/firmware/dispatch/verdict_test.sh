#!/usr/bin/env bash
# Tests of run_dispatch_test.sh's verdict (--judge) on small logs: the cases it must pass and
# the ones it must fail, without QEMU.
set -uo pipefail
driver=$(dirname "$0")/run_dispatch_test.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat >"$work/expect.txt" <<'END'
# comment lines and blank lines are skipped

[PASS] a: first
[INFO] address at ...
[PASS] b: second
[INFO] [END] done
END

failures=0
# case <name> <expected exit status> <log lines...>
case_() {
  local name=$1 want=$2
  shift 2
  printf '%s\n' "$@" >"$work/log"
  "$driver" --judge "$work/log" --expect "$work/expect.txt" >"$work/out" 2>&1
  local got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL $name: exit status $got, want $want"
    cat "$work/out"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

case_ "all lines in order" 0 \
  "[PASS] a: first" "[INFO] address at 0x1234" "[PASS] other" "[PASS] b: second" "[INFO] [END] done"
case_ "a failed check" 1 \
  "[PASS] a: first" "[INFO] address at 0x1234" "[FAIL] c: seen 2" "[PASS] b: second" "[INFO] [END] done"
case_ "an expected line missing" 1 \
  "[PASS] a: first" "[INFO] address at 0x1234" "[INFO] [END] done"
case_ "lines out of order" 1 \
  "[PASS] b: second" "[PASS] a: first" "[INFO] address at 0x1234" "[INFO] [END] done"
case_ "prefix line with another start" 1 \
  "[PASS] a: first" "[INFO] addresses: 0x1234" "[PASS] b: second" "[INFO] [END] done"
case_ "exact line with more after it" 1 \
  "[PASS] a: first" "[INFO] address at 0x1" "[PASS] b: second, and more" "[INFO] [END] done"
case_ "no end line" 1 \
  "[PASS] a: first" "[INFO] address at 0x1234" "[PASS] b: second"
exit $((failures != 0))
