#!/usr/bin/env bash
# Runs a fixed list of commands of primesearch-bench and primesearch-mpi from BIN (a folder holding
# primesearch, primesearch-bench and primesearch-mpi) and stores what each wrote, with the figures
# that differ from run to run masked, in OUT: two builds behave alike when their OUT folders are the
# same (diff -r). Usage: scripts/compare-outputs.sh BIN OUT
#
# What is masked: every number in the reports (timings, rates, the checks each thread took, load
# figures), but the counts that the limit decides (candidates, primes, the candidate reached) and
# the search output, which are kept whole; the build's version and commit; the folder of the run;
# and a soak's repeated lines, which come as many times as its time allows.
set -euo pipefail
[ $# = 2 ] || { echo "usage: $0 BIN OUT" >&2; exit 2; }
bin="$(cd "$1" && pwd)"
mkdir -p "$2"
out="$(cd "$2" && pwd)"
fixtures="$(cd "$(dirname "$0")/../tests/fixtures" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
bench="$bin/primesearch-bench"
mpi="$bin/primesearch-mpi"
version="$("$bench" --version | awk '{print $2}')"

# Numbers become '#', runs of blanks one blank, repeated lines one line; the lines that depend on
# the machine's load at the moment go.
mask_text() {
  sed -E -e "s#$work#WORK#g" -e "s#$bin#BIN#g" -e "s#$version#VERSION#g" \
    -e '/load average/d' \
    -e 's/[0-9]+(\.[0-9]+)?(e[+-]?[0-9]+)?/#/g' -e 's/[[:space:]]+/ /g' | uniq
}

# The search output of more than one thread comes in the order of receipt, which the threads
# decide: the progress lines are counted, the primes listed in order. One thread's output is kept
# whole (exact_output set).
mask_search_output() {
  if [ -n "${exact_output:-}" ]; then
    cat
  else
    local text
    text="$(cat)"
    echo "progress lines: $(grep -vc '^\[' <<<"$text" || true)"
    echo "list lines: $(grep -c '^\[' <<<"$text" || true)"
    echo "the list in order: $(grep '^\[' <<<"$text" | tr -d '[]' | tr ' ' '\n' | sort -n | md5sum)"
  fi
}

# The same for a JSON report, by key: the counts the limit decides stay, every other number goes.
mask_json() {
  python3 - "$1" "$work" "$bin" "$version" <<'EOF'
import json, sys
kept = {"limit", "candidates", "primes", "reached", "task_limit", "workers", "threads",
        "repetitions", "progress_interval", "exit_status", "from", "progress_lines",
        "block_size", "ranks", "wrong_verdicts", "errors_kept"}
path, work, bin_, version = sys.argv[1:]
# A soak's last pass ends where its time runs out, a resumed run goes on from where a signal
# stopped the run before: none of their counts is fixed.
if any(word in path.rsplit("/", 1)[-1] for word in ("soak", "resumed")):
    kept = {"limit", "task_limit", "workers", "threads", "progress_interval"}
def mask(value, key=None):
    if isinstance(value, dict) and value and all(k.isdigit() for k in value):
        # By processor: which processors the threads ran on is the system's choice.
        return {"#": sorted({json.dumps(mask(v)) for v in value.values()})}
    if isinstance(value, dict):
        return {k: mask(v, k) for k, v in value.items() if k not in ("load_average", "warnings")}
    if isinstance(value, list):
        items = [mask(v, key) for v in value]
        collapsed = [v for i, v in enumerate(items) if i == 0 or v != items[i - 1]]
        return collapsed if key in ("runs", "samples", "command_line") else items
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, (int, float)):
        return value if key in kept else "#"
    if isinstance(value, str):
        if key in ("started_at_utc", "explanation"):
            return "#"
        return value.replace(work, "WORK").replace(bin_, "BIN").replace(version, "VERSION")
    return value
with open(path) as f:
    document = json.load(f)
for key in ("commit", "version"):
    document.get("program", {}).pop(key, None)
print(json.dumps(mask(document), indent=1, sort_keys=True))
EOF
}

