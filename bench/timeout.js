#!/usr/bin/env node
// How late the npm package's run() rejects on a timeout or an abort, beside
// execFile, when a process the command started still holds its output. Run it
// from a project that has the package installed:
//
//     node PATH/TO/bench/timeout.js [runs]
'use strict';
const { execFile } = require('child_process');
const { run } = require(require.resolve('tovlek', { paths: [process.cwd()] }));

const T = 500;
const args = ['-c', 'echo partial; sleep 30']; // the sleep holds standard output
const runs = Number(process.argv[2] || 20);
const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2;
};
const execFileP = (opts) => new Promise((resolve, reject) =>
  execFile('sh', args, opts, (e) => (e ? reject(e) : resolve())));
const contenders = {
  'run({ timeout })': () => run('sh', args, { timeout: T }),
  'execFile({ timeout })': () => execFileP({ timeout: T }),
  'run({ signal })': () => run('sh', args, { signal: AbortSignal.timeout(T) }),
  'execFile({ signal })': () => execFileP({ signal: AbortSignal.timeout(T) }),
};

async function lateness(call) {
  const t = performance.now();
  try {
    await call();
  } catch {
    return performance.now() - t - T;
  }
  throw new Error('no timeout');
}

(async () => {
  const rows = Object.fromEntries(Object.keys(contenders).map((k) => [k, []]));
  for (let i = 0; i < runs; i++) {
    for (const k in contenders) rows[k].push(await lateness(contenders[k]));
  }
  console.log('| call | median lateness | max |\n|---|---|---|');
  for (const k in rows) {
    console.log(`| \`${k}\` | ${median(rows[k]).toFixed(1)} ms | ${Math.max(...rows[k]).toFixed(1)} ms |`);
  }
})();
