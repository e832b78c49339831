#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (every library they link carries the
# coverage instrumentation too) and runs each for the given number of seconds
# on a fresh corpus beside its seeds. A target fails the run when it finds a
# fault, or when its coverage does not grow past what its seeds reach: a blind
# fuzzer is a fault of the fuzzer. The log shows each target's coverage.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-20}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" --target fuzz_all
shopt -s nullglob
targets=(build/fuzz/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then echo "no fuzz targets"; exit 0; fi
status=0
for t in "${targets[@]}"; do
  [ -x "$t" ] || continue
  name=$(basename "$t")
  corpus="build/fuzz/corpus/$name"
  log="build/fuzz/$name.log"
  # The corpus of an earlier run would count as seeds and hide a blind run.
  rm -rf "$corpus"
  mkdir -p "$corpus" build/fuzz/artifacts
  dirs=("$corpus")
  seeds="fuzz/seeds/${name#fuzz_}"
  [ -d "$seeds" ] && dirs+=("$seeds")
  # A target's own libFuzzer flags (say -max_len for inputs longer than its
  # seeds) stand in fuzz/<name>.options, words separated by white space.
  extra=()
  options="fuzz/${name#fuzz_}.options"
  if [ -f "$options" ]; then read -r -d '' -a extra <"$options" || true; fi
  if ! "$t" -max_total_time="$SECONDS_EACH" -print_final_stats=0 "${extra[@]}" \
       -artifact_prefix=build/fuzz/artifacts/ "${dirs[@]}" >"$log" 2>&1; then
    echo "$name found a fault (input kept in build/fuzz/artifacts/):"
    tail -n 40 "$log"
    status=1
    continue
  fi
  # "#N INITED cov: C ..." once the seeds ran, "#N DONE cov: C ..." at the end.
  seeded=$(grep -m1 -oE 'INITED cov: [0-9]+' "$log" | grep -oE '[0-9]+$' || true)
  final=$(grep -oE '(DONE|pulse|NEW|REDUCE|RELOAD) +cov: [0-9]+' "$log" | tail -n 1 | grep -oE '[0-9]+$' || true)
  if [ -z "$seeded" ] || [ -z "$final" ]; then
    echo "$name: no coverage figures in its log ($log)"
    status=1
  elif [ "$final" -le "$seeded" ]; then
    echo "$name: cov: $final, no growth past its seeds (cov: $seeded) in ${SECONDS_EACH}s: the fuzzer is blind"
    status=1
  else
    echo "$name: cov: $seeded -> $final ($(tail -n 1 "$log"))"
  fi
done
exit $status
