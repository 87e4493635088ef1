#!/usr/bin/env bash
# Compares DoScript with Node.js on the same machine: runs bench/script/script_bench and
# node_bench.js alternately (three rounds each, to even out the machine's load), takes the median
# of each side's per-round medians, and prints the ratio ours/Node per case against its target.
# Usage: bench/script/run.sh [build dir, default build/release] [evaluations per case]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
count=${2:-300}
bench=$build/bench/script/script_bench
if [[ ! -x $bench ]]; then
  cmake --build "$build" --target script_bench >/dev/null
fi

ours=$(mktemp)
node=$(mktemp)
trap 'rm -f "$ours" "$node"' EXIT
for round in 1 2 3; do
  "$bench" "$count" >>"$ours"
  node bench/script/node_bench.js "$count" >>"$node"
done

# Median of one case's per-round medians in one result file.
median() { awk -v k="$2" '$1 == k { print $2 }' "$1" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

printf "%-4s %12s %12s %8s %8s\n" case "ours (us)" "node (us)" ratio target
for entry in a:0.05 b:0.7 c:0.4; do
  name=${entry%%:*}
  target=${entry#*:}
  awk -v k="$name" -v o="$(median "$ours" "$name")" -v n="$(median "$node" "$name")" -v t="$target" \
    'BEGIN { r = o / n; printf "%-4s %12.1f %12.1f %8.3f %8.2f %s\n", k, o, n, r, t, (r <= t ? "met" : "missed") }'
done

# Newer JavaScript, ours only: later evaluations against the hand-written ES5 twin, a first
# evaluation (transformed then), and what a built-in of core-js adds.
es5=$(median "$ours" es5)
es6=$(median "$ours" es6)
first=$(median "$ours" es6new)
idx=$(median "$ours" idx)
inc=$(median "$ours" inc)
awk -v a="$es5" -v b="$es6" -v f="$first" -v i="$idx" -v n="$inc" 'BEGIN {
  printf "es6 later / es5 twin   %8.1f / %8.1f us = %5.3f   target <= 1.2   %s\n", b, a, b / a, (b / a <= 1.2 ? "met" : "missed")
  printf "es6 first evaluation   %8.1f us                    target <= 30000 %s\n", f, (f <= 30000 ? "met" : "missed")
  printf "includes - indexOf     %8.1f - %8.1f us = %6.1f   target <= 1000  %s\n", n, i, n - i, (n - i <= 1000 ? "met" : "missed")
}'
