#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-20}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"
shopt -s nullglob
targets=(build/fuzz/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then echo "no fuzz targets"; exit 0; fi
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds="fuzz/seeds/${name#fuzz_}"
  echo "--- $name (${SECONDS_EACH}s)"
  if [ -d "$seeds" ]; then
    "$t" -max_total_time="$SECONDS_EACH" -print_final_stats=0 "$corpus" "$seeds" 2>&1 | tail -n 3
  else
    "$t" -max_total_time="$SECONDS_EACH" -print_final_stats=0 "$corpus" 2>&1 | tail -n 3
  fi
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "$name found a fault"; exit 1; }
done
