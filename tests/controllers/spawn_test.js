// Node.js's child_process.spawn drives tovlek: child.stdin.end() hangs the
// command up, the 'exit' event carries its status, 128+N included, and
// child.kill('SIGTERM') ends the command too.
//
//   node spawn_test.js TOVLEK PROBE
//   node spawn_test.js --package PROJECT PROBE
//
// With --package the same checks go through the spawn() of the tovlek package
// installed in the project directory PROJECT, which finds the binary itself.
'use strict';
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const args = process.argv.slice(2);
const [name, start, probe] = args[0] === '--package'
  ? ['tovlek.spawn', require(require.resolve('tovlek', { paths: [args[1]] })).spawn, args[2]]
  : ['spawn', (command, rest, options) => childProcess.spawn(args[0], [command, ...rest], options), args[1]];
const failures = [];
let checked = 0;
const check = (ok, what) => {
  checked++;
  if (!ok) failures.push(what);
};

// Every run is bounded: a hang fails instead of blocking.
setTimeout(() => {
  console.log('FAIL: timed out');
  process.exit(1);
}, 20000).unref();

function run(actions, { hangUp = false, kill = false } = {}) {
  return new Promise((resolve) => {
    const child = start(probe, actions, { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (hangUp && out.includes('ready\n')) child.stdin.end();
      if (kill && out.includes('ready\n')) child.kill('SIGTERM');
    });
    let code = null;
    let ended = 0;
    const done = () => ++ended === 2 && resolve({ code, out });
    child.on('exit', (c) => {
      code = c;
      child.stdin.destroy();
      done();
    });
    child.stdout.on('end', done);
  });
}

(async () => {
  const hup = await run(['catch', 'ready', 'wait'], { hangUp: true });
  check(hup.code === 0, `hang-up: exit code ${hup.code}`);
  check(hup.out.includes('hup\n'), `the command did not get SIGHUP: ${JSON.stringify(hup.out)}`);
  const statuses = fs.readFileSync(path.join(__dirname, 'statuses'), 'utf8').split('\n')
    .filter((line) => line.trim() && !line.startsWith('#'))
    .map((line) => line.split('\t'))
    .map(([actions, want]) => [actions.split(' '), Number(want)]);
  for (const [actions, want] of statuses) {
    const r = await run(actions);
    check(r.code === want, `${actions.join(' ')}: exit code ${r.code}, expected ${want}`);
  }
  // The SIGTERM reaches the command; stdout ends only once the command is gone.
  const killed = await run(['ready', 'wait'], { kill: true });
  check(killed.code === 143, `kill: exit code ${killed.code}, expected 143`);
  for (const f of failures) console.log(`FAIL: ${f}`);
  console.log(`${name}: ${checked - failures.length} passed, ${failures.length} failed`);
  process.exit(failures.length ? 1 : 0);
})();
