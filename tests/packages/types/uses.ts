// Uses the package as its README does, from CommonJS; each misuse below must
// be an error. Run once compiled, it prints what it found.
import * as tovlek from 'tovlek';
import type { ChildProcess, ChildProcessWithoutNullStreams } from 'child_process';

export function uses(): void {
  const binary: string = tovlek.path;
  // No stdio asked for: every stream is there, stdin first.
  const piped: ChildProcessWithoutNullStreams = tovlek.spawn('sleep', ['60']);
  piped.stdin.end();
  const alone: ChildProcessWithoutNullStreams = tovlek.spawn('true');
  const withOptions: ChildProcessWithoutNullStreams = tovlek.spawn('true', { cwd: '/' });
  const noArguments: ChildProcessWithoutNullStreams = tovlek.spawn('pwd', undefined, { cwd: '/' });
  // With stdio, a stream may be missing.
  const inherited: ChildProcess = tovlek.spawn('true', [], { stdio: 'inherit' });
  const inheritedAlone: ChildProcess = tovlek.spawn('true', undefined, { stdio: 'inherit' });
  inherited.kill('SIGKILL');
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

  // @ts-expect-error: the command is a string
  tovlek.spawn(['/bin/true']);
  // @ts-expect-error: the arguments are strings
  tovlek.spawn('sleep', [60]);
  // @ts-expect-error: with stdio given, stdin may be null
  const notPiped: ChildProcessWithoutNullStreams = tovlek.spawn('true', [], { stdio: 'inherit' });
  // @ts-expect-error: path is a string, not a function
  tovlek.path();
  // @ts-expect-error: run() gathers the output through pipes of its own
  tovlek.run('true', [], { stdio: 'inherit' });
  // @ts-expect-error: the output is text unless Buffers are asked for
  tovlek.run('true').then((r) => r.stdout.readUInt8(0));
  // @ts-expect-error: run() returns a promise, not a ChildProcess
  tovlek.run('true').kill();
  return void [binary, alone, withOptions, noArguments, inheritedAlone, notPiped];
}

console.log(`commonjs: ${typeof tovlek.spawn} ${typeof tovlek.run} ${typeof tovlek.path}`);
