#!/usr/bin/env bash
# Sets up the machine and runs every test: the suite plain and under the
# sanitizers, then the fuzz targets for a short while each.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
JOBS=$(nproc)
status=0
passed=0
failed=0

# Counts from ctest's closing line "N% tests passed, F tests failed out of T".
count_results() {
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$1" | tail -n 1 || true)
  if [ -z "$line" ]; then failed=$((failed + 1)); return; fi
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}

run_suite() {
  local preset=$1
  echo "=== build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$JOBS"
  echo "=== tests: $preset"
  mkdir -p "build/$preset"
  local rc=0
  ctest --test-dir "build/$preset" --output-on-failure -j "$JOBS" --timeout 600 \
    2>&1 | tee "build/$preset/ctest.log" || rc=$?
  [ "$rc" -eq 0 ] || status=1
  count_results "build/$preset/ctest.log"
}

run_suite ci
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite asan

echo "=== fuzz"
if bash scripts/fuzz.sh 20; then passed=$((passed + 1)); else failed=$((failed + 1)); status=1; fi

# The output of each failed test again, at the end where a shortened log
# still shows it.
for preset in ci asan; do
  log="build/$preset/ctest.log"
  [ -f "$log" ] || continue
  awk -v preset="$preset" '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+:/ { show = ($0 ~ /\*\*\*(Failed|Timeout|Exception|Not Run)/); n = 0
      if (show) print "=== failed (" preset "): " $0; next }
    /^ *Start +[0-9]+:/ { show = 0; next }
    show && n < 80 { print; n++ }' "$log"
done

echo "=== summary (both configurations and the fuzz run)"
echo "$passed passed, $failed failed"
exit $status
