#!/usr/bin/env bash
# Builds the Debian package from the release build (CPack), checks it with lintian (an error
# fails, warnings are printed), installs it, tries each installed program, its manual page and
# the completion, then removes it and checks that nothing of it is left. The package's path is
# the one line on standard output. As root: it installs the package system-wide, and a package
# of this name installed already is left alone (the script stops).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/dependencies.sh
# CPack's DEB generator finds the libraries' packages with dpkg-shlibdeps (dpkg-dev) after
# telling the binaries apart with file.
ensure_packages "${BUILD_PACKAGES[@]}" "${MPI_PACKAGES[@]}" dpkg-dev file lintian bash-completion \
  man-db
if [ "$(id -u)" -ne 0 ]; then
  echo "scripts/package.sh installs and removes the package: run it as root" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
package=primesearch
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
  echo "$package is installed already; remove it first (apt-get remove $package)" >&2
  exit 1
fi

step() { echo "package: $*" >&2; }
fail() {
  echo "package: FAILED: $*" >&2
  exit 1
}

# Warnings are errors in CI, but for GCC 12's -Wrestrict on std::string's operator+ at -O3 (GCC
# bug 105329: it sees an overlap that cannot happen), which the release build alone meets; it
# is still printed.
werror=OFF
flags=""
if [ -n "${CI:-}" ]; then
  werror=ON
  flags=-Wno-error=restrict
