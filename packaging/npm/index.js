// The tovlek binary for this machine, picked by process.arch among those the
// package carries; spawn(), which starts a command under it as
// child_process.spawn() starts one, and run(), which awaits its end.
'use strict';
const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');
const url = require('url');
const util = require('util');
const signalNumbers = require('os').constants.signals;

const nativeDir = path.join(__dirname, 'native');

function binary() {
  if (process.platform !== 'linux') {
    throw new Error(`tovlek: no binary for the platform ${process.platform}: tovlek runs on Linux`);
  }
  const file = path.join(nativeDir, process.arch, 'tovlek');
  if (!fs.existsSync(file)) {
    const has = fs.readdirSync(nativeDir).sort().join(', ');
    throw new Error(`tovlek: no binary for the architecture ${process.arch} (this package has ${has})`);
  }
  return file;
}

// The signals tovlek does not relay: those it cannot catch, SIGCHLD, which it
// uses itself, the faults, and the real-time signals glibc keeps (32, 33).
const notRelayed = new Set(['SIGKILL', 'SIGSTOP', 'SIGCHLD', 'SIGSEGV', 'SIGBUS', 'SIGILL', 'SIGFPE', 'SIGTRAP',
  'SIGSYS'].map((name) => signalNumbers[name]).concat([32, 33]));

const statusFields = /^(State|SigBlk|SigCgt|SigIgn|PPid):\s*(\S+)/gm;
function statusOf(pid) {
  try {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'latin1');
    return Object.fromEntries([...status.matchAll(statusFields)].map((m) => [m[1], m[2]]));
  } catch {
    return null;
  }
}
const ended = (status) => !status || 'ZX'.includes(status.State);

// Just after its exec, before its first instruction, tovlek has not yet
// blocked the signals it relays, and one sent then ends tovlek by its default
// action before the command is started. A kill() right after spawn() almost
// always lands there; tovlek can relay the signal once the kernel shows it
// blocked, caught or inherited ignored. 'ready' when it can, 'gone' when
// tovlek has ended, else null (not yet).
function relayReady(pid, number) {
  const status = statusOf(pid);
  if (ended(status)) return 'gone';
  const bit = 1n << BigInt(number - 1);
  return ['SigBlk', 'SigCgt', 'SigIgn'].some((mask) => BigInt(`0x${status[mask]}`) & bit) ? 'ready' : null;
}

// The command, tovlek's only child: its pid, 'gone' where tovlek has ended or
// /proc cannot say, else null (not created yet).
function commandOf(pid) {
  let children;
  try {
    children = fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'latin1').split(' ').filter(Boolean);
  } catch {
    return 'gone';
  }
  if (ended(statusOf(pid))) return 'gone';
  // The pid is checked to be tovlek's child just before the signal, so that
  // one reused by another process since is not signalled.
  const child = children.map(Number).find((c) => Number(statusOf(c)?.PPid) === pid);
  return child === undefined ? null : child;
}

// Calls step() until it returns non-null, in naps that start short and grow,
// one second at most (then null); never blocks the event loop.
function until(step, done) {
  const deadline = Date.now() + 1000;
  let nap = 0;
  const next = () => {
    const found = step();
    if (found !== null || Date.now() >= deadline) return done(found);
    if (nap === 0) setImmediate(next);
    else setTimeout(next, nap);
    nap = Math.min(Math.max(nap * 2, 1), 10);
  };
  next();
}

// A signal as child_process reads one: a number it knows, or a name in any
// case; anything else throws ERR_UNKNOWN_SIGNAL before anything is sent.
const knownNumbers = new Set(Object.values(signalNumbers));
function signalNumber(signal) {
  if (typeof signal === 'number' && knownNumbers.has(signal)) return signal;
  const name = typeof signal === 'string' ? signal.toUpperCase() : null;
  if (name !== null && Object.prototype.hasOwnProperty.call(signalNumbers, name)) return signalNumbers[name];
  const e = new TypeError(`Unknown signal: ${signal}`);
  e.code = 'ERR_UNKNOWN_SIGNAL';
  throw e;
}

// child.kill(): a signal that tovlek relays goes to tovlek once it can relay
// it; any other goes to the command, and a SIGKILL for a command that cannot
// be found closes the pipe. Signals go out in the order of the calls; one
// queued counts as sent, as child_process counts it, so killed is set at once.
function routeKill(child, kill) {
  let queue = Promise.resolve();
  return function (signal = 'SIGTERM') {
    // 0 only asks whether tovlek is alive: at once, and the answer returned.
    if (signal === 0) return kill.call(child, 0);
    const number = signalNumber(signal);
    if (child.pid === undefined || child.exitCode !== null || child.signalCode !== null) {
      return kill.call(child, signal);
    }
    child.killed = true;
    queue = queue.then(() => new Promise((resolve) => {
      if (!notRelayed.has(number)) {
        until(() => relayReady(child.pid, number), () => {
          if (child.exitCode === null && child.signalCode === null) kill.call(child, signal);
          resolve();
        });
        return;
      }
      until(() => commandOf(child.pid), (command) => {
        if (typeof command === 'number') {
          try {
            process.kill(command, number);
          } catch {
            // Ended in the meantime.
          }
        } else if (number === signalNumbers.SIGKILL && child.stdin) {
          child.stdin.destroy();
        }
        resolve();
      });
    }));
    return true;
  };
}

