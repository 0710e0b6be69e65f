#!/usr/bin/env bash
# Builds the Release benchmarks, runs every one of them and prints one table of all their rows:
# each subject against its floor, the ratio of each turn as min / median / max, and its goal.
#   bash scripts/bench.sh [PROGRAM...]     (default: every program of bench/)
# BENCH_JOBS sets the build's parallelism (default 3). The catalogue server of the build points at
# a closed loopback port, so that the started program's own crawl fails at once and stays local.
set -euo pipefail
cd "$(dirname "$0")/.."

programs=("$@")
if [ ${#programs[@]} -eq 0 ]; then
  programs=(bench_cache bench_search bench_tree bench_station_list bench_crawl bench_start bench_record)
fi
build=build/bench
jobs=${BENCH_JOBS:-3}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWAVELARK_BUILD_BENCH=ON \
  -DWAVELARK_BUILD_TESTS=OFF -DWAVELARK_SERVER=http://127.0.0.1:9 >/dev/null
cmake --build "$build" -j "$jobs" --target "${programs[@]}"

rows=$(mktemp)
output=$(mktemp)
trap 'rm -f "$rows" "$output"' EXIT
for program in "${programs[@]}"; do
  echo "== $program"
  "$build/bench/$program" --benchmark_color=false 2>&1 | tee "$output"
  # bench_station_list reports its turns in a line of its own, taken into the table here.
  sed -n -e 's/^row: //p' \
    -e 's/^[^0-9]*\([0-9]*\) distinct links: BM_AddFile median \([0-9.]*\) ms; BM_AddFile \/ BM_Floor min \([0-9.]*\), median \([0-9.]*\), max \([0-9.]*\) (\([0-9]*\) pairs)/| station list of one folder, \1 links | \2 ms | | \3 \/ \4 \/ \5 | \6 | shown only |/p' \
    "$output" >>"$rows"
done

echo
echo "Load average at the end: $(cut -d' ' -f1-3 /proc/loadavg), on $(nproc) cores"
echo
echo "| what | subject (median) | floor (median) | ratio min / median / max | turns | goal |"
echo "|---|---|---|---|---|---|"
cat "$rows"
