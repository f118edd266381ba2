# shellcheck shell=bash disable=SC2034  # qemu, machine_args, qemu_outcome: read by the drivers
# Sourced by the QEMU test drivers (tests/firmware/run_uefi_test.sh,
# tests/firmware/dispatch/run_dispatch_test.sh, tests/firmware/gdb/run_gdb_test.sh,
# tests/images/boot_modified_image.sh): their option parsing, the check that QEMU and the other
# tools are installed, QEMU's machine and flash arguments, and one QEMU run polled until it
# ends, writes what the driver waits for, or runs out of time.
#
# Nothing here runs a program before the drivers have checked their tools: the missing-tool
# test (gdb/missing_tools_test.sh) runs them with a PATH that lacks one.

fail() {
  echo "FAILED: $*"
  exit 1
}
now() { date +%s.%N; }
since() { echo "$(now) $1" | awk '{printf "%.1f", $1 - $2}'; }

# parse_options <option>... -- <arguments...>: every --<option> <value> of the arguments sets the
# shell variable of that name (dashes become underscores); <option>=<variable> names the
# variable where it differs. Any other argument, or an option without its value, ends the
# driver with status 2.
parse_options() {
  local -A variable_of=()
  local spec option
  while (($#)) && [ "$1" != -- ]; do
    spec=$1
    shift
    if [[ $spec == *=* ]]; then
      variable_of[${spec%%=*}]=${spec#*=}
    else
      variable_of[$spec]=${spec//-/_}
    fi
  done
  (($#)) && shift
  while (($#)); do
    option=${1#--}
    if [[ $1 != --* || -z ${variable_of[$option]+set} ]]; then
      echo "unknown argument: $1" >&2
      exit 2
    fi
    (($# >= 2)) || { echo "$1 needs a value" >&2; exit 2; }
    printf -v "${variable_of[$option]}" '%s' "$2"
    shift 2
  done
}

# require_tools <what installs them> <tool>...: fails naming the first tool that is not on the
# PATH.
require_tools() {
  local hint=$1 tool
  shift
  for tool; do
    command -v "$tool" >/dev/null || fail "$tool not installed ($hint)"
  done
}

# find_qemu [<program>]: $qemu, the path of qemu-system-x86_64 (or of <program>).
find_qemu() {
  local program=${1:-qemu-system-x86_64}
  qemu=$(command -v "$program") || fail "$program not installed (package qemu-system-x86)"
}

# flash_machine <smm on|off> <code .fd> <variable store .fd>: $machine_args, the q35 machine
# booting from the two flash devices, the code read-only, the variable store writable; with SMM
# the flash is in secure mode (only SMM code writes it), as the SMM-capable firmware requires.
# 256 MiB; -no-reboot turns a reset into QEMU's exit.
flash_machine() {
  case "$1" in
  on) machine_args=(-machine q35,smm=on -global driver=cfi.pflash01,property=secure,value=on) ;;
  off) machine_args=(-machine q35) ;;
  *) fail "--smm must be on or off" ;;
  esac
  machine_args+=(-m 256 -no-reboot
                 -drive "if=pflash,format=raw,unit=0,readonly=on,file=$2"
                 -drive "if=pflash,format=raw,unit=1,file=$3")
}

# fresh_vars <template .fd> <copy>: every run starts from a writable copy of the distribution's
# variable store.
fresh_vars() {
  cp "$1" "$2"
  chmod u+w "$2"
}

# qemu_start <program> <stdout file> <stderr file> <arguments...>: QEMU in the background
# ($qemu_pid, started at $qemu_started), stopped at the latest when the driver exits. The two
# files may be one.
qemu_pid=''
qemu_start() {
  local program=$1 out=$2 err=$3
  shift 3
  qemu_started=$(now)
  if [ "$err" = "$out" ]; then
    "$program" "$@" </dev/null >"$out" 2>&1 &
  else
    "$program" "$@" </dev/null >"$out" 2>"$err" &
  fi
  qemu_pid=$!
  trap qemu_stop EXIT
}

# qemu_stop: ends the QEMU started last, if it still runs.
qemu_stop() {
  if [ -n "$qemu_pid" ]; then
    kill "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
    qemu_pid=''
  fi
  trap - EXIT
}

# qemu_poll <seconds> [<log> <extended regex>]: waits, a fifth of a second at a time, until the
# log holds a matching line (qemu_outcome=matched), QEMU has ended (ended), or <seconds> have
# passed since it started (timeout). QEMU keeps running unless it ended. Each round first calls
# the driver's qemu_on_poll, where it defines one.
qemu_poll() {
  local limit=$1 log=${2:-} pattern=${3:-} running
  while :; do
    if declare -F qemu_on_poll >/dev/null; then
      qemu_on_poll
    fi
    running=0
    kill -0 "$qemu_pid" 2>/dev/null && running=1
    if [ -n "$pattern" ] && grep -aqE -- "$pattern" "$log"; then
      qemu_outcome=matched
      return
    fi
    ((running)) || { qemu_outcome=ended; return; }
    if awk -v e="$(since "$qemu_started")" -v t="$limit" 'BEGIN { exit !(e > t) }'; then
      qemu_outcome=timeout
      return
    fi
    sleep 0.2
  done
}

# qemu_await_end <seconds>: gives QEMU up to <seconds> to end by itself.
qemu_await_end() {
  local round
  for ((round = 0; round < $1 * 5; round++)); do
    kill -0 "$qemu_pid" 2>/dev/null || return 0
    sleep 0.2
  done
}
