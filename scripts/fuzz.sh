#!/usr/bin/env bash
# Builds the fuzz targets (the fuzz preset) and runs each on its seeds in fuzz/corpus/ for a
# bounded time, two at a time: scripts/fuzz.sh [SECONDS] [TARGET...], 20 seconds each and every
# target by default. What a run finds is kept in build/fuzz/corpus/TARGET, so that the next run
# starts from there; the seeds in the repository stay as they are. A crash, a leak, undefined
# behaviour, an input slower than the timeout or a run past the memory limit fails the script,
# with the input that did it in build/fuzz/findings/ and the command that repeats it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
shift || true
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(checkpoint_fuzzer report_fuzzer bench_command_line_fuzzer)
source scripts/dependencies.sh
ensure_packages "${BUILD_PACKAGES[@]}" clang libclang-rt-dev
werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake --preset fuzz -DPRIMESEARCH_WERROR="$werror" >/dev/null
cmake --build --preset fuzz

binaries=build/fuzz/fuzz
findings=build/fuzz/findings
mkdir -p "$findings"
run_target() {  # target, seconds
  local target="$1" corpus="build/fuzz/corpus/$1" log="$findings/$1.log"
  mkdir -p "$corpus"
  # The readers say why they refuse on standard error, and --help writes to standard output:
  # both closed (libFuzzer keeps its own report), or the log would be mostly those.
  if "$binaries/$target" -max_total_time="$2" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
    -print_final_stats=1 -artifact_prefix="$findings/$target-" \
    "$corpus" "fuzz/corpus/${target%_fuzzer}" >"$log" 2>&1; then
    echo "$target: $(grep -E '^#[0-9]+.*DONE' "$log" | tail -1)"
  else
    echo "$target: FAILED; the input is in $findings/$target-*, the report in $log" >&2
    grep -E 'ERROR|SUMMARY|Test unit written' "$log" >&2 || tail -20 "$log" >&2
    echo "repeat with: $binaries/$target $findings/$target-<input>" >&2
    return 1
  fi
}
export -f run_target
export binaries findings
printf '%s\n' "${targets[@]}" | xargs -P 2 -I{} bash -c "run_target {} $seconds"
echo "fuzz: ${#targets[@]} targets, ${seconds} s each, nothing found"
