#!/usr/bin/env bash
# Builds the Debian package marlit_<version>_amd64.deb: the two programs and their manual pages,
# the sample configuration as /etc/marlit/marlit.yaml (a conffile), the systemd unit, and the
# alert rules, dashboard and modeler template under /usr/share/marlit, with its library dependencies computed
# from the binaries. Prints the package's path.
# Usage: [MARLIT_MAINTAINER="Name <address>"] scripts/package.sh [build-dir (default build/release)]
#        [output-dir (default: build-dir)]
# MARLIT_MAINTAINER: the package's Maintainer field and the changelog's signer.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/release}
out=${2:-$dir}
maintainer=${MARLIT_MAINTAINER:-"marlit maintainers <marlit-maintainers@pelmora.example>"}
scripts/configure.sh release -B "$dir" -DMARLIT_MAINTAINER="$maintainer" >/dev/null
cmake --build "$dir" --target marlit marlit-resolve marlit_package_docs >/dev/null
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
