// Uses the package from an ES module: its named and default imports, as Node
// runs them. Run once compiled, it prints what it found.
import tovlek, { path, run, spawn } from 'tovlek';
// @ts-expect-error: no such export
import type { exec } from 'tovlek';

const child = spawn('true', undefined, { stdio: ['pipe', 'ignore', 'ignore'] });
// @ts-expect-error: standard input is the pipe that hangs the command up
const misuse = () => spawn('true', undefined, { stdio: 'ignore' });
child.kill('SIGTERM');
const ended: Promise<number | null> = run('true').then((r) => r.code);
void [ended, misuse];
export type { exec };
console.log(`module: ${typeof spawn} ${typeof run} ${typeof path} ${tovlek.spawn === spawn && tovlek.run === run}`);
