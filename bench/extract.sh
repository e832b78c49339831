#!/usr/bin/env bash
# Whole-process benchmark of miru-cli extract against dd of the recorder's
# backing data into the same folder (dd bs=1M conv=fdatasync), alternating,
# median of three runs each; peak RSS of miru-cli from /usr/bin/time.
#   bash bench/extract.sh [build-dir] [dvd-size-MiB] [cd-size-MiB]
# Defaults: build/default, a 4.4 GB DVD-ROM and a 700 MB CD of random data.
# Goals: extract at most 1.3 x dd; peak RSS at most cache x 1.2 + 32 MiB, and
# the CD's within 8 MiB of the DVD's.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/default}
DVD_MIB=${2:-4200}
CD_MIB=${3:-700}
CLI=$BUILD/tools/miru-cli/miru-cli
KOWDMD=$BUILD/drivers/kowdm/service/kowdmd
KOVIRT=$BUILD/tools/kovirt/kovirt
for p in "$CLI" "$KOWDMD" "$KOVIRT"; do [ -x "$p" ] || { echo "build it first: $p"; exit 1; }; done
ROOT=${MIRU_BENCH_DIR:-/var/tmp/miru-extract-bench}
CACHE_MIB=32  # miru-cli extract's default --cache
mkdir -p "$ROOT/out"
export KOWDM_DEVICE=$ROOT/sock/KoWDMDevice0
mkdir -p "$ROOT/sock" && chmod 700 "$ROOT/sock"
echo '{"drives": [{"personality": "dvd-burner"}]}' > "$ROOT/config.json"
"$KOWDMD" --daemon --pid-file "$ROOT/kowdmd.pid" --socket "$KOWDM_DEVICE" --state "$ROOT/state" \
  --config "$ROOT/config.json"
trap 'kill $(cat "$ROOT/kowdmd.pid") 2>/dev/null; rm -rf "$ROOT/out" "$ROOT/state"' EXIT

make_image() {  # name MiB
  local f=$ROOT/$1.iso
  [ -f "$f" ] && [ "$(stat -c %s "$f")" -eq $(( $2 * 1048576 )) ] && return
  head -c $(( $2 * 1048576 )) /dev/urandom > "$f"
}

median() { sort -n | sed -n 2p; }

run_pair() {  # name
  local iso=$ROOT/$1.iso ex=() dd_t=() rss=()
  "$KOVIRT" insert 0 "$iso" > /dev/null
  sleep 1
  for i in 1 2 3; do
    rm -rf "$ROOT/out"/*
    local t0 t1
    t0=$(date +%s.%N)
    /usr/bin/time -f %M -o "$ROOT/rss.txt" "$CLI" --transport 11 extract h100t0 "$ROOT/out/x.di" > /dev/null
    t1=$(date +%s.%N)
    ex+=("$(echo "$t1 - $t0" | bc)")
    rss+=("$(cat "$ROOT/rss.txt")")
    rm -rf "$ROOT/out"/*
    t0=$(date +%s.%N)
    dd if="$iso" of="$ROOT/out/x.iso" bs=1M conv=fdatasync status=none
    t1=$(date +%s.%N)
    dd_t+=("$(echo "$t1 - $t0" | bc)")
  done
  local e d r
  e=$(printf '%s\n' "${ex[@]}" | median)
  d=$(printf '%s\n' "${dd_t[@]}" | median)
  r=$(printf '%s\n' "${rss[@]}" | sort -n | tail -1)
  printf '%-4s extract %7.2f s   dd %7.2f s   ratio %.2f (goal <= 1.30)   peak RSS %d KiB (goal <= %d KiB)\n' \
    "$1" "$e" "$d" "$(echo "$e / $d" | bc -l)" "$r" $(( CACHE_MIB * 1024 * 12 / 10 + 32 * 1024 ))
  echo "$r" > "$ROOT/$1.rss"
}

make_image dvd "$DVD_MIB"
make_image cd "$CD_MIB"
run_pair dvd
run_pair cd
echo "RSS difference CD vs DVD: $(( $(cat "$ROOT/cd.rss") - $(cat "$ROOT/dvd.rss") )) KiB (goal within 8192)"