# run NAME COMMAND...: the command's status, its standard output whole (the search output) and
# its standard error masked, then every file it left in the run's folder, masked by kind.
run() {
  local name="$1"
  shift
  rm -rf "$work/files" && mkdir -p "$work/files"
  local status=0
  (cd "$work/files" && taskset -c 0-9 "$@" >"$work/stdout" 2>"$work/stderr") || status=$?
  {
    echo "status: $status"
    echo "--- stdout"
    if [ -n "${stdout_elsewhere:-}" ]; then
      echo "(below, with the run before)"
    else
      mask_search_output <"$work/stdout"
    fi
    echo "--- stderr"
    if [ -n "${baseline_compared:-}" ]; then
      # Beside the wall time and the rate, which the threshold decides, a figure of two runs of
      # the same build may differ significantly either way.
      mask_text <"$work/stderr" | grep -v 'does not decide' | sed -e 's/; worse beside them.*//' -e 's/[+-]#%/#%/g'
    else
      mask_text <"$work/stderr"
    fi
    for file in "$work"/files/*; do
      [ -e "$file" ] || continue
      echo "--- file $(basename "$file")"
      case "$file" in
        *.json) mask_json "$file" ;;
        *.svg) mask_text <"$file" | sed -E 's/#([ ,]+#)+/#.../g' | sort -u ;;
        *.state) echo "(state file present)" ;;
        *) mask_search_output <"$file" ;;
      esac
    done
  } >"$out/$name.txt"
}

small=(--limit 300000 --workers 3)

exact_output=1 run 01-search-output-one-thread "$bench" --limit 300000 --workers 0
run 01-search-output "$bench" "${small[@]}"
run 02-human-report "$bench" "${small[@]}" --quiet --repetitions 3
run 03-stats "$bench" "${small[@]}" --quiet --stats --repetitions 2
run 04-json "$bench" "${small[@]}" --quiet --json report.json
run 05-paths "$bench" --limit 200000 --workers 0 --path scalar --task-limit 5 --quiet --json r.json
run 06-portable "$bench" --limit 200000 --workers 2 --path portable --stats
run 07-pin-compact "$bench" "${small[@]}" --quiet --pin compact --json r.json
run 08-pin-spread "$bench" "${small[@]}" --quiet --pin spread --stats
run 09-progress-always "$bench" "${small[@]}" --quiet --progress always --progress never
run 10-sweep "$bench" --limit 200000 --sweep-workers 1,2,4 --repetitions 2 --plot sweep.svg \
  --json sweep.json
run 11-sweep-past-processors "$bench" --limit 100000 --sweep-workers 2,12,16 --stats
run 12-soak "$bench" --limit 3000000 --workers 3 --quiet --duration 1.5s --sample-every 0.5s --plot soak.svg \
  --json soak.json
run 13-verify-each "$bench" "${small[@]}" --quiet --verify each --repetitions 2
run 14-verify-soak "$bench" --limit 3000000 --workers 3 --quiet --verify each --stop-on-error --duration 1s \
  --json soak-verified.json
run 15-one-core-number "$bench" "${small[@]}" --quiet --one-core-rate 2e9 --json r.json
cp "$fixtures/compare_old.json" "$work/old.json"
run 16-one-core-file "$bench" "${small[@]}" --quiet --one-core-rate "$work/old.json" --stats
taskset -c 0-9 "$bench" "${small[@]}" --quiet --repetitions 5 --one-core-rate 2e9 \
  --json "$work/base.json" 2>/dev/null
baseline_compared=1 run 17-baseline "$bench" "${small[@]}" --quiet --repetitions 5 --one-core-rate 2e9 \
  --baseline "$work/base.json" --threshold 1000
run 18-baseline-refused "$bench" --limit 100000 --quiet --baseline "$work/base.json"
run 19-compare-text "$bench" compare "$fixtures/compare_old.json" "$fixtures/compare_slower.json"
run 20-compare-markdown "$bench" compare "$fixtures/compare_old.json" \
  "$fixtures/compare_slower.json" --format markdown
run 21-compare-csv "$bench" compare "$fixtures/compare_old.json" "$fixtures/compare_same.json" \
  --format csv --threshold 5
run 22-compare-refused "$bench" compare "$fixtures/compare_old.json" \
  "$fixtures/compare_other_limit.json"
run 23-compare-forced "$bench" compare "$fixtures/compare_old.json" \
  "$fixtures/compare_other_limit.json" --force
run 24-compare-usage "$bench" compare "$fixtures/compare_old.json"

# A checkpointed run stopped by SIGINT once its first save is on the disk, then resumed to the
# end: the two outputs together are the whole search output.
checkpointed=(--limit 3000000 --checkpoint "$work/run.state" --checkpoint-every 0.3s --progress never)
rm -f "$work/run.state"
(cd "$work" && exec taskset -c 0-9 "$bench" "${checkpointed[@]}" >"$work/first.out" \
  2>"$work/first.err") &
first=$!
for _ in $(seq 300); do [ -e "$work/run.state" ] && break; sleep 0.05; done
sleep 0.2
kill -INT "$first"
first_status=0
wait "$first" || first_status=$?
stdout_elsewhere=1 run 25-checkpoint-resumed "$bench" "${checkpointed[@]}" --json resumed.json
{
  echo "first status: $first_status"
  mask_text <"$work/first.err"
  echo "--- both outputs"
  cat "$work/first.out" "$work/stdout" | mask_search_output | md5sum
} >"$out/26-checkpoint-interrupted.txt"
run 27-checkpoint-fresh "$bench" --limit 200000 --quiet --checkpoint "$work/fresh.state" --fresh \
  --stats
printf 'not a state' >"$work/broken.state"
run 28-checkpoint-refused "$bench" --limit 200000 --quiet --checkpoint "$work/broken.state"

# Usage errors: each check of the command line.
run 29-usage-sweep-checkpoint "$bench" --sweep-workers 1,2 --checkpoint x.state
run 30-usage-threshold "$bench" --threshold 5
run 31-usage-plot "$bench" --plot x.svg
run 32-usage-duration "$bench" --duration 1s --repetitions 2
run 33-usage-duration-sweep "$bench" --duration 1s --sweep-workers 1,2
run 34-usage-stop-on-error "$bench" --stop-on-error
run 35-usage-bad-list "$bench" --sweep-workers 1,1
run 36-usage-json-folder "$bench" --limit 1000 --json /nonexistent/r.json
run 37-usage-baseline "$bench" --baseline "$work/broken.state"
run 38-usage-one-core "$bench" --one-core-rate fast
run 39-usage-unknown "$bench" --limt 5
run 40-help "$bench" --help
run 41-version "$bench" --version
run 42-output-full sh -c "'$bench' --limit 100000 --workers 1 --stats >/dev/full"
run 43-output-closed sh -c "'$bench' --limit 100000 --workers 1 >&-"
run 44-stats-checkpoint-every "$bench" --limit 200000 --quiet --checkpoint-every 1s

mpirun=(mpirun --allow-run-as-root --bind-to none -np 2)
run 45-mpi-output "${mpirun[@]}" "$mpi" --limit 300000 --workers 2
run 46-mpi-json "${mpirun[@]}" "$mpi" --limit 300000 --workers 2 --quiet --repetitions 2 \
  --json mpi.json --block-size 1000
run 47-mpi-stats "${mpirun[@]}" "$mpi" --limit 300000 --workers 2 --quiet --stats
run 48-mpi-output-file "${mpirun[@]}" "$mpi" --limit 200000 --workers 1 --output list.txt
run 49-mpi-checkpoint "${mpirun[@]}" "$mpi" --limit 200000 --workers 1 --quiet \
  --checkpoint "$work/mpi.state" --checkpoint-every 0.1s
run 50-mpi-usage "$mpi" --block-size 0
run 51-primesearch-usage "$bin/primesearch" extra
echo "outputs in $out"
