// The delay of one direction of the lab's path, as its proxies apply it.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { pathDelay } from '../lab/pathDelay.mjs';
import { seededRandom } from './seededRandom.mjs';

const delayMs = 40;
const jitterMs = 15;

// Every packet's delay, for packets sent every gapMs over seconds.
function delays({ stepMs, gapMs, seconds = 60, seed = 7 }) {
  const line = pathDelay({ delayMs, jitterMs, stepMs, random: seededRandom(seed) });
  const seen = [];
  for (let now = 1000; now < 1000 + seconds * 1000; now += gapMs) seen.push(line.releaseAt(now) - now);
  return seen;
}

const mean = (values) => values.reduce((sum, value) => sum + value, 0) / values.length;
// The least delay of each half second, on average: what a receiver takes
// for the path's own length.
const earliest = (values, gapMs) => {
  const per = Math.round(500 / gapMs);
  const least = [];
  for (let at = 0; at + per <= values.length; at += per) least.push(Math.min(...values.slice(at, at + per)));
  return mean(least);
};

describe('the lab\'s path delay', () => {
  it('keeps every delay within the jitter and never lets a packet pass the one ahead', () => {
    for (const stepMs of [0, 20]) {
      const line = pathDelay({ delayMs, jitterMs, stepMs, random: seededRandom(3) });
      let last = -Infinity;
      for (let now = 0; now < 20000; now += 0.7) {
        const at = line.releaseAt(now);
        assert.ok(at >= last, `step ${stepMs}: released before the packet ahead at ${now} ms`);
        assert.ok(at - now >= delayMs - jitterMs - 1e-9 && at - now <= delayMs + jitterMs + 1e-9, `step ${stepMs}: ${at - now} ms`);
        last = at;
      }
    }
  });

  it('gives a flow the same path whatever its packet rate', () => {
    const slow = delays({ stepMs: 20, gapMs: 10 });
    const fast = delays({ stepMs: 20, gapMs: 2 });
    assert.ok(Math.abs(mean(fast) - delayMs) < 2, `fast flow: ${mean(fast).toFixed(1)} ms on average`);
    assert.ok(Math.abs(earliest(fast, 2) - earliest(slow, 10)) < 2,
      `earliest ${earliest(fast, 2).toFixed(1)} ms at 500 packets a second against ${earliest(slow, 10).toFixed(1)} at 100`);
    // The spread a receiver must cover is the jitter's, not less.
    assert.ok(Math.max(...fast) - Math.min(...fast) > 1.8 * jitterMs);
  });
});
