// Types of the tovlek package: the binary's path; spawn(), which starts a
// command under tovlek as child_process.spawn() starts one; and run(), which
// resolves once the command has ended.
import type {
  ChildProcess,
  ChildProcessWithoutNullStreams,
  SpawnOptions,
  SpawnOptionsWithoutStdio,
} from 'child_process';

/**
 * The path of the tovlek binary for this machine's architecture
 * (`process.arch`). Reading it throws an Error that names the platform or the
 * architecture where the package has no binary for it.
 */
export const path: string;

/**
 * Starts `command` with `args` under tovlek, as `child_process.spawn()` starts
 * a command, and returns the ChildProcess of tovlek.
 *
 * A command without a slash is looked up on `PATH` (that of `options.env`
 * where given), as `child_process` does; one that is not found emits `'error'`
 * with `ENOENT`, and nothing runs. Standard input is a pipe unless
 * `options.stdio` says otherwise: the command lives while it is open, and
 * `child.stdin.end()` hangs it up. The `'exit'` event's code is 0 once tovlek
 * has sent SIGHUP, or the command's status if it ended first, 128+N for a
 * command ended by signal N.
 *
 * `child.kill()` sends SIGTERM, which tovlek relays to the command once it is
 * ready to, a moment after its start: a command ended by it gives 143.
 * `child.kill('SIGKILL')`, and any signal that tovlek does not relay
 * (SIGSTOP, SIGCHLD, the faults), go to the command itself, tovlek's child: a
 * command killed gives 137. `kill()` never blocks: it returns at once, and
 * the signal follows. The `shell` option throws an Error.
 */
export function spawn(command: string, options?: SpawnOptionsWithoutStdio): ChildProcessWithoutNullStreams;
export function spawn(
  command: string,
  args?: readonly string[],
  options?: SpawnOptionsWithoutStdio,
): ChildProcessWithoutNullStreams;
export function spawn(command: string, options: SpawnOptions): ChildProcess;
export function spawn(command: string, args: readonly string[] | undefined, options: SpawnOptions): ChildProcess;

/** The options of `run()`: those of `spawn()` but `stdio`, which is three pipes. */
export interface RunOptions extends Omit<SpawnOptions, 'stdio' | 'timeout' | 'signal' | 'killSignal'> {
  /** Milliseconds after which the command is killed (SIGKILL) and the promise rejected. */
  timeout?: number | undefined;
  /** Aborting it kills the command and rejects the promise with an AbortError. */
  signal?: AbortSignal | undefined;
  /** How the output is decoded: `'utf8'` unless given; `'buffer'` keeps Buffers. */
  encoding?: BufferEncoding | 'buffer' | undefined;
}

/** How the command ended, and what it wrote. */
export interface RunResult<Output = string> {
  /** tovlek's exit code: the command's status, 128+N for a command ended by signal N. */
  code: number | null;
  /** The signal that ended tovlek itself, if one did. */
  signal: NodeJS.Signals | null;
  stdout: Output;
  stderr: Output;
}

/**
 * Runs `command` under tovlek, holding the pipe open until the command ends,
 * and resolves to how it ended and what it wrote. With `timeout` or `signal`,
 * the command is killed (as `kill('SIGKILL')` kills it) and the promise is
 * rejected with an Error (`code` `'ETIMEDOUT'`, or an AbortError, `code`
 * `'ABORT_ERR'`) whose `result` is how the command ended and what it wrote. A
 * command not found rejects with the `ENOENT` error of `spawn()`.
 */
export function run(
  command: string,
  args: readonly string[] | undefined,
  options: RunOptions & { encoding: 'buffer' },
): Promise<RunResult<Buffer>>;
export function run(command: string, options: RunOptions & { encoding: 'buffer' }): Promise<RunResult<Buffer>>;
export function run(command: string, args?: readonly string[], options?: RunOptions): Promise<RunResult>;
export function run(command: string, options?: RunOptions): Promise<RunResult>;
