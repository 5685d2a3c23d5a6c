// Types of the tovlek package: the binary's path; spawn(), which starts a
// command under tovlek as child_process.spawn() starts one; and run(), which
// resolves once the command has ended.
import type {
  ChildProcess,
  ChildProcessWithoutNullStreams,
  IOType,
  SpawnOptions,
  StdioPipe,
} from 'child_process';
import type { Stream, Writable } from 'stream';

/**
 * The path of the tovlek binary for this machine's architecture
 * (`process.arch`). Reading it throws an Error that names the platform or the
 * architecture where the package has no binary for it.
 */
export const path: string;

/**
 * The `stdio` that tovlek takes: standard input is always a pipe (`'pipe'`,
 * `'overlapped'`, or left to Node's default), since its end hangs the command
 * up; standard output and error may be anything that `child_process` takes.
 * Any other standard input throws a TypeError (`code`
 * `'ERR_INVALID_ARG_VALUE'`).
 */
export type Stdio =
  | 'pipe'
  | 'overlapped'
  | readonly [StdioPipe?, ...Array<IOType | 'ipc' | Stream | number | null | undefined>];

/**
 * The options of `spawn()`: those of `child_process.spawn()` but `stdio`,
 * whose standard input is a pipe, and `argv0` and `shell`, which throw.
 */
export interface TovlekSpawnOptions extends Omit<SpawnOptions, 'stdio' | 'argv0' | 'shell'> {
  stdio?: Stdio | undefined;
  argv0?: never;
  shell?: false | undefined;
}

/** The options of `spawn()` that leave every stream a pipe. */
export interface TovlekSpawnOptionsWithoutStdio extends TovlekSpawnOptions {
  stdio?: 'pipe' | 'overlapped' | readonly StdioPipe[] | undefined;
}

/** What `spawn()` adds to the ChildProcess of tovlek. */
export interface TovlekChild {
  /**
   * The pid of the command, tovlek's only child, read from
   * `/proc/<tovlek's pid>/task/<tovlek's pid>/children`: the promise waits up
   * to a second for tovlek to have forked it, and resolves to `undefined`
   * where it cannot be known (no `/proc`, tovlek has ended, or the command
   * not created in time). Once the command has ended and tovlek has reaped
   * it, the pid can be another process's.
   */
  commandPid(): Promise<number | undefined>;
}

/** tovlek's ChildProcess where `stdio` was given: stdin is still a pipe. */
export interface TovlekProcess extends ChildProcess, TovlekChild {
  stdin: Writable;
}

/** tovlek's ChildProcess where every stream is a pipe. */
export interface TovlekProcessWithoutNullStreams extends ChildProcessWithoutNullStreams, TovlekChild {}

/**
 * Starts `command` with `args` under tovlek, as `child_process.spawn()` starts
 * a command, and returns the ChildProcess of tovlek, whose `spawnfile` and
 * `spawnargs` are the command and the arguments as given.
 *
 * A command without a slash is looked up on `PATH` (that of `options.env`
 * where given; a relative entry in `options.cwd`), as `child_process` does.
 * What `child_process` could not start emits the `'error'` that it emits,
 * naming `command`, and runs nothing: `ENOENT` for a command, or the
 * interpreter of its `#!` line, that does not exist; `EACCES` for a
 * directory or a file that is not executable. A file that the kernel
 * refuses as not a program (neither ELF of a machine it runs nor `#!`) is
 * run with `/bin/sh`, as `child_process` runs it. What cannot be told apart
 * before the start (an interpreter not executable, an ELF whose loader is
 * missing, a file for binfmt_misc) is left to tovlek, which prints `tovlek
 * execv: <reason>` and exits 1.
 *
 * Standard input is a pipe, and must be: the command lives while it is open,
 * and `child.stdin.end()` hangs it up. `options.stdio` with any other standard
 * input, and `argv0`, throw a TypeError (`code` `'ERR_INVALID_ARG_VALUE'`),
 * and `shell` throws an Error. The `'exit'` event's code is 0 once tovlek has
 * sent SIGHUP, or the command's status if it ended first, 128+N for a
 * command ended by signal N.
 *
 * `child.kill()` sends SIGTERM, which tovlek relays to the command once it is
 * ready to, a moment after its start: a command ended by it gives 143.
 * `child.kill('SIGKILL')`, and any signal that tovlek does not relay
 * (SIGSTOP, SIGCHLD, the faults), go to the command itself, tovlek's child: a
 * command killed gives 137. `kill()` never blocks: it returns `true` at once,
 * with `child.killed` set, and the signal follows.
 */
