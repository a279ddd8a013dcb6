// The tier adapter against simulated listeners: a line of some capacity
// and one-way delay, a page that acknowledges five times a second. A far
// listener on a fast line keeps its tier; one whose line cannot carry its
// tier is stepped down, and settles where its line can.
import assert from 'node:assert/strict';
import test from 'node:test';
import { TierAdapter } from '../bridge/tiers/tierAdapter.mjs';
import { tierById } from '../bridge/tiers/tiers.mjs';

// Bytes a 10 ms frame of each tier takes for `channels` channels.
const frameBytes = (tier, channels) => Math.round((tier.bitrate / 8 / 100 + 16) * channels);

// Runs ms by ms for `seconds`; returns the steps made, with their times.
function simulate({ picked, channels, lineBytesPerSecond, oneWayMs, seconds }) {
  const adapter = new TierAdapter(tierById(picked), 0);
  const steps = [];
  let sent = 0;
  let delivered = 0; // taken off the line by the page, at its capacity
  const arrivals = []; // { at, bytes } waiting for their one-way delay
  const acks = []; // { at, bytes } on their way back
  let onLine = 0;
  for (let now = 0; now <= seconds * 1000; ++now) {
    if (now % 10 === 0) {
      const bytes = frameBytes(adapter.current, channels);
      sent += bytes;
      onLine += bytes;
      adapter.sent(bytes, now);
      const step = adapter.observe(0, now);
      if (step) steps.push({ at: now, tier: step.tier.id, reason: step.reason });
    }
    const carried = Math.min(onLine, lineBytesPerSecond / 1000);
    onLine -= carried;
    arrivals.push({ at: now + oneWayMs, bytes: carried });
    while (arrivals.length && arrivals[0].at <= now) delivered += arrivals.shift().bytes;
    if (now % 200 === 0) acks.push({ at: now + oneWayMs, bytes: Math.floor(delivered) });
    while (acks.length && acks[0].at <= now) adapter.acked(acks.shift().bytes, now);
  }
  return { steps, sent };
}

test('a far listener on a fast line keeps a rich tier for eight channels', () => {
  const { steps } = simulate({ picked: 'opus-510', channels: 8, lineBytesPerSecond: 5e6, oneWayMs: 60, seconds: 30 });
  assert.deepEqual(steps, []);
});

test('a near listener on a fast line keeps its tier too', () => {
  const { steps } = simulate({ picked: 'opus-256', channels: 8, lineBytesPerSecond: 5e6, oneWayMs: 2, seconds: 30 });
  assert.deepEqual(steps, []);
});

test('a listener whose line cannot carry its tier is stepped down to one it can', () => {
  // 1 Mbit/s for eight channels: neither 256 nor 128 kbit/s each fits, 64 does.
  const { steps } = simulate({ picked: 'opus-256', channels: 8, lineBytesPerSecond: 125000, oneWayMs: 40, seconds: 12 });
  const downs = steps.filter((step) => step.reason === 'slow').map((step) => step.tier);
  assert.deepEqual(downs.slice(0, 2), ['opus-128', 'opus-64']);
  assert.ok(steps[1].at < 6000, `stepped to the leanest rung only at ${steps[1]?.at} ms`);
});
