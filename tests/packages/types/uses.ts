// Uses the package as its README does, from CommonJS; each misuse below must
// be an error. Run once compiled, it prints what it found.
import * as tovlek from 'tovlek';
import type { ChildProcess, ChildProcessWithoutNullStreams } from 'child_process';

export function uses(): void {
  const binary: string = tovlek.path;
  // No stdio asked for: every stream is there, stdin first.
  const piped: tovlek.TovlekProcessWithoutNullStreams = tovlek.spawn('sleep', ['60']);
  piped.stdin.end();
  const alone: ChildProcessWithoutNullStreams = tovlek.spawn('true');
  const withOptions: ChildProcessWithoutNullStreams = tovlek.spawn('true', { cwd: '/' });
  const noArguments: ChildProcessWithoutNullStreams = tovlek.spawn('pwd', undefined, { cwd: '/' });
  // With stdio, an output may be missing; stdin is always a pipe.
  const inherited: ChildProcess = tovlek.spawn('true', [], { stdio: ['pipe', 'inherit', 'inherit'] });
  const inheritedAlone: tovlek.TovlekProcess = tovlek.spawn('true', undefined, { stdio: [null, 'ignore', 2] });
  inheritedAlone.stdin.end();
  inherited.kill('SIGKILL');
  const commandPid: Promise<number | undefined> = piped.commandPid();
  const defaulted: ChildProcess = tovlek.spawn('true', { stdio: [undefined, 'pipe'] });
  const ended: Promise<tovlek.RunResult> = tovlek.run('sh', ['-c', 'exit 3'], {
    timeout: 1000,
    signal: new AbortController().signal,
    cwd: '/',
  });
  ended.then((r) => {
    const code: number | null = r.code;
    const signal: NodeJS.Signals | null = r.signal;
    const out: string = r.stdout + r.stderr;
    return [code, signal, out];
  });
  tovlek.run('true', { encoding: 'buffer' }).then((r) => Buffer.concat([r.stdout, r.stderr]));
  tovlek.run('true', undefined, { encoding: 'buffer' }).then((r) => r.stdout.length);
  // An output that stdio makes no pipe is null; check rejects a failure.
  tovlek.run('true', [], { stdio: ['pipe', 'inherit', 'pipe'], killSignal: 'SIGTERM', check: true })
    .then((r) => (r.stdout === null ? 0 : r.stdout.length))
    .catch((e: tovlek.CommandFailedError) => [e.code, e.signal, e.cmd, e.stdout, e.stderr, e.result.code]);
  tovlek.run('true', { encoding: 'buffer', stdio: 'pipe', killSignal: 15 }).then((r) => r.stderr?.length);

  // @ts-expect-error: the command is a string
  tovlek.spawn(['/bin/true']);
  // @ts-expect-error: the arguments are strings
  tovlek.spawn('sleep', [60]);
  // @ts-expect-error: with stdio given, an output may be null
  const notPiped: ChildProcessWithoutNullStreams = tovlek.spawn('true', [], { stdio: ['pipe', 'inherit', 'pipe'] });
  // @ts-expect-error: standard input is the pipe that hangs the command up
  tovlek.spawn('true', [], { stdio: 'inherit' });
  // @ts-expect-error: not 'ignore' either
  tovlek.spawn('true', { stdio: 'ignore' });
  // @ts-expect-error: nor an array whose first element is not a pipe
  tovlek.spawn('true', { stdio: ['ignore', 'pipe', 'pipe'] });
  // @ts-expect-error: nor a file descriptor
  tovlek.spawn('true', { stdio: [0, 'pipe', 'pipe'] });
  // @ts-expect-error: argv0 cannot be honoured
  tovlek.spawn('true', { argv0: 'other' });
  // @ts-expect-error: run() holds standard input open: no input
  tovlek.run('true', { input: 'text' });
  // @ts-expect-error: nor argv0
  tovlek.run('true', [], { argv0: 'other' });
  // @ts-expect-error: an output may be null where stdio is given
  tovlek.run('true', { stdio: ['pipe', 'inherit', 'pipe'] }).then((r) => r.stdout.length);
  // @ts-expect-error: path is a string, not a function
  tovlek.path();
  // @ts-expect-error: run()'s standard input is a pipe too
  tovlek.run('true', [], { stdio: 'inherit' });
  // @ts-expect-error: the output is text unless Buffers are asked for
  tovlek.run('true').then((r) => r.stdout.readUInt8(0));
  // @ts-expect-error: run() returns a promise, not a ChildProcess
  tovlek.run('true').kill();
  return void [binary, alone, withOptions, noArguments, notPiped, commandPid, defaulted];
}

console.log(`commonjs: ${typeof tovlek.spawn} ${typeof tovlek.run} ${typeof tovlek.path}`);
