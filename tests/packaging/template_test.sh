#!/usr/bin/env bash
# The modeler's element template: valid against the official element-templates JSON schema (and
# the check refuses broken copies), bound to the sample configuration's job type, and its example
# task configuration resolves with marlit-resolve.
# Usage: template_test.sh SOURCE_DIR MARLIT_RESOLVE
set -euo pipefail
src=$1
resolve=$2
template=$src/packaging/modeler/marlit-property-update.json
check=$src/tests/packaging/schema/check_template.js
work=$(mktemp -d "${TMPDIR:-/tmp}/marlit-template-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

node "$check" "$template" || fail "the template does not conform to the schema"

# Broken copies must be refused, or the check proves nothing.
broken() {  # name, JavaScript that changes `t`
  node -e "const t = require(process.argv[1]); $2; console.log(JSON.stringify(t));" "$template" \
    >"$work/$1.json"
  if node "$check" "$work/$1.json" >"$work/$1.log"; then
    fail "a broken template passed the check: $1"
  fi
}
broken no-binding 'delete t.properties[0].binding'
broken header-without-key 'delete t.properties[0].binding.key'
broken unknown-task-definition-property 't.properties[1].binding.property = "priority"'
broken no-applies-to 'delete t.appliesTo'

# What the fields are bound to, and the job type's default.
field() {  # binding type, binding name (property or key) -> JSON of that property
  node -e '
    const t = require(process.argv[1]);
    const p = t.properties.find(p => p.binding.type === process.argv[2] &&
      (p.binding.property === process.argv[3] || p.binding.key === process.argv[3]));
    console.log(p ? JSON.stringify(p) : "");' "$template" "$1" "$2"
}
value() { node -e 'const p = JSON.parse(process.argv[1] || "{}"); console.log(p[process.argv[2]] ?? "");' "$1" "$2"; }
config=$(field zeebe:taskHeader config)
type=$(field zeebe:taskDefinition type)
retries=$(field zeebe:taskDefinition retries)
[[ -n $config && -n $type && -n $retries ]] || fail "config header, job type or retries field missing"
[[ $(value "$config" type) == Text ]] || fail "the config header is not a text field"
sample_type=$(sed -n 's/^FlowTypeName: *\([^ #]*\).*/\1/p' "$src/packaging/marlit.yaml")
[[ -n $sample_type && $(value "$type" value) == "$sample_type" ]] ||
  fail "job type default '$(value "$type" value)' is not the sample configuration's '$sample_type'"
[[ $(value "$retries" value) =~ ^[0-9]+$ ]] || fail "retries default is not a whole number"
description=$(value "$config" description)
for form in '${' '{{' '{#' '<js>' '#$time' '#$systemVariable' '#project'; do
  [[ $description == *"$form"* ]] || fail "the config description does not explain $form"
done

# The example of the description and the field's default both resolve as a job would.
example=$(sed -n 's/.*Example: \(\[.*\]\)\. .*/\1/p' <<<"$description")
[[ -n $example ]] || fail "no example in the config description"
echo '{"#project":"p1","deviceId":"dev-1","reading":21}' >"$work/vars.json"
printf '%s' "$example" >"$work/example.json"
value "$config" value >"$work/default.json"
for c in example default; do
  if ! out=$(timeout 60 "$resolve" --vars "$work/vars.json" --config "$work/$c.json" 2>&1); then
    fail "the $c configuration does not resolve: $out"
  fi
  last=$(tail -n 1 <<<"$out")
  case $c in
    example) want='[{"id":"dev-1","property":"limit","value":42}]' ;;
    default) want='[{"id":"dev-1","property":"temperature","value":21}]' ;;
  esac
  [[ $last == "$want" ]] || fail "the $c configuration resolves to '$last', want '$want'"
done

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "element template checked"
