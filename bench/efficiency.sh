#!/usr/bin/env bash
# Parallel efficiency of the search, in one run:
#   1. one core's trial-division rate on the search's path: check_bench on one thread, alone on
#      the machine, the best over the processors;
#   2. what the machine gives when every processor divides at once: that benchmark on each
#      processor together (on a virtual machine whose processors share physical cores, less than
#      their count times 1.);
#   3. primesearch-bench --limit LIMIT --stats;
# then efficiency = divisions / (min(20, processors) x rate 1) / wall time, and the same against 2.
#
# usage: bench/efficiency.sh [LIMIT] [CPU-LIST]   e.g. bench/efficiency.sh 5000000 0,1
# Needs the dev build (cmake --preset dev && cmake --build --preset dev).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD:-build/dev}"
limit="${1:-5000000}"
cpus="${2:-}"
pin=()
[ -n "$cpus" ] && pin=(taskset -c "$cpus")

processors=$("${pin[@]}" nproc)
path=$("$build/search/primesearch-bench" --limit 3 --stats 2>&1 >/dev/null | sed -n 's/^path: //p')
filter="FirstDivisor/$path/5000011"

# Prints the benchmark's divisions per second as a plain number.
rate() {
  "$@" --benchmark_filter="$filter" --benchmark_min_time=2 2>/dev/null |
    sed -n 's/.*divisions=\([0-9.]*\)\([kMG]\)\/s.*/\1 \2/p' |
    awk '{ f = ($2 == "G") ? 1e9 : ($2 == "M") ? 1e6 : 1e3; print $1 * f }'
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cpu_list=$("${pin[@]}" sh -c 'taskset -cp $$' | sed 's/.*: //' | tr ',' '\n' |
           awk -F- '{ if (NF == 2) for (c = $1; c <= $2; ++c) print c; else print $1 }')
# Processors of a virtual machine differ, and so do runs on a shared host; one core's rate is the
# best of each processor measured alone, which makes the efficiencies below lower bounds.
for cpu in $cpu_list; do
  rate taskset -c "$cpu" "$build/bench/check_bench"
done | sort -g > "$tmp/alone"
one_core=$(tail -n 1 "$tmp/alone")
for cpu in $cpu_list; do
  rate taskset -c "$cpu" "$build/bench/check_bench" > "$tmp/together.$cpu" &
done
wait
all_cores=$(cat "$tmp"/together.* | awk '{ s += $1 } END { print s }')

"${pin[@]}" "$build/search/primesearch-bench" --limit "$limit" --stats 2> "$tmp/stats" > /dev/null
cat "$tmp/stats"
wall=$(sed -n 's/^wall_seconds: //p' "$tmp/stats")
divisions=$(sed -n 's/^divisions: //p' "$tmp/stats")
awk -v d="$divisions" -v w="$wall" -v r="$one_core" -v a="$all_cores" -v p="$processors" 'BEGIN {
  used = p < 20 ? p : 20
  printf "processors: %d\none_core_divisions_per_second: %.4g\n", p, r
  printf "all_cores_divisions_per_second: %.4g (%.2f x one core)\n", a, a / r
  printf "efficiency_against_one_core: %.1f%%\n", 100 * d / (used * r) / w
  printf "efficiency_against_all_cores: %.1f%%\n", 100 * d / a / w
}'
