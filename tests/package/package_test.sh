#!/usr/bin/env bash
# Builds the package from this build and checks it: Debian's lintian, control data, file list,
# conffile, the unit (systemd-analyze verify where it can run), then runs the extracted programs.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/marlit-package-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_eq() {  # what, got, want
  [[ $2 == "$3" ]] || fail "$1: got '$2', want '$3'"
}

maintainer="Package Test <package-test@example.org>"
deb=$(MARLIT_MAINTAINER=$maintainer timeout 300 "$src/scripts/package.sh" "$build" "$work")
version=$(sed -n 's/^project(marlit VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
expect_eq "package file" "$(basename "$deb")" "marlit_${version}_amd64.deb"

# Debian's own checker: neither errors nor warnings (informational tags are allowed).
if ! lint=$(lintian --tag-display-limit 0 --fail-on error,warning "$deb" 2>&1); then
  fail "lintian: $lint"
fi
grep -E '^[EW]: ' <<<"$lint" && fail "lintian complains"

# Control data.
field() { dpkg-deb -f "$deb" "$1"; }
expect_eq Package "$(field Package)" marlit
expect_eq Version "$(field Version)" "$version"
expect_eq Architecture "$(field Architecture)" amd64
expect_eq Maintainer "$(field Maintainer)" "$maintainer"
depends=$(field Depends)
names=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
# Computed from the binaries: the C library and the libraries the worker links against.
for lib in libc6 libstdc++6 libgrpc++1.51 libprotobuf32 libcurl4 libhiredis0.14 libre2-9 \
  libyaml-cpp0.7 libfmt9 libcpp-httplib0.11 libicu72; do
  grep -qxF "$lib" <<<"$names" || fail "Depends lacks $lib: $depends"
done
# Nothing the build alone needs.
for dev in -dev cmake gtest benchmark; do
  [[ $depends != *"$dev"* ]] || fail "Depends names a build-only package ($dev): $depends"
done

# Every dependency resolves against Debian's archive (a simulated install, when the package lists
# are there).
if apt-cache policy libc6 2>/dev/null | grep -q 'Candidate: [0-9]'; then
  apt-get install -s -qq --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
    fail "apt-get cannot install it: $(tail -n 5 "$work/apt.log")"
fi

mkdir "$work/control"
dpkg-deb -e "$deb" "$work/control"
expect_eq conffiles "$(cat "$work/control/conffiles")" /etc/marlit/marlit.yaml
for script in postinst prerm postrm; do
  [[ -x $work/control/$script ]] || fail "$script missing or not executable"
done

# File list: exactly these regular files.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
want=$(printf '%s\n' ./etc/marlit/marlit.yaml ./lib/systemd/system/marlit.service \
  ./usr/bin/marlit ./usr/bin/marlit-resolve ./usr/share/doc/marlit/README.md \
  ./usr/share/doc/marlit/changelog.gz ./usr/share/doc/marlit/copyright \
  ./usr/share/man/man1/marlit.1.gz ./usr/share/man/man1/marlit-resolve.1.gz \
  ./usr/share/marlit/marlit.rules.yml ./usr/share/marlit/marlit-dashboard.json \
  ./usr/share/marlit/marlit-property-update.json | sort)
expect_eq "file list" "$files" "$want"
mode=$(dpkg-deb -c "$deb" | awk '$6 == "./usr/bin/marlit" {print $1}')
expect_eq "mode of /usr/bin/marlit" "$mode" "-rwxr-xr-x"

# The extracted programs run from their new place.
root="$work/root"
dpkg-deb -x "$deb" "$root"
expect_eq "marlit --version" "$("$root/usr/bin/marlit" --version)" "marlit version v3.0.9"
file "$root/usr/bin/marlit" | grep -q ", stripped" || fail "marlit is not stripped"
echo '{"#project":"p1","readings":[3,9,4],"who":"pkg"}' >"$work/vars.json"
echo '[{"id":"dev-1","property":"max","value":"{#_.max(${readings})#}"},
       {"id":"dev-1","property":"by","value":"${who}"}]' >"$work/config.json"
out=$(timeout 60 "$root/usr/bin/marlit-resolve" --vars "$work/vars.json" \
  --config "$work/config.json")
expect_eq "marlit-resolve result" "$(tail -n 1 <<<"$out")" \
  '[{"id":"dev-1","property":"max","value":9},{"id":"dev-1","property":"by","value":"pkg"}]'

# The unit, and the sample configuration it starts the worker with.
unit="$root/lib/systemd/system/marlit.service"
grep -qx 'ExecStart=/usr/bin/marlit -c /etc/marlit/marlit.yaml' "$unit" || fail "ExecStart"
grep -qx 'Restart=on-failure' "$unit" || fail "Restart"
# A clean stop (status 0) by anyone but systemd stays stopped.
! grep -q '^RestartForceExitStatus=' "$unit" || fail "the unit forces a restart on some status"
grep -qx 'DynamicUser=yes' "$unit" || fail "DynamicUser"
grep -qx 'EnvironmentFile=-/etc/marlit/marlit.env' "$unit" || fail "EnvironmentFile"
grep -qx 'Type=notify' "$unit" || fail "Type=notify"
watchdog=$(sed -n 's/^WatchdogSec=\([0-9]*\)s$/\1/p' "$unit")
# A poll loop's pass lasts up to the activation request's 20 s deadline.
[[ -n $watchdog && $watchdog -gt 20 ]] || fail "WatchdogSec '$watchdog' is not above 20 s"
for opt in NoNewPrivileges=yes ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
  LogsDirectory=marlit; do
  grep -qx "$opt" "$unit" || fail "unit lacks $opt"
done
stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$unit")
# The worker's default shutdown grace is 20 s; it needs up to 4 s more to close and exit.
[[ -n $stop && $stop -gt 24 ]] || fail "TimeoutStopSec '$stop' is not above the 20 s grace + 4 s"
if command -v systemd-analyze >/dev/null && [[ -d /lib/systemd/system ]]; then
  # Verified inside the extracted tree (so ExecStart names the extracted binary), beside this
  # machine's own units, which the unit's dependencies refer to.
  cp -rn /lib/systemd/system/. "$root/lib/systemd/system/"
  if ! verify=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no --root="$root" \
    /lib/systemd/system/marlit.service 2>&1); then
    fail "systemd-analyze verify: $verify"
  elif [[ -n $verify ]]; then
    fail "systemd-analyze verify complains: $verify"
  fi
else
  echo "systemd-analyze not installed: unit not verified"
fi
grep -q '^FlowTypeName: ' "$root/etc/marlit/marlit.yaml" || fail "sample configuration"
# The shipped files are the repository's, and the changelog is signed by the maintainer given.
for f in prometheus/marlit.rules.yml grafana/marlit-dashboard.json \
  modeler/marlit-property-update.json; do
  cmp -s "$src/packaging/$f" "$root/usr/share/marlit/$(basename "$f")" || fail "$f differs"
done
zcat "$root/usr/share/doc/marlit/changelog.gz" | grep -qF " -- $maintainer  " ||
  fail "changelog not signed by $maintainer"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package $(basename "$deb") checked"
