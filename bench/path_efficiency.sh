#!/usr/bin/env bash
# Two check paths' efficiency on every processor, alternated round by round so that a shared
# machine's changes fall on both alike. Each round runs, for each path in turn:
#   1. check_bench's EveryProcessor: the path's trials on every processor at once, each thread
#      pinned to its own, what the processors give while all of them divide;
#   2. primesearch-bench --quiet at the limit, rated against the one core's rate it measures at its
#      own start, which gives the efficiency and the thread table's busy share and rate while busy,
#      and its timeline's mean of the processors that other programs took meanwhile;
#   3. with FROM set, the same search to FROM as well: the stretch from FROM to the limit (the
#      run of step 2 less this one), whose divisions over its wall time show whether the later
#      part of the search reaches the rate of step 1 (the earlier part is where the driver's
#      hand-out sets the pace).
# At the end: each path's medians, and the median of the rounds' efficiency gaps.
#
# usage: bench/path_efficiency.sh [ROUNDS [LIMIT [PATH_A [PATH_B]]]]
#        (defaults 8, 5000000, avx512, avx2; FROM=3000000 adds step 3)
# Needs the release build with its benchmarks (cmake --preset release
# -DPRIMESEARCH_BUILD_BENCHMARKS=ON && cmake --build --preset release); BUILD=dir picks another.
# Runs under chrt -f 10 where it may, which keeps other work off the processors while it runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${BUILD:-build/release}"
rounds="${1:-8}"
limit="${2:-5000000}"
paths=("${3:-avx512}" "${4:-avx2}")
from="${FROM:-}"
bench="$build/bench_tool/primesearch-bench"
check_bench="$build/bench/check_bench"
if [ -n "$from" ] && ! [ "$from" -lt "$limit" ] 2>/dev/null; then
  echo "path_efficiency.sh: FROM ($from) must be a count of candidates below the limit ($limit)" >&2
  exit 2
fi
for program in "$bench" "$check_bench"; do
  [ -x "$program" ] || { echo "path_efficiency.sh: $program is missing: build it first" >&2; exit 1; }
done
priority=()
if chrt -f 10 true 2>/dev/null; then
  priority=(chrt -f 10)
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Divisions a second of every processor at once on path $1.
every_processor() {
  "${priority[@]}" "$check_bench" --benchmark_filter="EveryProcessor/$1/5000011" 2>/dev/null |
    sed -n 's/.* divisions=\([0-9.]*\)\([kMGT]\)\/s.*/\1 \2/p' |
    awk '{ f = ($2 == "T") ? 1e12 : ($2 == "G") ? 1e9 : ($2 == "M") ? 1e6 : 1e3; print $1 * f }'
}
# wall_seconds and divisions of a search on path $1 to limit $2, rated against a fixed rate (its
# efficiency is not read).
wall_and_divisions() {
  "${priority[@]}" "$bench" --path "$1" --limit "$2" --quiet --stats --one-core-rate 1e10 \
      2>&1 >/dev/null | awk '/^wall_seconds:/ { w = $2 } /^divisions:/ { d = $2 } END { print w, d }'
}

processors=$(nproc)
echo "$processors processors, limit $limit, load average $(cut -d' ' -f1-3 /proc/loadavg) at start"
for round in $(seq "$rounds"); do
  for path in "${paths[@]}"; do
    together=$(every_processor "$path")
    "${priority[@]}" "$bench" --path "$path" --limit "$limit" --quiet --sample-every 0.25s \
        2> "$tmp/report" > /dev/null
    from_wall=""
    from_divisions=""
    if [ -n "$from" ]; then
      read -r from_wall from_divisions < <(wall_and_divisions "$path" "$from")
    fi
    awk -v round="$round" -v path="$path" -v together="$together" -v n="$processors" \
        -v from_wall="$from_wall" -v from_divisions="$from_divisions" '
      /^ *1: wall / { wall = $3; for (k = 1; k <= NF; ++k) if ($k == "efficiency") eff = $(k + 1) }
      /one core.s rate: / && !rate { rate = $4 }
      /^ *divisions: / && !divisions { divisions = $2 }
      /busy \(% of the wall\):/ { busy = $7 }
      /while busy \(% of a core\):/ { while_busy = $8 }
      /^ *end \(s\) +for \(s\)/ { in_timeline = 1; next }
      in_timeline && NF >= 6 && $1 ~ /^[0-9.]+$/ { others += $5; samples++; next }
      in_timeline { in_timeline = 0 }
      END {
        sub(/%.*/, "", eff)
        below = above = "-"
        if (from_wall != "") {
          below = sprintf("%.1f", 100 * from_divisions / from_wall / together)
          above = sprintf("%.1f", 100 * (divisions - from_divisions) / (wall - from_wall) / together)
        }
        printf "%s %s %.3f %.1f %.4g %.1f %.1f %.1f %.1f %s %s %s\n", round, path, wall, eff, rate,
               100 * together / (n * rate), 100 * (divisions / wall) / together, busy, while_busy,
               below, above, samples ? sprintf("%.2f", others / samples) : "-"
      }' "$tmp/report" | tee -a "$tmp/rounds" |
      awk -v n="$processors" -v from="$from" '{
        printf "round %s %-8s wall %.3f s  efficiency %.1f%%  one core %s  every processor at once " \
               "%.1f%% of %d x one core  the run against that %.1f%%  workers busy %.1f%%, %.1f%% " \
               "of a core while busy", $1, $2, $3, $4, $5, $6, n, $7, $8, $9
        if ($10 != "-") printf "  to %s %.1f%%, from there %.1f%% of every processor at once", from, $10, $11
        if ($12 != "-") printf "  other programs %s processors", $12
        print ""
      }'
  done
done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at end"
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
for path in "${paths[@]}"; do
  printf 'medians, %s: wall %.3f s, efficiency %.1f%%, the run against every processor at once %.1f%%\n' \
    "$path" "$(awk -v p="$path" '$2 == p { print $3 }' "$tmp/rounds" | median)" \
    "$(awk -v p="$path" '$2 == p { print $4 }' "$tmp/rounds" | median)" \
    "$(awk -v p="$path" '$2 == p { print $7 }' "$tmp/rounds" | median)"
done
printf 'median of the rounds'"'"' efficiency gaps (%s less %s): %.1f points\n' "${paths[1]}" "${paths[0]}" \
  "$(awk -v a="${paths[0]}" -v b="${paths[1]}" '$2 == a { e[$1] = $4 } $2 == b { print $4 - e[$1] }' "$tmp/rounds" | median)"
