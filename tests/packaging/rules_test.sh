#!/usr/bin/env bash
# The alerting and recording rules: promtool's own check, then the unit tests of every alert.
# Usage: rules_test.sh SOURCE_DIR
set -euo pipefail
src=$1
promtool check rules "$src/packaging/prometheus/marlit.rules.yml"
cd "$src/tests/packaging"
promtool test rules marlit.rules.test.yml
