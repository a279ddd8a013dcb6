// Waiting on a condition with a deadline, and stopping a process the harness
// started for sure, so that a wedged browser or daemon cannot outlive a test.
import { once } from 'node:events';
import { setTimeout as sleep } from 'node:timers/promises';

// Polls check() until it returns something truthy, which it returns; past
// the deadline it throws, naming what never happened.
export async function until(check, { timeoutMs = 10000, intervalMs = 25, what = 'the condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what} did not happen within ${timeoutMs} ms`);
    await sleep(intervalMs);
  }
}

export function hasExited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

// SIGTERM (or the signal named), then SIGKILL if it lingers. A child
// spawned `detached` leads a process group of its own; signalling the group
// also ends what it started (a driver's browser, a browser's helpers).
export async function stopProcess(child, { graceMs = 3000, group = false, signal: first = 'SIGTERM' } = {}) {
  if (!child || child.pid === undefined) return;
  const signal = (name) => {
    try {
      process.kill(group ? -child.pid : child.pid, name);
    } catch (error) {
      if (error.code !== 'ESRCH') throw error;
    }
  };
  if (hasExited(child)) {
    if (group) signal('SIGKILL');
    return;
  }
  const exited = once(child, 'exit');
  signal(first);
  const timer = setTimeout(() => signal('SIGKILL'), graceMs);
  await exited;
  clearTimeout(timer);
  if (group) signal('SIGKILL');
}
