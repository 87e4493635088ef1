#!/usr/bin/env bash
# Configures a build tree from a preset of CMakePresets.json (release, san-address, san-thread,
# fuzz) when the tree has not been configured yet, or again when CMake arguments are given.
# A name that is no preset gets a release tree of that name. Prints the tree's folder.
# Usage: scripts/configure.sh [name] [-B dir] [cmake args...]
set -euo pipefail
cd "$(dirname "$0")/.."
name=${1:-release}
shift || true
preset=$name
dir=build/$name
if ! cmake --list-presets 2>/dev/null | grep -q "^  \"$name\""; then
  preset=release
fi
if [[ ${1:-} == -B ]]; then
  dir=$2
  shift 2
fi
# ccache, when present, lets several work trees of the project share compiled objects.
if command -v ccache >/dev/null; then
  export MARLIT_COMPILER_LAUNCHER=ccache
fi
if [[ ! -f $dir/build.ninja || $# -gt 0 ]]; then
  cmake --preset "$preset" -B "$dir" "$@" >/dev/null
fi
echo "$dir"
