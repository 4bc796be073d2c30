#!/usr/bin/env bash
# How much of the machine the search uses, in one run:
#   1. one core's trial-division rate on the search's path: check_bench on the largest prime of
#      the search, on one processor at a time, alone; the median over the processors;
#   2. primesearch-bench --stats on 1, 2, 4, 8 and all the processors (taskset), each at its limit;
#      efficiency = divisions per second / (processors x one core's rate), and against what those
#      processors give when each runs check_bench at the same time (on a virtual machine whose
#      processors share physical cores, less than their count times one core);
#   3. the machine's own interruptions, the floor under the driver's longest poll gap: clock_gaps, a
#      loop that only reads the clock, for 3 s on the first processor;
#   4. a busy machine: --limit 1000000 on one processor and on all of them, alone and beside a
#      CPU-bound loop of the script's own on each of those processors, and the ratio.
#
# usage: bench/efficiency.sh [ALL-LIMIT]   (default 5000000; 50000000 is the full run of primesearch)
# Needs the dev build (cmake --preset dev && cmake --build --preset dev); BUILD=dir picks another,
# CHECK_PATH=name a path other than the best this processor supports (avx2 beside avx512, say).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD:-build/dev}"
bench="$build/bench_tool/primesearch-bench"
all_limit="${1:-5000000}"

cpus=$(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
       awk -F- '{ if (NF == 2) for (c = $1; c <= $2; ++c) print c; else print $1 }')
processors=$(echo "$cpus" | wc -l)
first_cpus() { echo "$cpus" | head -n "$1" | paste -sd, -; }

path="${CHECK_PATH:-$("$bench" --limit 3 --stats 2>&1 >/dev/null | sed -n 's/^path: //p')}"
path_option=(--path "$path")
stat() { sed -n "s/^$1: //p" "$2"; }

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), $processors processors" \
     "allowed, load average $(cut -d' ' -f1-3 /proc/loadavg) at start"

tmp=$(mktemp -d)
busy_pids=()
stop_busy() {
  [ ${#busy_pids[@]} -eq 0 ] || kill "${busy_pids[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
  busy_pids=()
}
trap 'stop_busy; rm -rf "$tmp"' EXIT

# Prints check_bench's divisions per second on processor $1.
rate_on() {
  taskset -c "$1" "$build/bench/check_bench" --benchmark_filter="FirstDivisor/$path/49999991/" \
      --benchmark_min_time=1 2>/dev/null |
    sed -n 's/.*divisions=\([0-9.]*\)\([kMG]\)\/s.*/\1 \2/p' |
    awk '{ f = ($2 == "G") ? 1e9 : ($2 == "M") ? 1e6 : 1e3; print $1 * f }'
}
# Prints the sum of check_bench's rates on the first $1 processors, all running at once.
rate_together() {
  local cpu
  for cpu in $(echo "$cpus" | head -n "$1"); do
    rate_on "$cpu" > "$tmp/together.$cpu" &
  done
  wait
  cat "$tmp"/together.* | awk '{ s += $1 } END { print s }'
  rm -f "$tmp"/together.*
}
for cpu in $cpus; do
  rate_on "$cpu"
done | sort -g > "$tmp/rates"
one_core=$(awk '{ r[NR] = $1 } END { print (NR % 2) ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2 }' \
           "$tmp/rates")
printf 'one core (%s, 49999991): %.4g divisions/s, median of %d processors (%.4g to %.4g)\n\n' \
       "$path" "$one_core" "$processors" "$(head -n1 "$tmp/rates")" "$(tail -n1 "$tmp/rates")"

taskset -c "$(first_cpus 1)" "$build/bench/clock_gaps" 3 > "$tmp/gaps"
printf 'a loop that only reads the clock, 3 s on processor %s: longest gap %.0f us, %s gaps over 50 us\n\n' \
       "$(first_cpus 1)" "$(awk '{ print $1 * 1e6 }' <<< "$(stat longest_gap_seconds "$tmp/gaps")")" \
       "$(stat gaps_over_50us "$tmp/gaps")"

echo "| processors | limit | workers | wall s | divisions/s | of processors x one core" \
     "| of those processors at once | longest poll gap (gaps over 50 us, of drains) |"
echo "|---|---|---|---|---|---|---|---|"
row() {  # processors limit
  local count=$1 limit=$2 together
  together=$(rate_together "$count")
  taskset -c "$(first_cpus "$count")" "$bench" "${path_option[@]}" --limit "$limit" --stats 2> "$tmp/stats" > /dev/null
  awk -v p="$count" -v l="$limit" -v w="$(stat workers_beside_driver "$tmp/stats")" \
      -v t="$(stat wall_seconds "$tmp/stats")" -v d="$(stat divisions "$tmp/stats")" \
      -v g="$(stat longest_poll_gap_seconds "$tmp/stats")" -v r="$one_core" -v a="$together" \
      -v n="$(stat poll_gaps_over_50us "$tmp/stats")" -v m="$(stat drains "$tmp/stats")" 'BEGIN {
    printf "| %d | %d | %s | %.2f | %.3g | %.1f%% | %.1f%% of %.3g | %s |\n", p, l, w, t, d / t,
           100 * d / t / (p * r), 100 * d / t / a, a,
           g == "" ? "-" : sprintf("%.0f us (%s of %.3g)", g * 1e6, n, m)
  }'
}
declare -A limits=([1]=1000000 [2]=3000000 [4]=5000000 [8]=5000000)
for count in 1 2 4 8; do
  [ "$count" -lt "$processors" ] && row "$count" "${limits[$count]}"
done
row "$processors" "$all_limit"

echo
echo "| busy machine, --limit 1000000 | alone s | beside a busy loop per processor s | ratio |"
echo "|---|---|---|---|"
busy_row() {  # processors
  local set
  set=$(first_cpus "$1")
  taskset -c "$set" "$bench" "${path_option[@]}" --limit 1000000 --stats 2> "$tmp/alone" > /dev/null
  for cpu in ${set//,/ }; do
    taskset -c "$cpu" sh -c 'while :; do :; done' &
    busy_pids+=($!)
  done
  sleep 0.5
  timeout 120 taskset -c "$set" "$bench" "${path_option[@]}" --limit 1000000 --stats 2> "$tmp/busy" > /dev/null ||
    echo "wall_seconds: inf" > "$tmp/busy"
  stop_busy
  awk -v p="$1" -v a="$(stat wall_seconds "$tmp/alone")" -v b="$(stat wall_seconds "$tmp/busy")" \
      'BEGIN { printf "| %d processors | %.2f | %s | %s |\n", p, a, b, b == "inf" ? "no end in 120 s" : sprintf("%.2f", b / a) }'
}
busy_row 1
[ "$processors" -gt 1 ] && busy_row "$processors"
exit 0