// The ELF e_machine of a header, in the byte order its e_ident[5] names, or
// null for what is not ELF.
function machineOf(head) {
  if (head.length < 20 || head.readUInt32BE(0) !== 0x7f454c46) return null;
  return head[5] === 2 ? head.readUInt16BE(18) : head.readUInt16LE(18);
}

function headOf(file, size) {
  const fd = fs.openSync(file, 'r');
  try {
    const head = Buffer.alloc(size);
    return head.subarray(0, fs.readSync(fd, head, 0, size, 0));
  } finally {
    fs.closeSync(fd);
  }
}

// The machines the kernel runs here: node's own, and the 32-bit one beside it
// (i386 on x86_64, arm on aarch64).
let machines = null;
function nativeMachines() {
  if (machines === null) {
    const own = machineOf(headOf(process.execPath, 20));
    machines = new Set([own, { 62: 3, 183: 40 }[own]]);
  }
  return machines;
}

// Whether binfmt_misc may run what the kernel itself would not: its entries
// cannot be matched here, so any enabled one may.
function binfmtMayRun() {
  const dir = '/proc/sys/fs/binfmt_misc';
  const firstLine = (name) => fs.readFileSync(path.join(dir, name), 'latin1').split('\n')[0];
  try {
    return firstLine('status') === 'enabled' && fs.readdirSync(dir)
      .some((name) => name !== 'register' && name !== 'status' && firstLine(name) === 'enabled');
  } catch {
    return false;
  }
}

// What execve() would say of a file, as child_process reports it: 'ENOENT',
// 'EACCES', 'ENOEXEC' (child_process then runs it with /bin/sh), or null where
// it runs or where this cannot tell.
function execError(file, cwd) {
  let stat;
  try {
    stat = fs.statSync(file);
  } catch {
    return 'ENOENT';
  }
  try {
    fs.accessSync(file, fs.constants.X_OK);
  } catch {
    return 'EACCES';
  }
  if (!stat.isFile()) return 'EACCES';
  let head;
  try {
    head = headOf(file, 256);
  } catch {
    return null; // Execute-only: the kernel may well run it.
  }
  // The interpreter of a #! line, resolved as the kernel does, in the cwd.
  const interpreter = /^#![ \t]*([^ \t\n]+)/.exec(head.toString('latin1'));
  if (interpreter) return fs.existsSync(path.resolve(cwd, interpreter[1])) ? null : 'ENOENT';
  const machine = machineOf(head);
  if (machine !== null && nativeMachines().has(machine)) return null;
  return binfmtMayRun() ? null : 'ENOEXEC';
}

// How child_process would start the command, searching PATH (options.env's
// where given, else ours) for one without a slash, in options.cwd as libuv
// does after its chdir: the argv that tovlek is to run, or the errno that
// child_process would report. On a search, a match that cannot run is
// passed over, and EACCES is reported only where no match can.
function lookUp(command, options) {
  const cwd = options.cwd instanceof URL ? url.fileURLToPath(options.cwd) : path.resolve(options.cwd ?? '');
  const start = (file) => {
    const error = execError(path.resolve(cwd, file), cwd);
    if (error === 'ENOEXEC') return { argv: ['/bin/sh', file] };
    return error ? { error } : { argv: [file] };
  };
  if (command.includes('/')) return start(command);
  let error = 'ENOENT';
  for (const dir of ((options.env || process.env).PATH ?? '/usr/bin:/bin').split(':')) {
    // libuv names a match on an empty entry by the bare command.
    const found = start(dir ? `${dir}/${command}` : command);
    if (found.argv) return found;
    if (found.error === 'EACCES') error = 'EACCES';
  }
  return { error };
}

// A TypeError as Node's ERR_INVALID_ARG_VALUE words it.
function invalid(name, value, reason) {
  let shown = util.inspect(value);
  if (shown.length > 128) shown = `${shown.slice(0, 128)}...`;
  const e = new TypeError(`The property 'options.${name}' ${reason}. Received ${shown}`);
  e.code = 'ERR_INVALID_ARG_VALUE';
  return e;
}

