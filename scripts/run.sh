#!/usr/bin/env bash
# Sets up the machine, builds MIRU and runs the main job: starts the engine,
# prints its build text and the transport it opened, and stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
if [ $# -eq 0 ]; then set -- info; fi
exec build/default/tools/miru-cli/miru-cli "$@"
