#!/usr/bin/env bash
# Sanitizer build and test run: `scripts/sanitize.sh` for ASan+UBSan, `scripts/sanitize.sh thread`
# for TSan. `--concurrent` next builds and runs only the tests of the modules that run threads of
# their own (label `concurrent`). Extra arguments go to ctest (for instance -R redisdb);
# `--build-only` as the first of them builds the tree and runs nothing. The runtime options live in
# tests/support/sanitizer_options.cpp, built into every program of the tree, so the binaries the
# tests spawn run with them too; ASAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS still apply on top.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-address}
shift || true
concurrent=false
if [[ ${1:-} == --concurrent ]]; then
  concurrent=true
  shift
fi
build_only=false
if [[ ${1:-} == --build-only ]]; then
  build_only=true
  shift
fi
scripts/install-deps.sh
case $kind in
  address) san="address,undefined" ;;
  thread) san="thread" ;;
  *) echo "usage: $0 [address|thread] [--concurrent] [--build-only | ctest args...]" >&2; exit 2 ;;
esac
dir=build/san-$kind
selection=()
if $concurrent; then
  export MARLIT_TARGETS=marlit_concurrent_tests
  selection=(-L concurrent)
fi
# The tree's preset (CMakePresets.json) is applied again on each run, so that a tree configured
# before the preset changed follows it.
scripts/build.sh "san-$kind" -DMARLIT_SANITIZE="$san"
if $build_only; then
  exit 0
fi
cd "$dir"
# The fleet scenarios (several workers at once) stay out of the sanitizer run and its budget.
ctest --output-on-failure -j "$(nproc)" --timeout 900 -LE fleet "${selection[@]}" "$@"