fi
cmake --preset release -DPRIMESEARCH_WERROR="$werror" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build --preset release >&2
output=build/release/package
rm -rf "$output"
(cd build/release && cpack -G DEB -B "$PWD/package" >&2)
debs=("$output"/"$package"_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack left no single .deb in $output"
deb="$PWD/${debs[0]}"
step "built $deb"
dpkg-deb --info "$deb" >&2

# lintian's own status fails on an error; its warnings and notes (I:) are printed. (As root it
# complains of root, which is no tag.)
lintian --fail-on error --display-info "$deb" >&2 || fail "lintian found errors in $deb"
step "lintian: no errors"

installed=false
purge() {
  if $installed; then
    apt-get purge -y -q "$package" </dev/null >&2
    installed=false
  fi
}
trap purge EXIT
installed=true
# What it depends on and recommends is installed above, so that removing it leaves the machine as
# it was.
apt-get install -y -q "$deb" </dev/null >&2
step "installed: $(dpkg-query -W -f='${Package} ${Version} ${Status}' "$package")"
mapfile -t files < <(dpkg-query -L "$package" | while read -r file; do
  [ -d "$file" ] || echo "$file"
done)
programs=()
for file in "${files[@]}"; do
  [[ $file == /usr/bin/* ]] && programs+=("${file#/usr/bin/}")
done
step "files: ${#files[@]}, programs: ${programs[*]}"
for program in primesearch primesearch-bench; do
  [[ " ${programs[*]} " == *" $program "* ]] || fail "the package has no /usr/bin/$program"
done

# primesearch takes no arguments: --version is refused with its usage line and status 2. Its
# first progress line comes once 10,000 primes are in: the 10,000th prime is 104729, and with at
# most 20 checks outstanding at most 10,020 primes lie below the candidate it stands at, which is
# then no further than the 10,021st, 104959 (on two processors it stands at 104948 most often).
status=0
version=$(/usr/bin/primesearch --version 2>&1 </dev/null) || status=$?
[ "$status" -eq 2 ] && [[ $version == usage:* ]] ||
  fail "primesearch --version: status $status, '$version'; its usage line and 2 were expected"
step "primesearch --version (status $status): $version"
first=$( (/usr/bin/primesearch </dev/null || true) | head -n 1)
[[ $first =~ ^[0-9]+$ ]] && [ "$first" -ge 104729 ] && [ "$first" -le 104959 ] ||
  fail "primesearch's first progress line is '$first', not a candidate from 104729 to 104959"
step "primesearch: first progress line $first"

for program in primesearch-bench primesearch-mpi; do
  [[ " ${programs[*]} " == *" $program "* ]] || continue
  version=$(/usr/bin/"$program" --version </dev/null) || fail "$program --version failed"
  [[ $version == "$program "* ]] || fail "$program --version: '$version'"
  step "$program --version: $version"
done
verdict() {  # the report on standard input: its verdict line, when it says PASSED
  grep -E '^Verdict: .* PASSED$'
}
report=$(/usr/bin/primesearch-bench --limit 100000 --quiet 2>&1 </dev/null) ||
  fail "primesearch-bench --limit 100000 --quiet: status $?: $report"
line=$(verdict <<<"$report") || fail "primesearch-bench's report has no PASSED verdict: $report"
step "primesearch-bench --limit 100000 --quiet: $line"
if [[ " ${programs[*]} " == *" primesearch-mpi "* ]]; then
  report=$(mpirun --oversubscribe --allow-run-as-root -np 2 /usr/bin/primesearch-mpi \
    --limit 100000 --workers 1 --quiet 2>&1 </dev/null) ||
    fail "primesearch-mpi on 2 ranks: status $?: $report"
  line=$(verdict <<<"$report") || fail "primesearch-mpi's report has no PASSED verdict: $report"
  step "mpirun -np 2 primesearch-mpi --limit 100000 --workers 1 --quiet: $line"
fi

for program in "${programs[@]}"; do
  page=$(man -w "$program") || fail "man -w $program finds no page"
  [ "$page" = "/usr/share/man/man1/$program.1.gz" ] || fail "man -w $program: $page"
  step "man -w $program: $page"
done

# The completion as bash-completion loads it on first use, then what it offers: every option
# that --help lists (and no other), and the trial-division paths that --help names.
completion=$(bash --norc --noprofile -c '
  source /usr/share/bash-completion/bash_completion
  _completion_loader primesearch-bench
  complete -p primesearch-bench
  offer() {  # a command line, then its words as bash splits them, the last one being completed
    COMP_LINE=$1
    COMP_POINT=${#COMP_LINE}
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMPREPLY=()
    _primesearch_bench primesearch-bench "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | paste -sd " " -
  }
  offer "primesearch-bench --" primesearch-bench --
  offer "primesearch-bench compare --" primesearch-bench compare --
  offer "primesearch-bench --path " primesearch-bench --path ""
  offer "primesearch-bench --progress=a" primesearch-bench --progress = a
  offer "primesearch-bench --pin " primesearch-bench --pin ""
  offer "primesearch-bench --verify " primesearch-bench --verify ""
' </dev/null) || fail "the completion does not load in bash"
{ read -r registered; read -r options; read -r compare_options; read -r paths; read -r progress
  read -r pin; read -r verify; } <<<"$completion"
[ "$registered" = "complete -F _primesearch_bench primesearch-bench" ] ||
  fail "complete -p primesearch-bench: '$registered'"
step "completion: $registered"
listed() {  # the long options of a --help on standard input
  grep -oE '^  (-h,)?--[a-z][a-z-]*' | sed 's/^ *\(-h,\)\{0,1\}//' | sort | paste -sd ' ' -
}
help_options=$(/usr/bin/primesearch-bench --help | listed)
[ "$options" = "$help_options" ] ||
  fail "the completion offers '$options', --help lists '$help_options'"
help_options=$(/usr/bin/primesearch-bench compare --help | listed)
[ "$compare_options" = "$help_options" ] ||
  fail "the completion of compare offers '$compare_options', its --help lists '$help_options'"
for path in $(/usr/bin/primesearch-bench --help | sed -n 's/.*trial-division path: \([a-z0-9, ]*\) (.*/\1/p' |
  tr -d ,); do
  [[ " $paths " == *" $path "* ]] || fail "the completion of --path offers '$paths', not $path"
done
[ "$progress" = "always auto" ] || fail "the completion of --progress=a: '$progress'"
[ "$pin" = "compact spread" ] || fail "the completion of --pin: '$pin'"
[ "$verify" = "each" ] || fail "the completion of --verify: '$verify'"
step "completion offers: --path $paths; --progress=a $progress; --pin $pin; --verify $verify"

apt-get purge -y -q "$package" </dev/null >&2
installed=false
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed'; then
  fail "$package is still installed after apt-get purge"
fi
left=()
for file in "${files[@]}" /usr/share/doc/"$package"; do
  [ -e "$file" ] && left+=("$file")
done
[ ${#left[@]} -eq 0 ] || fail "left behind after removal: ${left[*]}"
step "removed: none of its ${#files[@]} files is left"
echo "$deb"
