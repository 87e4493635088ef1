#!/usr/bin/env bash
# Configures and builds into build/<name> (default: build/release). Extra arguments go to CMake.
# Usage: scripts/build.sh [name] [cmake args...]; MARLIT_TARGETS="a b" builds only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:-release}
shift || true
dir=build/$name
launcher=()
# ccache, when present, lets several work trees of the project share compiled objects.
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
if [[ ! -f $dir/build.ninja ]]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
fi
targets=()
for target in ${MARLIT_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
