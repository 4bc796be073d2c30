#!/usr/bin/env bash
# Builds the tests and runs them: scripts/test.sh [PRESET], where PRESET is dev (the default),
# clang, asan, tsan, or aarch64 (a cross build whose tests run under an emulator, on a host of
# another architecture). Warnings are errors when CI is set.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-dev}"
source scripts/dependencies.sh
if [ "$preset" = aarch64 ]; then
  if [ "$(uname -m)" = aarch64 ]; then
    echo "this machine is aarch64: scripts/test.sh builds and tests natively" >&2
    exit 2
  fi
  ensure_architecture arm64
  packages=("${BUILD_PACKAGES[@]}" "${AARCH64_PACKAGES[@]}")
else
  packages=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${MPI_PACKAGES[@]}")
fi
[ "$preset" = clang ] && packages+=(clang)
ensure_packages "${packages[@]}"
werror=OFF
[ -n "${CI:-}" ] && werror=ON
cmake --preset "$preset" -DPRIMESEARCH_WERROR="$werror" >/dev/null
cmake --build --preset "$preset"
jobs=$(nproc)
ctest --preset "$preset" -j "$jobs"
