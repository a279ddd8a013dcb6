// Waiting for work whose pace the machine sets (encoding, decoding, a
// stream catching up): a fixed deadline fails a busy machine that is only
// slow. done() is polled until it returns something truthy, which is
// returned; the wait fails only once progress() (a number or string that
// changes as the work advances) has stood still for stallMs.
import { setTimeout as sleep } from 'node:timers/promises';

export async function untilDone(done, progress, { stallMs = 10000, intervalMs = 25, what = 'the work' } = {}) {
  let last = progress();
  let movedAt = Date.now();
  for (;;) {
    const value = await done();
    if (value) return value;
    const now = progress();
    if (now !== last) {
      last = now;
      movedAt = Date.now();
    } else if (Date.now() - movedAt > stallMs) {
      throw new Error(`${what} stopped short: nothing more for ${stallMs} ms (progress ${JSON.stringify(now)})`);
    }
    await sleep(intervalMs);
  }
}
