#!/usr/bin/env bash
# Whole-image benchmark of miru-cli image against the floors (cat of every file,
# tar | cat) and two peers (genisoimage -J, xorriso -as mkisofs -J) on the same
# trees. Trees and outputs live on a tmpfs, caches are warm, each figure is the
# median of three runs; peak RSS comes from /usr/bin/time. Note that cat copies
# inside the kernel (copy_file_range): one copy a byte, where a builder that
# reads into its buffer and writes from it makes two.
#   bash bench/fs_image.sh [build-dir]     (default build/default)
#   MIRU_BENCH_ONLY=udf bash bench/fs_image.sh   (tree 1 with UDF only)
# Tree 1: 20,000 files of 4 KiB in 200 folders and 4 files of 256 MiB.
# Tree 2: 200,000 files of 100 bytes in 1,000 folders.
# Tree 1 again with the UDF bridge (--fs 0x1050) against genisoimage -J -udf.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/default}
CLI=$BUILD/tools/miru-cli/miru-cli
[ -x "$CLI" ] || { echo "build miru-cli first ($CLI)"; exit 1; }
ROOT=${MIRU_BENCH_DIR:-/dev/shm/miru-fs-bench}
mkdir -p "$ROOT"
trap 'rm -rf "$ROOT/out"' EXIT

make_tree1() {
  local t=$ROOT/tree1
  [ -f "$t/.done" ] && return
  rm -rf "$t"; mkdir -p "$t"
  python3 - "$t" <<'EOF'
import os, sys
root = sys.argv[1]
block = os.urandom(4096)
for d in range(200):
    p = os.path.join(root, "dir%03d" % d)
    os.mkdir(p)
    for f in range(100):
        with open(os.path.join(p, "file%03d.bin" % f), "wb") as fh:
            fh.write(block[f:] + block[:f])
chunk = os.urandom(1 << 20)
for b in range(4):
    with open(os.path.join(root, "big%d.bin" % b), "wb") as fh:
        for _ in range(256):
            fh.write(chunk)
EOF
  touch "$t/.done"
}

make_tree2() {
  local t=$ROOT/tree2
  [ -f "$t/.done" ] && return
  rm -rf "$t"; mkdir -p "$t"
  python3 - "$t" <<'EOF'
import os, sys
root = sys.argv[1]
data = b"x" * 100
for d in range(1000):
    p = os.path.join(root, "dir%04d" % d)
    os.mkdir(p)
    for f in range(200):
        with open(os.path.join(p, "f%03d.txt" % f), "wb") as fh:
            fh.write(data)
EOF
  touch "$t/.done"
}

# Prints "seconds maxrss_kb" of one run of the command.
measure() {
  local log
  log=$(mktemp)
  /usr/bin/time -f "%e %M" -o "$log" bash -c "$1" >/dev/null 2>&1 || { echo "failed: $1" >&2; }
  cat "$log"
  rm -f "$log"
}

# Median of three: "seconds maxrss_kb".
median3() {
  local a b c
  a=$(measure "$1"); b=$(measure "$1"); c=$(measure "$1")
  printf '%s\n%s\n%s\n' "$a" "$b" "$c" | sort -n | sed -n 2p
}

run_tree() {
  local name=$1 tree=$ROOT/$1 floor=$2
  local out=$ROOT/out
  mkdir -p "$out"
  # Warm the cache.
  tar cf - -C "$tree" . | cat >/dev/null
  echo "== $name"
  local f m g x
  f=$(median3 "$floor")
  m=$(median3 "$CLI image --add '$tree=/' --volume BENCH -o '$out/miru.iso' 2>/dev/null")
  g=$(median3 "genisoimage -quiet -J -r -o '$out/geniso.iso' '$tree'")
  x=$(median3 "xorriso -as mkisofs -quiet -J -r -o '$out/xorriso.iso' '$tree'")
  local fs=${f%% *}
  for row in "floor:$f" "miru-cli:$m" "genisoimage:$g" "xorriso:$x"; do
    local label=${row%%:*} val=${row#*:}
    local secs=${val%% *} rss=${val##* }
    python3 -c "import sys; s,f=float(sys.argv[2]),float(sys.argv[3]); print('%-12s %8.2f s  %6.2fx floor  %7.1f MB peak RSS' % (sys.argv[1], s, s/f if f>0 else 0, int(sys.argv[4])/1024))" \
      "$label" "$secs" "$fs" "$rss"
  done
  rm -rf "$out"
}

# The UDF bridge on tree 1: miru-cli --fs 0x1050 (Level 1, Joliet, UDF 1.02)
# against genisoimage -J -udf, with the same cat floor.
run_udf() {
  local tree=$ROOT/tree1 out=$ROOT/out
  mkdir -p "$out"
  tar cf - -C "$tree" . | cat >/dev/null
  echo "== tree1 with UDF"
  local f m g
  f=$(median3 "find '$tree' -type f -print0 | xargs -0 cat > '$out/cat.bin'")
  m=$(median3 "$CLI image --add '$tree=/' --volume BENCH --fs 0x1050 -o '$out/miru.iso' 2>/dev/null")
  g=$(median3 "genisoimage -quiet -J -udf -o '$out/geniso.iso' '$tree'")
  local fs=${f%% *}
  for row in "floor:$f" "miru-cli:$m" "genisoimage:$g"; do
    local label=${row%%:*} val=${row#*:}
    local secs=${val%% *} rss=${val##* }
    python3 -c "import sys; s,f=float(sys.argv[2]),float(sys.argv[3]); print('%-12s %8.2f s  %6.2fx floor  %7.1f MB peak RSS' % (sys.argv[1], s, s/f if f>0 else 0, int(sys.argv[4])/1024))" \
      "$label" "$secs" "$fs" "$rss"
  done
  rm -rf "$out"
}

# MIRU_BENCH_ONLY=udf runs only the UDF comparison.
if [ "${MIRU_BENCH_ONLY:-}" = udf ]; then
  make_tree1
  run_udf
  exit 0
fi
make_tree1
make_tree2
run_tree tree1 "find '$ROOT/tree1' -type f -print0 | xargs -0 cat > '$ROOT/out/cat.bin'"
run_tree tree2 "tar cf - -C '$ROOT/tree2' . | cat > '$ROOT/out/tar.bin'"
run_udf
echo "== miru-cli's own start (no compressed audio loaded)"
start=$(median3 "$CLI --help")
echo "start        ${start%% *} s  $(( ${start##* } / 1024 )) MB peak RSS"
echo "== engine only (bench/fs_image_tree)"
[ -x "$BUILD/bench/fs_image_tree" ] && "$BUILD/bench/fs_image_tree" 2>/dev/null | tail -n 2
