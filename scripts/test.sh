#!/usr/bin/env bash
# Builds the tests and runs them: scripts/test.sh [PRESET], where PRESET is dev (the default),
# clang, asan or tsan. Warnings are errors when CI is set.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
source scripts/dependencies.sh
packages=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${MPI_PACKAGES[@]}")
[ "$preset" = clang ] && packages+=(clang)
ensure_packages "${packages[@]}"
werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake --preset "$preset" -DPRIMESEARCH_WERROR="$werror" >/dev/null
cmake --build --preset "$preset"
jobs=$(nproc)
ctest --preset "$preset" -j "$jobs"
