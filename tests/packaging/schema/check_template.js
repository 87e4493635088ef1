// Checks element templates against the official element-templates JSON schema.
// Usage: node check_template.js TEMPLATE.json... ; exit status 1 names what does not conform.
'use strict';
const fs = require('fs');
const Ajv = require('ajv');
const schema = require('@camunda/zeebe-element-templates-json-schema/resources/schema.json');

// The schema names its meta-schema without the trailing '#' and uses keywords of later drafts
// (deprecated) as annotations: both are fine for validating templates.
const ajv = new Ajv({ allErrors: true, strict: false, validateSchema: false });
const validate = ajv.compile(schema);
let failed = false;
for (const path of process.argv.slice(2)) {
  const template = JSON.parse(fs.readFileSync(path, 'utf8'));
  if (validate(template)) {
    console.log(`${path}: valid`);
    continue;
  }
  failed = true;
  console.log(`${path}: not valid`);
  for (const e of validate.errors) console.log(`  ${e.instancePath || '/'} ${e.message}`);
}
process.exit(failed ? 1 : 0);
