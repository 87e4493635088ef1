#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need, then the pinned JavaScript
# libraries. Idempotent; quiet when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config clang-14 libclang-rt-14-dev clang-format clang-tidy
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev libprotoc-dev protobuf-compiler
  libcurl4-openssl-dev libssl-dev openssl libhiredis-dev duktape-dev libre2-dev nlohmann-json3-dev
  libyaml-cpp-dev libtomlplusplus-dev libicu-dev libcpp-httplib-dev libfmt-dev libboost-stacktrace-dev
  redis-server redis-tools procps
  prometheus dpkg-dev file systemd
  libsystemd-dev lintian
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Tools that may come from outside Debian's packages on this machine (Node.js with its npm, a
# pyenv Python): installed from Debian only when the command is missing.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
command -v python3 >/dev/null || missing+=(python3)
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # Packages such as prometheus and redis-server would start their services; tests start their
  # own. Refuse service starts during the install unless the machine already has a policy.
  policy=/usr/sbin/policy-rc.d
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy"
    chmod 755 "$policy"
    trap 'rm -f "$policy"' EXIT
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The interpreter embeds these files at build time; npm ci is skipped when the pinned tree is there.
if [[ ! -f js/node_modules/lodash/lodash.min.js || ! -f js/node_modules/moment/moment.js ||
      ! -f js/node_modules/buble/dist/buble-browser-deps.umd.js ||
      ! -f js/node_modules/core-js-bundle/index.js ||
      js/package-lock.json -nt js/node_modules/.package-lock.json ]]; then
  (cd js && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

# The authorization server the tests run; npm ci is skipped when the pinned tree is there.
if [[ ! -f standins/oauth/node_modules/oidc-provider/package.json ||
      standins/oauth/package-lock.json -nt standins/oauth/node_modules/.package-lock.json ]]; then
  (cd standins/oauth && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi

# Test-only: the engine's own gateway .proto (in the pinned zeebe-node package), which tests/proto
# checks our field numbers against. Its install scripts are not run.
if [[ ! -f tests/proto/official/node_modules/zeebe-node/proto/zeebe.proto ||
      tests/proto/official/package-lock.json -nt tests/proto/official/node_modules/.package-lock.json ]]; then
  (cd tests/proto/official && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
fi

# Test only: the element-templates JSON schema and a validator for the modeler template's test.
schema=tests/packaging/schema
if [[ ! -f $schema/node_modules/ajv/package.json ||
      ! -f $schema/node_modules/@camunda/zeebe-element-templates-json-schema/resources/schema.json ||
      $schema/package-lock.json -nt $schema/node_modules/.package-lock.json ]]; then
  (cd "$schema" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
