// Waiting on a condition with a deadline, and stopping a process the harness
// started for sure, so that a wedged browser or daemon cannot outlive a test.
import { once } from 'node:events';
import { setTimeout as sleep } from 'node:timers/promises';

// Settles as the promise does, or with undefined once ms have passed and it
// has not: for a call into a browser or driver that may never answer.
export async function settledWithin(promise, ms) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(resolve, Math.max(0, ms)); });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

// Polls check() until it returns something truthy, which it returns; past
// the deadline it throws, naming what never happened. A check that hangs
// (a wedged browser's driver) counts as never happening once it has
// outlasted the deadline by hangGraceMs.
export async function until(check, { timeoutMs = 10000, intervalMs = 25, hangGraceMs = 10000, what = 'the condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await settledWithin(Promise.resolve().then(check), deadline - Date.now() + hangGraceMs);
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
