#!/usr/bin/env bash
# Robustness checks, run by scripts/test.sh after the main suite:
#   1. the host test suite built with AddressSanitizer and UndefinedBehaviorSanitizer
#      (optimised, without the 32-bit and image sub-builds) and run with ctest;
#   2. the libFuzzer targets, built in the same configuration (its libraries are instrumented
#      for coverage too, so one build serves both), each run for FUZZ_SECONDS (default 15) on
#      a copy of its checked-in corpus, FUZZ_JOBS (default 2) at a time. Any crash, sanitizer
#      report, leak or time-out fails.
#
# Options: --asan-only, --fuzz-only. Environment: FUZZ_SECONDS, FUZZ_JOBS, ASAN_BUILD_DIR.
# A long fuzzing run, e.g. an hour per target:
#   FUZZ_SECONDS=3600 scripts/test-robustness.sh --fuzz-only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
asan_dir="${ASAN_BUILD_DIR:-$root/build-asan}"
fuzz_dir="$asan_dir"
fuzz_seconds="${FUZZ_SECONDS:-15}"
fuzz_jobs="${FUZZ_JOBS:-2}"
targets=(std_defaults ascii_compare gpio_policy ready_to_boot lan_mac flash_image flash_edit
         fwimage_list variable_store)

run_asan=1
run_fuzz=1
for arg in "$@"; do
  case "$arg" in
  --asan-only) run_fuzz=0 ;;
  --fuzz-only) run_asan=0 ;;
  *) echo "usage: $0 [--asan-only|--fuzz-only]" >&2; exit 2 ;;
  esac
done

cd "$root"
"$root/scripts/setup-machine.sh"

cmake --preset asan -S "$root" -B "$asan_dir" >/dev/null
if ((run_asan)); then
  echo "== host tests under AddressSanitizer and UndefinedBehaviorSanitizer ($asan_dir)"
  cmake --build "$asan_dir" -j2 --target host_tests fuzz_targets
  # The format check reads sources only: the main suite has run it.
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$asan_dir" -j2 --output-on-failure --timeout 900 -LE format
fi

if ((run_fuzz)); then
  echo "== fuzz targets ($fuzz_dir), ${fuzz_seconds} s each"
  cmake --build "$fuzz_dir" -j2 --target fuzz_targets
  artifacts="$fuzz_dir/fuzz-artifacts"
  mkdir -p "$artifacts"
  summary="$fuzz_dir/fuzz-summary.txt"
  printf '%-15s %8s %12s %8s %6s %6s %s\n' target seconds executions exec/s edges new result \
    >"$summary"
  # One target's run: its summary row in fuzz-<target>.row, a fuzz-<target>.failed marker when
  # it failed. FUZZ_JOBS targets run at a time (default 2, one per core): each still fuzzes for
  # FUZZ_SECONDS on its own core.
  fuzz_target() {
    local t=$1 work log start rc seconds execs edges found result
    # New inputs go to a scratch folder; the checked-in corpus is only read.
    work=$(mktemp -d)
    log="$fuzz_dir/fuzz-$t.log"
    start=$(date +%s)
    set +e
    timeout --kill-after=10 $((fuzz_seconds + 120)) "$fuzz_dir/tests/fuzz/${t}_fuzz" \
      -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$t-" \
      "$work" "$root/tests/fuzz/corpus/$t" >"$log" 2>&1
    rc=$?
    set -e
    seconds=$(($(date +%s) - start))
    execs=$(awk '/stat::number_of_executed_units/ {s += $NF} END {print s + 0}' "$log")
    edges=$(awk '/DONE/ {for (i = 1; i < NF; i++) if ($i == "cov:") c = $(i + 1)} END {print c + 0}' "$log")
    found=$(ls "$work" | wc -l)
    result=ok
    rm -f "$fuzz_dir/fuzz-$t.failed"
    if ((rc != 0)); then
      result="FAILED (exit $rc, see $log)"
      touch "$fuzz_dir/fuzz-$t.failed"
    fi
    printf '%-15s %8s %12s %8s %6s %6s %s\n' "$t" "$seconds" "$execs" \
      $((execs / (seconds > 0 ? seconds : 1))) "$edges" "$found" "$result" >"$fuzz_dir/fuzz-$t.row"
    rm -rf "$work"
  }
  for t in "${targets[@]}"; do
    while (($(jobs -rp | wc -l) >= fuzz_jobs)); do
      wait -n || true
    done
    fuzz_target "$t" &
  done
  wait
  failed=0
  for t in "${targets[@]}"; do
    cat "$fuzz_dir/fuzz-$t.row" >>"$summary"
    if [ -e "$fuzz_dir/fuzz-$t.failed" ]; then
      failed=1
      tail -n 40 "$fuzz_dir/fuzz-$t.log"
    fi
  done
  cat "$summary"
  if ((failed)); then
    echo "fuzzing found a failure; reproduce with: $fuzz_dir/tests/fuzz/<target>_fuzz <artifact>" >&2
    ls "$artifacts" >&2
    exit 1
  fi
fi
