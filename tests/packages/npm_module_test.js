// The installed tovlek package, beyond what every controller gets (that is
// controllers/spawn_test.js --package): its path, the stdin pipe made
// unasked, a kill('SIGTERM') and a kill('SIGKILL') sent as soon as spawn()
// returns, SIGKILL and SIGSTOP reaching the command, a kill() that never
// blocks and reads its signal as child_process does, spawn()'s argument
// forms and PATH lookup, the options refused, the
// errors of child_process, commandPid(), run() with its timeout and abort,
// its killSignal, stdio and check, the ES module imports and the linked
// command, the clear error on an architecture or platform it has no binary
// for, the shell option refused, the names its declaration file promises, and
// the examples of its README.
//
//   node npm_module_test.js PROJECT PROBE
'use strict';
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const util = require('node:util');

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

// An AbortSignal that an AbortController aborts after ms.
function aborted(ms) {
  const aborter = new AbortController();
  setTimeout(() => aborter.abort(), ms);
  return aborter.signal;
}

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

  // kill('SIGTERM') and kill('SIGKILL') as soon as spawn() returns, before
  // tovlek can have blocked the signals it relays or created the command:
  // SIGTERM is still relayed, and SIGKILL goes to the command, never to
  // tovlek, every time.
  for (const [signal, want] of [['SIGTERM', '143/null'], ['SIGKILL', '137/null']]) {
    awaiting = `a kill('${signal}') sent at once`;
    const codes = new Set();
    let killed = true;
    for (let i = 0; i < 200; i++) {
      const c = tovlek.spawn(probe, ['wait'], { stdio: ['pipe', 'ignore', 'inherit'] });
      const sent = c.kill(signal);
      killed = killed && sent === true && c.killed;
      const [k, s] = await ended(c);
      codes.add(`${k}/${s}`);
    }
    check(codes.size === 1 && codes.has(want), `kill('${signal}') at once: ${[...codes]}, expected ${want} only`);
    check(killed, `kill('${signal}') at once: not true, or killed not set`);
  }

  // A command that traps SIGHUP is killed too, and its end of stdout closes
  // with it; SIGSTOP, which tovlek does not relay, stops the command, not
  // tovlek.
  awaiting = "a kill('SIGKILL') of a command that traps SIGHUP";
  const trapping = tovlek.spawn(probe, ['trap', 'ready', 'wait']);
  trapping.stdout.once('data', () => trapping.kill('SIGKILL'));
  const [trapCode, , trapOut] = await ended(trapping);
  check(trapCode === 137 && trapOut === 'ready\n', `kill('SIGKILL') after ready: ${trapCode} ${JSON.stringify(trapOut)}`);
  awaiting = "a kill('SIGSTOP')";
  const stopping = tovlek.spawn(probe, ['pid', 'wait']);
  const stopped = ended(stopping);
  const pid = await new Promise((resolve) => stopping.stdout.once('data', (d) => resolve(Number(`${d}`.split('=')[1]))));
  stopping.kill('SIGSTOP');
  const stateOf = (p) => fs.readFileSync(`/proc/${p}/stat`, 'latin1').split(')').pop().trim()[0];
  while (stateOf(pid) !== 'T') await new Promise((resolve) => setTimeout(resolve, 1));
  check(stateOf(stopping.pid) !== 'T', "kill('SIGSTOP'): tovlek was stopped");
  stopping.kill('SIGKILL');
  check((await stopped)[0] === 137, "kill('SIGKILL') of a stopped command: not 137");

  // kill() returns at once and the event loop runs on while it waits for
  // tovlek to be ready, up to its bound for a signal that this tovlek
  // never shows blocked (SIGWINCH, where it relays only some).
  awaiting = 'a kill() that waits';
  const waiting = tovlek.spawn(probe, ['ready', 'wait']);
  await new Promise((resolve) => waiting.stdout.once('data', resolve));
  const before = Date.now();
  const loopRuns = new Promise((resolve) => setImmediate(() => resolve(Date.now())));
  waiting.kill('SIGWINCH');
  const returned = Date.now();
  const ran = await loopRuns;
  check(returned - before < 100 && ran - before < 100,
    `kill('SIGWINCH') returned after ${returned - before} ms, the event loop ran after ${ran - before} ms`);
  waiting.kill('SIGKILL');
  check((await ended(waiting))[0] === 137, 'kill() after a waiting kill(): not 137');

  // kill()'s signal read as child_process reads it, beside a command it
  // runs itself: what is no signal throws ERR_UNKNOWN_SIGNAL at once,
  // before killed is set; 0 answers at once; a name may be in small letters.
  awaiting = "kill()'s signal beside child_process";
  const pair = [childProcess.spawn(probe, ['catch', 'ready', 'wait']), tovlek.spawn(probe, ['catch', 'ready', 'wait'])];
  await Promise.all(pair.map((c) => new Promise((resolve) => c.stdout.once('data', resolve))));
  const killOf = (c, signal) => {
    try {
      return `${c.kill(signal)} ${c.killed}`;
    } catch (e) {
      return `${e.name} ${e.code} ${e.message} ${c.killed}`;
    }
  };
  for (const signal of [-1, 100, 1.5, 'SIGFOO', '0', null, 0]) {
    const [theirs, ours] = pair.map((c) => killOf(c, signal));
    check(ours === theirs, `kill(${JSON.stringify(signal)}): ${ours}, child_process's ${theirs}`);
  }
  const ends = pair.map(ended);
  pair.forEach((c) => c.kill('sigusr1'));
  const [theirEnd, ourEnd] = (await Promise.all(ends)).map((e) => JSON.stringify(e));
  check(ourEnd === theirEnd, `kill('sigusr1'): ${ourEnd}, child_process's ${theirEnd}`);

  // spawn() takes child_process.spawn()'s argument forms, and gives them
  // back as spawnfile and spawnargs; a bare name is looked up on PATH,
  // options.env's where given; a missing one emits 'error' with ENOENT and
  // runs nothing. Standard input may be left to Node's default pipe.
  awaiting = 'spawn() with its argument forms';
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'tovlek-'));
  fs.symlinkSync(probe, path.join(dir, 'tovlek-probe-on-path'));
  const forms = [
    [['pwd', undefined, { cwd: dir }], [0, `${dir}\n`]],
    [['pwd', null, { cwd: dir }], [0, `${dir}\n`]],
    [['pwd', { cwd: dir }], [0, `${dir}\n`]],
    [['tovlek-probe-on-path', ['ready', 'exit', '4'], { env: { PATH: dir } }], [4, 'ready\n']],
    [['pwd', [], { cwd: dir, stdio: [null, 'pipe', 'inherit'] }], [0, `${dir}\n`]],
    [['pwd', { cwd: dir, stdio: ['overlapped', 'pipe'] }], [0, `${dir}\n`]],
  ];
  for (const [given, want] of forms) {
    const c = tovlek.spawn(...given);
    const [code, , out] = await ended(c);
    const args = Array.isArray(given[1]) ? given[1] : [];
    check(code === want[0] && out === want[1] && c.spawnfile === given[0]
      && JSON.stringify(c.spawnargs) === JSON.stringify([given[0], ...args]),
    `spawn(${JSON.stringify(given)}): ${code} ${JSON.stringify(out)}, ${c.spawnfile} ${c.spawnargs}`);
  }

  // A standard input that is no pipe would hang the command up at once, and
  // argv0 and run()'s input cannot be honoured: each throws.
  awaiting = 'the options refused';
  for (const [call, options, name] of [
    ['spawn', { stdio: 'inherit' }, 'stdio'],
    ['spawn', { stdio: 'ignore' }, 'stdio'],
    ['spawn', { stdio: ['ignore', 'pipe', 'pipe'] }, 'stdio'],
    ['spawn', { stdio: [0, 'pipe', 'pipe'] }, 'stdio'],
    ['spawn', { stdio: [new (require('node:stream').PassThrough)()] }, 'stdio'],
    ['run', { stdio: 'inherit' }, 'stdio'],
    ['spawn', { argv0: 'other' }, 'argv0'],
    ['run', { argv0: 'other' }, 'argv0'],
    ['run', { input: 'text' }, 'input'],
  ]) {
    let e = null;
    try {
      tovlek[call](probe, ['exit', '0'], options);
    } catch (err) {
      e = err;
    }
    check(e instanceof TypeError && e.code === 'ERR_INVALID_ARG_VALUE'
      && e.message.startsWith(`The property 'options.${name}' `), `${call}() with ${util.inspect(options)}: ${e}`);
  }
  let inheriting = null;
  try {
    tovlek.spawn(probe, { stdio: 'inherit' });
  } catch (e) {
    inheriting = e.message;
  }
  check(inheriting === "The property 'options.stdio' must have 'pipe' for standard input: tovlek's standard "
    + "input is the pipe whose end hangs the command up. Received 'inherit'", `stdio: 'inherit': ${inheriting}`);

  // The command's own pid, as it prints it; unknown once tovlek has ended.
  awaiting = 'commandPid()';
  const own = tovlek.spawn(probe, ['pid', 'wait']);
  const printed = await new Promise((resolve) => own.stdout.once('data',
    (d) => resolve(Number(`${d}`.split('=')[1]))));
  const commandPid = await own.commandPid();
  own.kill('SIGKILL');
  await ended(own);
  const after = await own.commandPid();
  check(commandPid === printed && after === undefined,
    `commandPid(): ${commandPid}, then ${after}, the command printed ${printed}`);
  const missing = tovlek.spawn('tovlek-missing-command', ['x'], { env: { PATH: dir } });
  const [error, exited, closed] = await new Promise((resolve) => {
    let e = null;
    let x = false;
    missing.on('error', (err) => (e = err));
    missing.on('exit', () => (x = true));
    missing.on('close', (code) => resolve([e, x, code]));
  });
  check(error?.code === 'ENOENT' && error.path === 'tovlek-missing-command' && !exited && closed === -2,
    `a missing command: error ${error?.code} ${error?.path}, exit ${exited}, close ${closed}`);

  // What child_process cannot start gives the same 'error', naming the
  // user's command, and what it runs through /bin/sh runs so here too: each
  // case beside child_process.spawn() with the same arguments.
  awaiting = 'the errors of child_process';
  const made = (name, mode, content) => {
    fs.writeFileSync(path.join(dir, name), content, { mode });
    return path.join(dir, name);
  };
  const foreign = fs.readFileSync(probe);
  const little = foreign[5] === 1;
  // A machine other than node's own (RISC-V, or x86_64 on RISC-V).
  const nodeElf = Buffer.alloc(20);
  const fd = fs.openSync(process.execPath, 'r');
  fs.readSync(fd, nodeElf, 0, 20, 0);
  fs.closeSync(fd);
  foreign[little ? 'writeUInt16LE' : 'writeUInt16BE'](nodeElf.readUInt16LE(18) === 243 ? 62 : 243, 18);
  fs.mkdirSync(path.join(dir, 'bin'));
  fs.symlinkSync(probe, path.join(dir, 'bin', 'tovlek-probe-relative'));
  fs.symlinkSync(probe, path.join(dir, 'bin', 'not-executable'));
  // What binfmt_misc may run (a cross build may register handlers at any
  // time) only tovlek can tell.
  const binfmt = () => fs.existsSync('/proc/sys/fs/binfmt_misc') && fs.readdirSync('/proc/sys/fs/binfmt_misc')
    .some((n) => !['register', 'status'].includes(n));
  const starts = [
    ['a missing file', [path.join(dir, 'missing'), ['x']]],
    ['a directory', [dir, ['x']]],
    ['a file not executable', [made('not-executable', 0o644, '#!/bin/sh\necho ran\n'), ['x']]],
    ['a file without #!', [made('no-interpreter', 0o755, 'echo "from sh $0 $*"; exit 3\n'), ['x', 'y']], binfmt],
    ['a #! whose interpreter is missing', [made('missing-interpreter', 0o755, '#!/tovlek-missing/sh\necho ran\n'),
      ['x']]],
    ['a foreign ELF', [made('foreign', 0o755, foreign), ['x']], binfmt],
    ['a relative PATH entry and cwd', ['tovlek-probe-relative', ['ready', 'exit', '4'],
      { cwd: dir, env: { PATH: 'bin' } }]],
    ['only a file not executable on PATH', ['not-executable', ['x'], { env: { PATH: dir } }]],
    ['a file not executable on PATH, then one that runs', ['not-executable', ['ready', 'exit', '4'],
      { env: { PATH: `${dir}:${path.join(dir, 'bin')}` } }]],
  ];
  const outcome = (c) => new Promise((resolve) => {
    const seen = { events: [], out: '' };
    c.stdout.on('data', (d) => (seen.out += d));
    c.stderr.on('data', (d) => (seen.out += d));
    c.on('spawn', () => seen.events.push('spawn'));
    c.on('error', (e) => seen.events.push(['error', e.message, e.code, e.path, e.spawnargs]));
    c.on('exit', (code, signal) => {
      seen.events.push(['exit', code, signal]);
      c.stdin.destroy();
    });
    c.on('close', () => resolve(JSON.stringify(seen)));
  });
  for (const [what, given, handled = () => false] of starts) {
    const before = handled();
    const theirs = await outcome(childProcess.spawn(...given));
    const ours = await outcome(tovlek.spawn(...given));
    if (before || handled()) {
      check(JSON.parse(ours).events[0] === 'spawn', `${what}, binfmt_misc handlers registered: ${ours}`);
    } else {
      check(ours === theirs, `${what}: ${ours}, child_process gives ${theirs}`);
    }
  }
  const notExecutable = await tovlek.run(path.join(dir, 'not-executable')).then((r) => r, (e) => e);
  check(notExecutable.code === 'EACCES' && notExecutable.path === path.join(dir, 'not-executable'),
    `run() of a file not executable: ${JSON.stringify(notExecutable)}`);

  // run(): the pipe held until the command ends; a timeout and an abort kill
  // it, at once, even one that traps SIGHUP; a missing command rejects.
  awaiting = 'run()';
  const r = await tovlek.run(probe, ['sleep', '200', 'ready', 'exit', '3']);
  check(JSON.stringify(r) === JSON.stringify({ code: 3, signal: null, stdout: 'ready\n', stderr: '' }),
    `run(): ${JSON.stringify(r)}`);
  const b = await tovlek.run(probe, ['ready'], { encoding: 'buffer' });
  check(Buffer.isBuffer(b.stdout) && `${b.stdout}` === 'ready\n', `run() with buffers: ${JSON.stringify(b)}`);
  // A timeout and an abort reject at once, with what was read until then,
  // even where the command traps SIGHUP or a grandchild holds its output.
  const holding = ['/bin/sh', ['-c', 'echo ready; sleep 30']];
  for (const [how, options, code, [file, argv]] of [
    ['a timeout', () => ({ timeout: 300 }), 'ETIMEDOUT', [probe, ['trap', 'ready', 'wait']]],
    ['an abort', () => ({ signal: aborted(300) }), 'ABORT_ERR', [probe, ['trap', 'ready', 'wait']]],
    ['a timeout, a grandchild holding stdout', () => ({ timeout: 300 }), 'ETIMEDOUT', holding],
    ['AbortSignal.timeout(), a grandchild holding stdout', () => ({ signal: AbortSignal.timeout(300) }),
      'ABORT_ERR', holding],
    ['an abort, a grandchild holding stdout', () => ({ signal: aborted(300) }), 'ABORT_ERR', holding],
  ]) {
    awaiting = `run() with ${how}`;
    const start = Date.now();
    const e = await tovlek.run(file, argv, options()).then(() => null, (err) => err);
    const ms = Date.now() - start;
    check(e?.code === code && e.result?.code === 137 && e.result.stdout === 'ready\n' && ms < 10000,
      `run() with ${how}: ${e?.code} ${JSON.stringify(e?.result)} after ${ms} ms`);
  }
  // killSignal is what a timeout sends; an output that stdio makes no pipe
  // is null; check: true rejects a failure as execFile() does.
  awaiting = "run()'s options";
  const terminated = await tovlek.run(probe, ['ready', 'wait'], { timeout: 300, killSignal: 'SIGTERM' })
    .then(() => null, (e) => e.result);
  check(terminated?.code === 143, `run() with killSignal SIGTERM: ${JSON.stringify(terminated)}`);
  const failing = ['/bin/sh', ['-c', 'echo out; echo err >&2; exit 4']];
  const unpiped = await tovlek.run(...failing, { stdio: ['pipe', 'ignore', 'pipe'] });
  check(unpiped.stdout === null && unpiped.stderr === 'err\n', `run() with stdout ignored: ${JSON.stringify(unpiped)}`);
  const failed = await tovlek.run(...failing, { check: true }).then(() => null, (e) => e);
  const theirs = await util.promisify(childProcess.execFile)(...failing).then(() => null, (e) => e);
  const fields = (e) => e && JSON.stringify([e.message, e.code, e.signal, e.cmd, e.stdout, e.stderr]);
  check(failed !== null && fields(failed) === fields(theirs) && failed.result?.code === 4,
    `run() with check: ${fields(failed)}, execFile gives ${fields(theirs)}`);
  const passed = await tovlek.run(probe, ['ready'], { check: true }).then((r) => r.code, (e) => e);
  check(passed === 0, `run() with check of a command that succeeds: ${passed}`);
  const notFound = await tovlek.run('tovlek-missing-command', { env: { PATH: dir } }).then(() => null, (e) => e);
  check(notFound?.code === 'ENOENT', `run() of a missing command: ${notFound}`);

  // The named and default imports of an ES module, and the command npm
  // links, which runs the binary in its place (npx, npm scripts).
  awaiting = 'the imports and the command';
  const esm = childProcess.spawnSync(process.execPath, ['--input-type=module', '-e',
    "import t, { path, run, spawn } from 'tovlek'; console.log(typeof spawn, typeof run, path === t.path);"],
  { cwd: project, encoding: 'utf8', timeout: 20000 });
  check(esm.stdout === 'function function true\n', `import from 'tovlek': ${esm.stdout} ${esm.stderr}`);
  for (const command of [[path.join(project, 'node_modules', '.bin', 'tovlek')],
    ['npm', 'exec', '--offline', '--', 'tovlek']]) {
    const c = childProcess.spawn(command[0], [...command.slice(1), probe, 'ready', 'exit', '5'],
      { cwd: project, stdio: ['pipe', 'pipe', 'inherit'] });
    const [code, , out] = await ended(c);
    check(code === 5 && out === 'ready\n', `${command.join(' ')}: ${code} ${JSON.stringify(out)}`);
  }
  fs.rmSync(dir, { recursive: true });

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
  check(examples.length === 6, `the README has ${examples.length} runnable examples, expected 6`);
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
