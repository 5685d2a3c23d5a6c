// Types of the tovlek package: the binary's path, and spawn(), which starts a
// command under tovlek as child_process.spawn() starts one.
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
 * The command is a path, used as it is: tovlek does not look it up on `PATH`.
 * Standard input is a pipe unless `options.stdio` says otherwise: the command
 * lives while it is open, and `child.stdin.end()` hangs it up. The `'exit'`
 * event's code is 0 once tovlek has sent SIGHUP, or the command's status if it
 * ended first, 128+N for a command ended by signal N. `child.kill()` sends
 * SIGTERM, which tovlek relays to the command, after waiting until tovlek is
 * ready to relay it, a moment after its start: a command ended by it gives
 * 143. `child.kill('SIGKILL')` ends tovlek alone and leaves the command
 * running. The `shell` option throws an Error.
 */
export function spawn(command: string, options?: SpawnOptionsWithoutStdio): ChildProcessWithoutNullStreams;
export function spawn(
  command: string,
  args?: readonly string[],
  options?: SpawnOptionsWithoutStdio,
): ChildProcessWithoutNullStreams;
export function spawn(command: string, options: SpawnOptions): ChildProcess;
export function spawn(command: string, args: readonly string[], options: SpawnOptions): ChildProcess;