export function spawn(command: string, options?: TovlekSpawnOptionsWithoutStdio): TovlekProcessWithoutNullStreams;
export function spawn(
  command: string,
  args?: readonly string[],
  options?: TovlekSpawnOptionsWithoutStdio,
): TovlekProcessWithoutNullStreams;
export function spawn(command: string, options: TovlekSpawnOptions): TovlekProcess;
export function spawn(command: string, args: readonly string[] | undefined, options: TovlekSpawnOptions): TovlekProcess;

/** The options of `run()`: those of `spawn()`, and how to end and report. */
export interface RunOptions extends Omit<TovlekSpawnOptions, 'timeout' | 'signal' | 'killSignal'> {
  /** Milliseconds after which the command is killed and the promise rejected (`code` `'ETIMEDOUT'`). */
  timeout?: number | undefined;
  /** Aborting it kills the command and rejects the promise with an AbortError. */
  signal?: AbortSignal | undefined;
  /** The signal that a timeout or an abort sends the command: SIGKILL unless given. */
  killSignal?: NodeJS.Signals | number | undefined;
  /** How the output is decoded: `'utf8'` unless given; `'buffer'` keeps Buffers. */
  encoding?: BufferEncoding | 'buffer' | undefined;
  /** Rejects with a CommandFailedError where the command ends with a code other than 0 or by a signal. */
  check?: boolean | undefined;
  /** Throws: run() holds standard input open until the command ends. */
  input?: never;
}

/** How the command ended, and what it wrote (`null` for an output that `stdio` made no pipe). */
export interface RunResult<Output = string> {
  /** tovlek's exit code: the command's status, 128+N for a command ended by signal N. */
  code: number | null;
  /** The signal that ended tovlek itself, if one did. */
  signal: NodeJS.Signals | null;
  stdout: Output;
  stderr: Output;
}

/** The output of `run()` with options `O`: Buffers or text, `null` where `stdio` may make it no pipe. */
export type RunOutput<O> =
  | (O extends { encoding: 'buffer' } ? Buffer : string)
  | ('stdio' extends keyof O ? (O['stdio'] extends undefined ? never : null) : never);

/** The rejection of `run()` with `check: true`, as `execFile()` words it. */
export interface CommandFailedError<Output = string> extends Error {
  /** `Command failed: <command> <args>`, a newline, and what the command wrote to stderr. */
  message: string;
  code: number | null;
  signal: NodeJS.Signals | null;
  /** The command and its arguments, joined by spaces. */
  cmd: string;
  stdout: Output;
  stderr: Output;
  result: RunResult<Output>;
}

/**
 * Runs `command` under tovlek, holding the pipe open until the command ends,
 * and resolves to how it ended and what it wrote. With `timeout` or `signal`,
 * the output pipes are let go (a grandchild may hold them open) and the
 * command is sent `killSignal` (SIGKILL: as `kill('SIGKILL')` kills it); the
 * promise is rejected once tovlek has exited, with an Error (`code`
 * `'ETIMEDOUT'`, or an AbortError, `code` `'ABORT_ERR'`) whose `result` is how
 * it ended and what was read until then. What `spawn()` could not start
 * rejects with its `'error'`. With `check: true`, a command that ends with a
 * code other than 0 or by a signal rejects with a CommandFailedError; by
 * default the promise resolves. `options.stdio` may make standard output or
 * error something other than a pipe, and that output is then `null`; `input`
 * throws a TypeError, as do a standard input and an `argv0` that `spawn()`
 * refuses.
 */
export function run<O extends RunOptions = {}>(
  command: string,
  args?: readonly string[],
  options?: O,
): Promise<RunResult<RunOutput<O>>>;
export function run<O extends RunOptions = {}>(command: string, options?: O): Promise<RunResult<RunOutput<O>>>;
