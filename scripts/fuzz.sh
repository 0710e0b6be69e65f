#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs one or all of them from their committed seed corpora:
#   bash scripts/fuzz.sh [TARGET[,TARGET...]|all] [SECONDS]      (default: all, 30 s each)
# Prints each target's executions, executions per second, coverage and outcome, and fails when any
# target meets a crash, a leak, a sanitizer report, a broken property, a hang or an oversized
# allocation. The seed is fixed, so a target that finds nothing runs the same time every time.
# FUZZ_PARALLEL=N runs N targets at once (default 1); FUZZ_JOBS sets the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."

which_target=${1:-all}
seconds=${2:-30}
parallel=${FUZZ_PARALLEL:-1}
jobs=${FUZZ_JOBS:-$(nproc)}
build=build/fuzz
runs=$build/runs

targets=()
for dir in tests/fuzz/corpus/*/; do
  targets+=("$(basename "$dir")")
done
if [ "$which_target" != all ]; then
  IFS=, read -r -a chosen <<<"$which_target"
  for t in "${chosen[@]}"; do
    if [ ! -d "tests/fuzz/corpus/$t" ]; then
      echo "unknown fuzz target: $t (known: ${targets[*]})" >&2
      exit 2
    fi
  done
  targets=("${chosen[@]}")
fi

# -O1 keeps the runs fast while the sanitizers and assertions stay as in the Debug build.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS_DEBUG="-O1 -g" -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
  -DWAVELARK_SANITIZE="fuzzer-no-link;address;undefined" \
  -DWAVELARK_BUILD_TESTS=OFF -DWAVELARK_BUILD_FUZZ=ON -DWAVELARK_WERROR=ON >/dev/null
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
cmake --build "$build" -j "$jobs" --target "${build_targets[@]}"

# The runs' own settings, whatever the caller's environment holds: no leak suppressions here.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS=""
# The local playlist target writes a file per input; in memory that is ten times faster.
[ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm

# Runs one target into $runs/<target>: corpus/ (what it found, beside the seeds), artifacts/
# (failing inputs), log and summary.
run_target() {
  local t=$1 out=$runs/$1
  rm -rf "$out"
  mkdir -p "$out/corpus" "$out/artifacts"
  local args=(-seed=1 -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2560
              -print_final_stats=1 -artifact_prefix="$out/artifacts/")
  [ -f "tests/fuzz/dict/$t.dict" ] && args+=(-dict="tests/fuzz/dict/$t.dict")
  local status=0
  "$build/tests/fuzz/fuzz_$t" "${args[@]}" "$out/corpus" "tests/fuzz/corpus/$t" >"$out/log" 2>&1 ||
    status=$?

  # A target that fails on a seed before its first status line has none of these figures.
  local units rate cov ft corp outcome
  units=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/log" | tail -1) || true
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$out/log" | tail -1) || true
  cov=$(grep -o 'cov: [0-9]*' "$out/log" | tail -1 | cut -d' ' -f2) || true
  ft=$(grep -o 'ft: [0-9]*' "$out/log" | tail -1 | cut -d' ' -f2) || true
  corp=$(grep -o 'corp: [0-9]*' "$out/log" | tail -1 | cut -d' ' -f2) || true
  if [ "$status" -eq 0 ]; then
    outcome=ok
  else
    local artifact
    artifact=$(ls "$out/artifacts" 2>/dev/null | head -1) || true
    outcome="FAILED (exit $status${artifact:+, input $out/artifacts/$artifact})"
  fi
  printf '%-20s %10s %9s %7s %8s %7s  %s\n' "$t" "${units:--}" "${rate:--}" "${cov:--}" "${ft:--}" \
    "${corp:--}" "$outcome" >"$out/summary"
  cat "$out/summary"
  return "$status"
}

echo "== fuzzing ${#targets[@]} target(s), $seconds s each, seed 1"
mkdir -p "$runs"
pids=()
for t in "${targets[@]}"; do
  run_target "$t" &
  pids+=($!)
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
done
for pid in "${pids[@]}"; do wait "$pid" || true; done

echo
printf '%-20s %10s %9s %7s %8s %7s  %s\n' target executions exec/s cov ft corpus outcome
failed=0
for t in "${targets[@]}"; do
  if [ -f "$runs/$t/summary" ]; then
    cat "$runs/$t/summary"
  else
    printf '%-20s  FAILED (its run ended before its outcome was written)\n' "$t"
  fi
  grep -qs '  ok$' "$runs/$t/summary" || failed=1
done
if [ "$failed" -ne 0 ]; then
  for t in "${targets[@]}"; do
    grep -qs '  ok$' "$runs/$t/summary" && continue
    echo
    echo "== $t: the end of its log ($runs/$t/log)"
    grep -v -E '^#[0-9]+\s+(NEW|REDUCE|pulse|INITED)' "$runs/$t/log" | tail -40 || true
  done
  exit 1
fi
