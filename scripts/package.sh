#!/usr/bin/env bash
# Builds the Debian package marlit_<version>_amd64.deb: the two programs, the sample configuration
# as /etc/marlit/marlit.yaml (a conffile) and the systemd unit, with its library dependencies
# computed from the binaries. Prints the package's path.
# Usage: scripts/package.sh [build-dir (default build/release)] [output-dir (default: build-dir)]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/release}
out=${2:-$dir}
if [[ ! -f $dir/build.ninja ]]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$dir" --target marlit marlit-resolve >/dev/null
mkdir -p "$out"
out=$(cd "$out" && pwd)
# A staging folder of its own, so that packaging never races another run in the same build.
stage=$(mktemp -d "${TMPDIR:-/tmp}/marlit-cpack.XXXXXX")
trap 'rm -rf "$stage"' EXIT
(cd "$dir" && cpack -G DEB -B "$stage" >"$stage/cpack.log" 2>&1) || {
  cat "$stage/cpack.log" >&2
  exit 1
}
deb=$(find "$stage" -maxdepth 1 -name 'marlit_*_amd64.deb' -print -quit)
[[ -n $deb ]] || { echo "cpack made no package" >&2; cat "$stage/cpack.log" >&2; exit 1; }
mv "$deb" "$out/"
echo "$out/$(basename "$deb")"
