#!/usr/bin/env bash
# Builds primesearch (Release) and runs it: the whole search, 2 to 50,000,000, which takes minutes.
#   scripts/run.sh [-j N] [-o FILE | --print] [-- ARGUMENTS]
# The search's output (its progress lines, then every prime on one line, about 27 MB) goes to
# FILE, build/primes.txt by default, or with --print (or -o -) to standard output, which then
# carries it alone. -j N builds with N jobs (default: CMAKE_BUILD_PARALLEL_LEVEL, or the build
# tool's own choice). What it will do and about how long goes to standard error first; the exit
# status is the program's. Arguments after -- go to the program.
set -euo pipefail
usage() {
  sed -n 's/^#   //p' "$0" >&2
  exit 2
}
output=""
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-}"
while [ $# -gt 0 ]; do
  case "$1" in
    -j) [ $# -ge 2 ] || usage; jobs="$2"; shift 2 ;;
    -j*) jobs="${1#-j}"; shift ;;
    -o | --output) [ $# -ge 2 ] || usage; output="$2"; shift 2 ;;
    --print) output=-; shift ;;
    --) shift; break ;;
    -h | --help) sed -n '2,8s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument '$1'" >&2; usage ;;
  esac
done
if [ -n "$jobs" ] && ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "run.sh: -j (or CMAKE_BUILD_PARALLEL_LEVEL) takes a number of jobs, from 1, not '$jobs'" >&2
  exit 2
fi
# A relative FILE is the caller's.
if [ -n "$output" ] && [ "$output" != - ]; then
  case "$output" in /*) ;; *) output="$PWD/$output" ;; esac
fi
cd "$(dirname "$0")/.."
[ -n "$output" ] || output="$PWD/build/primes.txt"

# The search's work is fixed: it took about 7m40s (460 s) on 15 processors, and its time goes
# nearly as one over the processors it may run on.
processors=$(nproc)
seconds=$((460 * 15 / processors))
if [ "$seconds" -ge 90 ]; then
  estimate="about $(((seconds + 30) / 60)) minutes"
else
  estimate="about $seconds seconds"
fi
# The estimate is for an idle machine: other work takes processors from the search.
read -r load _ </proc/loadavg
busy=""
[ "${load%.*}" -ge 1 ] && busy=", longer now that the load average is $load"
where="to $output"
[ "$output" = - ] && where="to standard output"
with="$jobs jobs"
[ -n "$jobs" ] || with="as many jobs as the build tool chooses"
echo "run.sh: building primesearch (Release) with $with, then running its whole search" \
  "(2 to 50,000,000) on $processors processors: $estimate on an idle machine (7m40s on 15)$busy;" \
  "its output (about 27 MB) goes $where" >&2

source scripts/dependencies.sh
ensure_packages "${BUILD_PACKAGES[@]}"
cmake --preset release >&2
build=(cmake --build --preset release)
[ -n "$jobs" ] && build+=(--parallel "$jobs")
"${build[@]}" >&2  # standard output is the program's alone
if [ "$output" = - ]; then
  exec build/release/search/primesearch "$@"
fi
mkdir -p "$(dirname "$output")"
echo "run.sh: writing the search's output to $output" >&2
start=$SECONDS
status=0
build/release/search/primesearch "$@" >"$output" || status=$?
echo "run.sh: primesearch ended with status $status after $((SECONDS - start)) s;" \
  "its output is in $output ($(wc -l <"$output") lines, $(wc -c <"$output") bytes)" >&2
exit "$status"
