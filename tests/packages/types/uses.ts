// Uses the package as its README does; each misuse below must be an error.
import * as tovlek from 'tovlek';
import type { ChildProcess, ChildProcessWithoutNullStreams } from 'child_process';

const binary: string = tovlek.path;
// No stdio asked for: every stream is there, stdin first.
const piped: ChildProcessWithoutNullStreams = tovlek.spawn('/bin/sleep', ['60']);
piped.stdin.end();
const alone: ChildProcessWithoutNullStreams = tovlek.spawn('/bin/true');
const withOptions: ChildProcessWithoutNullStreams = tovlek.spawn('/bin/true', { cwd: '/' });
// With stdio, a stream may be missing.
const inherited: ChildProcess = tovlek.spawn('/bin/true', [], { stdio: 'inherit' });
inherited.kill('SIGTERM');

// @ts-expect-error: the command is a string
tovlek.spawn(['/bin/true']);
// @ts-expect-error: the arguments are strings
tovlek.spawn('/bin/sleep', [60]);
// @ts-expect-error: with stdio given, stdin may be null
const notPiped: ChildProcessWithoutNullStreams = tovlek.spawn('/bin/true', [], { stdio: 'inherit' });
// @ts-expect-error: path is a string, not a function
tovlek.path();

export { binary, alone, withOptions, notPiped };
