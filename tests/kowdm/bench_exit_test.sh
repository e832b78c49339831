#!/bin/sh
# kowdm_throughput must end non-zero when the service it measures goes away while it
# measures. Usage: bench_exit_test.sh PATH-TO-kowdm_throughput
set -u
bench=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The drive's trace shows in the service's log when the measured commands (opcode FF)
# arrive; only then is the service killed.
KOWDM_DRIVE_TRACE=1 "$bench" --benchmark_filter=BM_TransportOnly >"$work/out" 2>&1 &
pid=$!
child=""
i=0
while [ $i -lt 600 ]; do
  child=$(pgrep -P "$pid" -x kowdmd || true)
  if [ -n "$child" ]; then
    log=$(readlink "/proc/$child/fd/2" 2>/dev/null || true)
    if [ -n "$log" ] && grep -q ': FF' "$log" 2>/dev/null; then break; fi
  fi
  i=$((i + 1))
  sleep 0.05
done
[ -n "$child" ] || { echo "the benchmark started no service"; kill "$pid"; exit 1; }
kill -9 "$child"
wait "$pid"
rc=$?
cat "$work/out"
if [ "$rc" -eq 0 ]; then echo "exit code 0 after the service went away"; exit 1; fi
grep -q "the service closed the connection" "$work/out" || { echo "no error reported"; exit 1; }
echo "exit code $rc"