// Options that tovlek cannot honour throw rather than go unheeded: a
// standard input other than a pipe hangs the command up at once.
function refuseOptions(options) {
  const stdio = options.stdio;
  const stdin = Array.isArray(stdio) ? stdio[0] : stdio;
  if (![undefined, null, 'pipe', 'overlapped'].includes(stdin)) {
    throw invalid('stdio', stdio, "must have 'pipe' for standard input: tovlek's standard input is the pipe "
      + 'whose end hangs the command up');
  }
  if (options.argv0 !== undefined) {
    throw invalid('argv0', options.argv0, 'is not supported: tovlek gives the command the path it runs as argv[0]');
  }
}

// The arguments as child_process.spawn() takes them: (command, args?, options?).
function normalize(command, args, options) {
  if (typeof command !== 'string') throw new TypeError('tovlek: the command must be a string');
  if (Array.isArray(args)) {
    args = args.slice();
  } else if (args == null) {
    args = [];
  } else if (typeof args === 'object') {
    options = args;
    args = [];
  } else {
    throw new TypeError('tovlek: the arguments must be an array');
  }
  options = { ...options };
  if (options.shell) throw new Error('tovlek: the shell option is not supported: tovlek runs the command itself');
  refuseOptions(options);
  return [command, args, options];
}

function spawn(...given) {
  const [command, args, options] = normalize(...given);
  const tovlek = binary();
  const found = lookUp(command, options);
  // What cannot start is a spawn that fails with the same errno: ENOENT for
  // a path that cannot exist, EACCES for a directory. Its 'error' is built
  // on the next tick from spawnfile and spawnargs, set to the user's below.
  const child = found.error
    ? childProcess.spawn(found.error === 'ENOENT' ? '/proc/self/.tovlek-not-found' : '/', [], options)
    : childProcess.spawn(tovlek, [...found.argv, ...args], options);
  child.spawnfile = command;
  child.spawnargs = [command, ...args];
  child.kill = routeKill(child, child.kill);
  child.commandPid = () => new Promise((resolve) => {
    if (child.pid === undefined || child.exitCode !== null || child.signalCode !== null) {
      resolve(undefined);
      return;
    }
    until(() => commandOf(child.pid), (pid) => resolve(typeof pid === 'number' ? pid : undefined));
  });
  return child;
}

const abortError = (signal) => Object.assign(new Error('The operation was aborted'), { name: 'AbortError',
  code: 'ABORT_ERR', cause: signal.reason });

// run(): spawn() with the output gathered, the pipe held until the command
// ends, and a timeout or an AbortSignal that kills the command. As
// execFile() does, the pipes are let go before the kill: a grandchild can
// hold them open long after tovlek has ended.
function run(...given) {
  const [command, args, { timeout, signal, encoding = 'utf8', killSignal = 'SIGKILL', check = false, input,
    ...options }] = normalize(...given);
  if (input !== undefined) {
    throw invalid('input', input, 'is not supported: run() holds standard input open until the command ends');
  }
  signalNumber(killSignal);
  if (signal?.aborted) return Promise.reject(abortError(signal));
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'], ...options });
  return new Promise((resolve, reject) => {
    const out = { stdout: [], stderr: [] };
    for (const name of ['stdout', 'stderr']) child[name]?.on('data', (d) => out[name].push(d));
    let why = null;
    const end = (error) => {
      if (why === null) {
        why = error;
        child.stdout?.destroy();
        child.stderr?.destroy();
        child.kill(killSignal);
      }
    };
    const timer = timeout > 0 ? setTimeout(() => end(Object.assign(
      new Error(`tovlek: the command timed out after ${timeout} ms`), { code: 'ETIMEDOUT' })), timeout) : null;
    const onAbort = () => end(abortError(signal));
    signal?.addEventListener('abort', onAbort, { once: true });
    child.on('error', (e) => (why = why ?? e));
    child.on('close', (code, signalCode) => {
      clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
      child.stdin?.destroy();
      const text = (name) => {
        if (!child[name]) return null;
        const all = Buffer.concat(out[name]);
        return encoding === 'buffer' ? all : all.toString(encoding);
      };
      const result = { code: code < 0 ? null : code, signal: signalCode, stdout: text('stdout'),
        stderr: text('stderr') };
      if (why) {
        reject(Object.assign(why, { result }));
      } else if (check && (result.code !== 0 || result.signal !== null)) {
        const cmd = [command, ...args].join(' ');
        reject(Object.assign(new Error(`Command failed: ${cmd}\n${result.stderr ?? ''}`), { code: result.code,
          signal: result.signal, cmd, stdout: result.stdout, stderr: result.stderr, result }));
      } else {
        resolve(result);
      }
    });
  });
}

// Named exports that Node's ES module loader can find in this CommonJS file:
// plain assignments, and a getter of the form it recognises, so that path is
// read only when asked for.
const lazy = {
  get path() {
    return binary();
  },
};
Object.defineProperty(exports, 'path', { enumerable: true, get: function () { return lazy.path; } });
exports.spawn = spawn;
exports.run = run;
