#!/usr/bin/env bash
# Builds primesearch (Release) and runs it; arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/dependencies.sh
ensure_packages "${BUILD_PACKAGES[@]}"
cmake --preset release >&2
cmake --build --preset release >&2  # standard output is the program's alone
exec build/release/search/primesearch "$@"
