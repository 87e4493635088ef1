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
