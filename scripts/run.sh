#!/usr/bin/env bash
# Sets up the machine, builds MIRU and runs the main job: a folder recorded on
# a virtual DVD recorder of a device service the job starts itself, verified,
# and exported as an ISO (scripts/main_job.sh). Arguments after "--" go to
# miru-cli instead: bash scripts/run.sh -- drives
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
if [ "${1:-}" = "--" ]; then
  shift
  exec build/default/tools/miru-cli/miru-cli "$@"
fi
exec bash scripts/main_job.sh "$@"
