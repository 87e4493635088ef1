#!/usr/bin/env bash
# Configures (scripts/configure.sh, presets in CMakePresets.json) and builds into build/<name>
# (default: build/release). Extra arguments go to CMake.
# Usage: scripts/build.sh [name] [cmake args...]; MARLIT_TARGETS="a b" builds only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$(scripts/configure.sh "$@")
targets=()
for target in ${MARLIT_TARGETS:-}; do targets+=(--target "$target"); done
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
