#!/usr/bin/env bash
# The worker's main job, end to end on this machine with embedded defaults: installs and builds what
# is missing, starts Redis and the two stand-ins on free ports, runs three sample jobs through the
# worker and prints what happened. Stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
dir=$(scripts/configure.sh release)
cmake --build "$dir" -j "$(nproc)" --target marlit gateway-standin platform-standin >/dev/null
exec python3 demo/run_demo.py "$dir"
