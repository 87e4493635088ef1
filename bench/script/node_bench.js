// The same three evaluations in Node.js: per evaluation a new vm context, Moment.js and Lodash
// evaluated in it (their sources compiled once, as V8 caches compiled code per script anyway),
// then the handler compiled, run and its result converted with String().
// Prints one line per case: name, median and 90th percentile in microseconds.
// Usage: node node_bench.js [evaluations per case, default 300]
'use strict';
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const modules = path.join(__dirname, '..', '..', 'js', 'node_modules');
const moment = new vm.Script(fs.readFileSync(path.join(modules, 'moment', 'moment.js'), 'utf8'));
const lodash = new vm.Script(fs.readFileSync(path.join(modules, 'lodash', 'lodash.min.js'), 'utf8'));
const rounds = Number(process.argv[2]) > 0 ? Number(process.argv[2]) : 300;

const cases = [
  ['a', 'function handler(c) { return c["a"] * 2 }', { a: 5 }, '10'],
  ['b', 'function handler(c) { return _.max(c["list"]) }', { list: [3, 9, 4] }, '9'],
  ['c', 'function handler(c) { return moment(c["t"]).add(1, \'days\').format(\'YYYY-MM-DD\') }',
   { t: '2024-01-31' }, '2024-02-01'],
];

function evaluate(script, args) {
  const context = vm.createContext({});
  moment.runInContext(context);
  lodash.runInContext(context);
  new vm.Script(script).runInContext(context);
  return String(context.handler(args));
}

evaluate(cases[0][1], cases[0][2]);
for (const [name, script, args, expected] of cases) {
  const micros = [];
  for (let i = 0; i < rounds; i++) {
    const start = process.hrtime.bigint();
    const result = evaluate(script, args);
    const end = process.hrtime.bigint();
    if (result !== expected) {
      console.error(`case ${name} gave ${result}`);
      process.exit(1);
    }
    micros.push(Number(end - start) / 1000);
  }
  micros.sort((x, y) => x - y);
  console.log(`${name} ${micros[micros.length >> 1].toFixed(1)} ` +
              `${micros[Math.floor(micros.length * 9 / 10)].toFixed(1)}`);
}
