// A stand-in for the part of Node.js's own types (@types/node) that the
// package's declaration file names, shaped as they are there; the real ones
// are not to be had offline.
declare module 'child_process' {
  import { EventEmitter } from 'events';
  interface Writable {
    end(): void;
  }
  interface Readable {
    on(event: 'data', listener: (chunk: unknown) => void): this;
  }
  type IOType = 'overlapped' | 'pipe' | 'ignore' | 'inherit';
  type StdioOptions = IOType | Array<IOType | 'ipc' | number | null | undefined>;
  type StdioPipeNamed = 'pipe' | 'overlapped';
  type StdioPipe = undefined | null | StdioPipeNamed;
  interface SpawnOptions {
    cwd?: string | undefined;
    env?: Record<string, string | undefined> | undefined;
    stdio?: StdioOptions | undefined;
    shell?: boolean | string | undefined;
  }
  interface SpawnOptionsWithoutStdio extends SpawnOptions {
    stdio?: StdioPipeNamed | StdioPipe[] | undefined;
  }
  class ChildProcess extends EventEmitter {
    stdin: Writable | null;
    stdout: Readable | null;
    kill(signal?: string | number): boolean;
  }
  interface ChildProcessWithoutNullStreams extends ChildProcess {
    stdin: Writable;
    stdout: Readable;
  }
}
declare module 'events' {
  class EventEmitter {
    on(event: string, listener: (...args: unknown[]) => void): this;
  }
}
