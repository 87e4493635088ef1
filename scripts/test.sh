#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test. Tests start their own servers
# (redis-server and the two stand-ins) on free loopback ports.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release
cd build/release
ctest --output-on-failure -j "$(nproc)" --timeout 600
