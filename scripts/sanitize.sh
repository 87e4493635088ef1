#!/usr/bin/env bash
# Sanitizer build and test run: `scripts/sanitize.sh` for ASan+UBSan, `scripts/sanitize.sh thread`
# for TSan. Extra arguments go to ctest (for instance -R redisdb).
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-address}
shift || true
scripts/install-deps.sh
case $kind in
  address) san="address,undefined" ;;
  thread) san="thread" ;;
  *) echo "usage: $0 [address|thread] [ctest args...]" >&2; exit 2 ;;
esac
scripts/build.sh "san-$kind" -DCMAKE_BUILD_TYPE=Debug -DMARLIT_SANITIZE="$san"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
cd "build/san-$kind"
ctest --output-on-failure -j "$(nproc)" --timeout 900 "$@"
