// The installed tovlek package, beyond what every controller gets (that is
// controllers/spawn_test.js --package): its path, the stdin pipe made unasked,
// a kill('SIGTERM') sent as soon as spawn() returns, the clear error on an
// architecture or platform it has no binary for, the shell option refused,
// the names its declaration file promises, and the examples of its README.
//
//   node npm_module_test.js PROJECT PROBE
'use strict';
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const [project, probe] = process.argv.slice(2);
const root = path.join(project, 'node_modules', 'tovlek');
const tovlek = require(require.resolve('tovlek', { paths: [project] }));
const failures = [];
let checked = 0;
const check = (ok, what) => {
  checked++;
  if (!ok) failures.push(what);
};
let awaiting = 'the start';
setTimeout(() => {
  console.log(`FAIL: timed out waiting for ${awaiting}`);
  process.exit(1);
}, 100000).unref();

// Resolves with [code, signal, stdout] once the child has exited and its
// stdout, if a pipe, has ended.
function ended(child) {
  return new Promise((resolve) => {
    let out = '';
    let status;
    let open = 1 + (child.stdout ? 1 : 0);
    const done = () => --open === 0 && resolve([...status, out]);
    if (child.stdout) {
      child.stdout.on('data', (d) => (out += d));
      child.stdout.on('end', done);
    }
    child.on('exit', (code, signal) => {
      status = [code, signal];
      if (child.stdin) child.stdin.destroy();
      done();
    });
  });
}

// In a node of its own, with process.platform or process.arch made another.
function asIf(property, value) {
  const script = `Object.defineProperty(process, ${JSON.stringify(property)}, { value: ${JSON.stringify(value)} });
    const t = require(${JSON.stringify(root)});
    for (const use of [() => t.path, () => t.spawn('/bin/true')]) {
      try { use(); console.log('no error'); } catch (e) { console.log(e.message); }
    }`;
  return childProcess.spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 20000 }).stdout;
}

(async () => {
  const file = path.join(root, 'native', process.arch, 'tovlek');
  check(tovlek.path === file, `path is ${tovlek.path}, expected ${file}`);
  check((fs.statSync(tovlek.path).mode & 0o111) === 0o111, 'path is not executable');

  // No stdio asked for: stdin is a pipe, and ending it hangs the command up.
  awaiting = 'a hang-up with the default stdio';
  const child = tovlek.spawn(probe, ['catch', 'ready', 'wait']);
  child.stdout.once('data', () => child.stdin.end());
  const [code, , out] = await ended(child);
  check(code === 0 && out === 'ready\nhup\n', `default stdio: exit ${code}, output ${JSON.stringify(out)}`);

  // kill('SIGTERM') as soon as spawn() returns, before tovlek can have
  // blocked the signals it relays: still relayed, every time.
  awaiting = "a kill('SIGTERM') sent at once";
  const codes = new Set();
  for (let i = 0; i < 200; i++) {
    const c = tovlek.spawn(probe, ['wait'], { stdio: ['pipe', 'ignore', 'inherit'] });
    c.kill('SIGTERM');
    const [k, signal] = await ended(c);
    codes.add(`${k}/${signal}`);
  }
  check(codes.size === 1 && codes.has('143/null'), `kill at once: ${[...codes]}, expected 143/null only`);

  // Where it has no binary, every use says which architecture or platform.
  // The package carries every architecture of cmake/arches, under its process.arch (its sixth column).
  const table = fs.readFileSync(path.join(__dirname, '..', '..', 'cmake', 'arches'), 'utf8');
  const has = table.split('\n').filter((l) => l.trim() && !l.startsWith('#')).map((l) => l.split(/\s+/)[5])
    .sort().join(', ');
  check(asIf('arch', 'mips') === `tovlek: no binary for the architecture mips (this package has ${has})\n`.repeat(2),
    `on mips: ${JSON.stringify(asIf('arch', 'mips'))}`);
  check(asIf('platform', 'darwin') === 'tovlek: no binary for the platform darwin: tovlek runs on Linux\n'.repeat(2),
    `on darwin: ${JSON.stringify(asIf('platform', 'darwin'))}`);

  let refused = false;
  try {
    tovlek.spawn(probe, ['exit', '0'], { shell: true });
  } catch (e) {
    refused = /shell/.test(e.message);
  }
  check(refused, 'the shell option was accepted');

  // What the declaration file declares is what the module exports.
  const declared = [...fs.readFileSync(path.join(root, 'index.d.ts'), 'utf8')
    .matchAll(/^export (?:const|function) (\w+)/gm)].map((m) => m[1]);
  check([...new Set(declared)].sort().join() === Object.keys(tovlek).sort().join(),
    `index.d.ts declares ${[...new Set(declared)]}, the module exports ${Object.keys(tovlek)}`);

  // The README's examples print what their comments say.
  awaiting = "the README's examples";
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const examples = [...readme.matchAll(/```js\n([\s\S]*?)```/g)].map((m) => m[1]).filter((c) => c.includes('console.log'));
  check(examples.length === 3, `the README has ${examples.length} runnable examples, expected 3`);
  for (const code of examples) {
    const want = code.match(/\/\/ (\d+)/)[1];
    const r = childProcess.spawnSync(process.execPath, ['-e', `const tovlek = require('tovlek');\n${code}`],
      { cwd: project, encoding: 'utf8', timeout: 20000 });
    check(r.stdout === `${want}\n`, `README example printed ${JSON.stringify(r.stdout)}, its comment says ${want}:\n${code}`);
  }

  for (const f of failures) console.log(`FAIL: ${f}`);
  console.log(`tovlek package: ${checked - failures.length} passed, ${failures.length} failed`);
  process.exit(failures.length ? 1 : 0);
})();
