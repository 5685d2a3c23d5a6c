// The tovlek binary for this machine, picked by process.arch among those the
// package carries, and spawn(), which starts a command under it.
'use strict';
const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');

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

// The signals tovlek relays to the command.
const relayed = ['SIGHUP', 'SIGINT', 'SIGQUIT', 'SIGTERM', 'SIGUSR1', 'SIGUSR2'];
const signalNumbers = require('os').constants.signals;

// Just after its exec, before its first instruction, tovlek has not yet
// blocked the signals it relays, and one sent then ends tovlek by its default
// action before the command is started. A kill() right after spawn() almost
// always lands there; tovlek can relay the signal once the kernel shows it
// blocked, caught or inherited ignored. The wait is short, and synchronous,
// as kill() is.
const statusFields = /^(State|SigBlk|SigCgt|SigIgn):\s*(\S+)/gm;
function awaitRelay(pid, signal) {
  const bit = 1n << BigInt(signalNumbers[signal] - 1);
  const nap = new Int32Array(new SharedArrayBuffer(4));
  const deadline = Date.now() + 1000;
  while (Date.now() < deadline) {
    let status;
    try {
      status = fs.readFileSync(`/proc/${pid}/status`, 'latin1');
    } catch {
      return;
    }
    const fields = Object.fromEntries([...status.matchAll(statusFields)].map((m) => [m[1], m[2]]));
    if ('ZX'.includes(fields.State)) return;
    if (['SigBlk', 'SigCgt', 'SigIgn'].some((mask) => BigInt(`0x${fields[mask]}`) & bit)) return;
    Atomics.wait(nap, 0, 0, 0.1);
  }
}

function spawn(command, args, options) {
  if (!Array.isArray(args)) {
    options = args;
    args = [];
  }
  options = { ...options };
  if (options.shell) throw new Error('tovlek: the shell option is not supported: tovlek runs the command itself');
  const child = childProcess.spawn(binary(), [command, ...args], options);
  const kill = child.kill;
  child.kill = function (signal = 'SIGTERM') {
    const name = typeof signal === 'number'
      ? Object.keys(signalNumbers).find((n) => signalNumbers[n] === signal) : signal;
    if (relayed.includes(name) && child.pid !== undefined && child.exitCode === null && child.signalCode === null) {
      awaitRelay(child.pid, name);
    }
    return kill.call(this, signal);
  };
  return child;
}

module.exports = {
  get path() {
    return binary();
  },
  spawn,
};
