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

awk -v ours="$ours" -v node="$node" '
  function median3(list,   n, a) { n = split(list, a, " "); asort(a); return a[int((n + 1) / 2)] }
  BEGIN {
    while ((getline line < ours) > 0) { split(line, f, " "); o[f[1]] = o[f[1]] " " f[2] }
    while ((getline line < node) > 0) { split(line, f, " "); n[f[1]] = n[f[1]] " " f[2] }
    target["a"] = 0.05; target["b"] = 0.7; target["c"] = 0.4
    printf "%-4s %12s %12s %8s %8s\n", "case", "ours (us)", "node (us)", "ratio", "target"
    split("a b c", names, " ")
    for (i = 1; i <= 3; i++) {
      k = names[i]; om = median3(o[k]); nm = median3(n[k])
      printf "%-4s %12.1f %12.1f %8.3f %8.2f %s\n", k, om, nm, om / nm, target[k],
             (om / nm <= target[k] ? "met" : "missed")
    }
  }'
