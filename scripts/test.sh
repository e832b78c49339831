#!/usr/bin/env bash
# Sets up the machine and runs every test: the suite plain and under the
# sanitizers, then the fuzz targets for a short while each.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
JOBS=$(nproc)
status=0

run_suite() {
  local preset=$1
  echo "=== build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$JOBS"
  echo "=== tests: $preset"
  ctest --test-dir "build/$preset" --output-on-failure -j "$JOBS" --timeout 600 || status=1
}

run_suite ci
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite asan

echo "=== fuzz"
bash scripts/fuzz.sh 20 || status=1

exit $status
