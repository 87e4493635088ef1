#!/usr/bin/env bash
# Configures and builds into build/<name> (default: build/release). Extra arguments go to CMake.
# Usage: scripts/build.sh [name] [cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:-release}
shift || true
dir=build/$name
if [[ ! -f $dir/build.ninja ]]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
fi
cmake --build "$dir" -j "$(nproc)"
