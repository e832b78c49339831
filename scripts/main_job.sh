#!/usr/bin/env bash
# The main job: a folder recorded onto a virtual DVD recorder and verified,
# then the disc exported as an ISO. It starts a device service of its own on a
# private socket and state folder, so it needs no running service and leaves
# the user's virtual recorders alone.
#   scripts/main_job.sh [FOLDER] [OUTPUT.iso]
set -euo pipefail
cd "$(dirname "$0")/.."
B=build/default
FOLDER=${1:-engine/include}
OUT=${2:-build/main-job/disc.iso}
[ -d "$FOLDER" ] || { echo "main job: $FOLDER is not a folder" >&2; exit 2; }
mkdir -p "$(dirname "$OUT")"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/miru-main.XXXXXX")
export KOWDM_DEVICE="$WORK/KoWDMDevice0"
cleanup() {
  [ -f "$WORK/kowdmd.pid" ] && kill "$(cat "$WORK/kowdmd.pid")" 2>/dev/null || true
  for _ in $(seq 50); do [ -e "$KOWDM_DEVICE" ] || break; sleep 0.1; done
  rm -rf "$WORK"
}
trap cleanup EXIT

"$B/drivers/kowdm/service/kowdmd" --socket "$KOWDM_DEVICE" --state "$WORK/state" \
  --daemon --pid-file "$WORK/kowdmd.pid"
"$B/tools/kovirt/kovirt" insert 0 blank:dvd+rw
echo "main job: recording $FOLDER onto the virtual DVD+RW recorder h100t0, then verifying it"
"$B/tools/miru-cli/miru-cli" --transport 11 record h100t0 --files "$FOLDER" --volume "$(basename "$(realpath "$FOLDER")" | tr a-z A-Z | tr -c "A-Z0-9_\n" _ | cut -c1-32)" --mode sao --verify
"$B/tools/kovirt/kovirt" export 0 "$OUT"
echo "main job: the recorded disc is $(realpath "$OUT")"
if command -v isoinfo >/dev/null; then isoinfo -d -i "$OUT" | grep -E '^(Volume id|Volume size)'; fi
