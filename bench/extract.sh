#!/usr/bin/env bash
# Whole-process benchmark of miru-cli extract against dd of the recorder's
# backing data into the same folder (dd bs=1M conv=fdatasync), alternating,
# median of three runs each; peak RSS of miru-cli from /usr/bin/time.
#   bash bench/extract.sh [build-dir] [dvd-size-MiB] [cd-size-MiB]
# Defaults: build/default, a 4.4 GB DVD-ROM and a 700 MB CD of random data.
# Goals: extract at most 1.3 x dd; peak RSS at most cache x 1.2 + 32 MiB, and
# the CD's within 8 MiB of the DVD's.
# First, the checks too costly for the test suite (over a minute on two cores):
# a 4.4 GB genisoimage ISO of sparse files extracted split and with --no-split;
# the parts joined equal the ISO, no part is over 524288 sectors, isoinfo and
# xorriso read the image, di-check passes. Skip them with MIRU_BENCH_CHECKS=0.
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
trap 'kill $(cat "$ROOT/kowdmd.pid") 2>/dev/null; rm -rf "$ROOT/out" "$ROOT/state" "$ROOT/DVD44.iso" "$ROOT/DVD44-src"' EXIT

make_image() {  # name MiB
  local f=$ROOT/$1.iso
  [ -f "$f" ] && [ "$(stat -c %s "$f")" -eq $(( $2 * 1048576 )) ] && return
  head -c $(( $2 * 1048576 )) /dev/urandom > "$f"
}

median() { sort -n | sed -n 2p; }

fail() { echo "CHECK FAILED: $*"; exit 1; }

# A genisoimage ISO of 1 GB sparse files with a marker every 511 sectors (a
# sector read twice, skipped or misplaced moves one), piped through dd's sparse
# mode so only the markers take disk space; its last file tells the image's end.
make_sparse_iso() {  # name MB
  local src=$ROOT/$1-src left=$(( $2 * 1000000 )) i=0
  rm -rf "$src" && mkdir -p "$src"
  while [ "$left" -gt 0 ]; do
    local size=$(( left < 1000000000 ? left : 1000000000 )) off=0
    truncate -s "$size" "$src/part$i.bin"
    while [ $(( off + 2048 )) -le "$size" ]; do
      printf '%s file %d at %d' "$1" "$i" "$off" | dd of="$src/part$i.bin" bs=2048 seek=$(( off / 2048 )) conv=notrunc,sync status=none
      off=$(( off + 511 * 2048 ))
    done
    left=$(( left - size )); i=$(( i + 1 ))
  done
  echo "the last file of $1" > "$src/zz_tail.txt"
  genisoimage -quiet -r -V "$1" -o /dev/stdout "$src" | dd of="$ROOT/$1.iso" bs=1M conv=sparse status=none
  rm -rf "$src"
}

check_image() {  # descriptor volume iso split(1|0) expected-parts
  local di=$1 parts=() c
  for c in {a..z}; do [ -f "${di}01$c" ] && parts+=("${di}01$c") || break; done
  [ "${#parts[@]}" -eq "$5" ] || fail "$di has ${#parts[@]} parts, not $5"
  if [ "$4" = 1 ]; then
    local n=0 s
    for p in "${parts[@]}"; do
      s=$(( $(stat -c %s "$p") / 2048 )); n=$(( n + 1 ))
      [ "$s" -le 524288 ] || fail "$p holds $s sectors, over 524288"
      [ "$n" -eq "${#parts[@]}" ] || [ "$s" -eq 524288 ] || fail "$p is not a full part, yet not the last"
    done
  fi
  cat "${parts[@]}" | cmp -s - "$3" || fail "the parts of $di joined differ from $3"
  local sectors=$(( $(stat -c %s "$3") / 2048 ))
  # Whole outputs first: grep -q leaving a pipe early would fail it under pipefail.
  local pvd tree
  pvd=$(isoinfo -d -i "${parts[0]}") || fail "isoinfo cannot read ${parts[0]}"
  grep -q "Volume id: $2" <<< "$pvd" || fail "isoinfo reads no volume id from ${parts[0]}"
  grep -q "Volume size is: $sectors\$" <<< "$pvd" || fail "isoinfo: wrong volume size"
  tree=$(xorriso -indev "${parts[0]}" -ls / 2>/dev/null) || fail "xorriso cannot read ${parts[0]}"
  grep -q zz_tail.txt <<< "$tree" || fail "xorriso reads no tree from ${parts[0]}"
  "$CLI" --transport 11 di-check "$di" > /dev/null || fail "di-check refuses $di"
  ! grep -q "^Length Of Layer 0" "$di" || fail "a one-layer disc got a layer break"
  echo "ok   $di: ${#parts[@]} part(s), $sectors sectors"
}

run_checks() {
  make_sparse_iso DVD44 4400
  "$KOVIRT" insert 0 "$ROOT/DVD44.iso" > /dev/null
  sleep 1
  rm -rf "$ROOT/out"/*
  "$CLI" --transport 11 extract h100t0 "$ROOT/out/big.di" > /dev/null || fail "extract of the 4.4 GB DVD"
  check_image "$ROOT/out/big.di" DVD44 "$ROOT/DVD44.iso" 1 5
  rm -rf "$ROOT/out"/*
  "$CLI" --transport 11 extract --no-split h100t0 "$ROOT/out/whole.di" > /dev/null || fail "extract --no-split"
  check_image "$ROOT/out/whole.di" DVD44 "$ROOT/DVD44.iso" 0 1
  [ "$(isoinfo -i "$ROOT/out/whole.di01a" -x '/ZZ_TAIL.TXT;1')" = "the last file of DVD44" ] ||
    fail "isoinfo cannot read the image's last file"
  xorriso -osirrox on -indev "$ROOT/out/whole.di01a" -extract /zz_tail.txt "$ROOT/tail.txt" > /dev/null 2>&1 &&
    grep -q "the last file of DVD44" "$ROOT/tail.txt" || fail "xorriso cannot read the image's last file"
  rm -rf "$ROOT/out"/* "$ROOT/tail.txt" "$ROOT/DVD44.iso"
}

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

[ "${MIRU_BENCH_CHECKS:-1}" = 0 ] || run_checks
make_image dvd "$DVD_MIB"
make_image cd "$CD_MIB"
run_pair dvd
run_pair cd
echo "RSS difference CD vs DVD: $(( $(cat "$ROOT/cd.rss") - $(cat "$ROOT/dvd.rss") )) KiB (goal within 8192)"
