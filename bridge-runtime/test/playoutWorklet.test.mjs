// The playout worklet's own decisions, on a simulated clock (workletScope.mjs):
// what it does with delivery that comes late or in bursts, a device that
// renders late, a producer whose clock is off, and two channels meant to
// cancel when one of them is late. The page in Chromium is tested in
// playout.test.mjs; this runs the same worklet code where every delay is
// chosen, so a fault shows every time.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { analyse, levels } from '../e2e/playoutProbe.mjs';
import { maxListenChannels } from '../shared/listenWire.js';
import { seededRandom } from './seededRandom.mjs';
import { simulatePlayout } from './workletScope.mjs';

const amplitude = 10 ** (-18 / 20);

describe('playout worklet', () => {
  // A device that renders 512 frames per callback, up to 9 ms late, and
  // delivery up to 25 ms late: neither may steer the clock (the producer's
  // matches the device's) nor break the sound.
  const jittery = (seed, ms) => {
    const next = seededRandom(seed);
    return () => next() * ms;
  };
  const cases = [
    ['steady clocks, late renders and jittery delivery', { producerPpm: 0, deliveryMs: jittery(1, 25), renderLateMs: jittery(2, 9) }],
    ['producer 200 ppm fast', { producerPpm: 200, deliveryMs: jittery(3, 10), renderLateMs: jittery(4, 5) }],
    ['producer 200 ppm slow', { producerPpm: -200, deliveryMs: jittery(5, 10), renderLateMs: jittery(6, 5) }],
    // Delivery that turns bursty for a while (a busy page or network), the
    // frames bunched every 100 ms, then calm again: how late frames come
    // says nothing about the producer's clock.
    ['a stretch of bursty delivery', { producerPpm: 0, deliveryMs: (block) => { const ms = (block * 512) / 48; return ms > 5000 && ms < 25000 ? 1 + 35 * (1 - (ms % 100) / 100) : 1; } }],
    // Delivery stalls for 50 ms every 2 s, then catches up: the default
    // 60 ms target covers it.
    ['50 ms delivery stalls', { producerPpm: 0, deliveryMs: (block) => { const ms = (block * 512) / 48; return 1 + Math.max(0, 50 - ((ms + 1500) % 2000)); } }],
  ];
  for (const [what, scenario] of cases) {
    it(`plays without a break and follows the producer's clock: ${what}`, async () => {
      const { recording, health } = await simulatePlayout({ seconds: 40, amplitude, ...scenario });
      const figures = analyse(recording, { frequency: 1000, amplitude });
      const detail = JSON.stringify({ ...figures, health });
      assert.ok(figures.windows > 700, detail);
      assert.equal(figures.departures, 0, detail);
      assert.ok(Math.abs(figures.peakDb - -18) < 0.1, detail);
      assert.equal(health.jumps + health.waits, 0, detail);
      // Settled on the producer's clock, not pinned at a bound by noise.
      assert.ok(Math.abs(health.driftPpm - scenario.producerPpm) < 100, detail);
    });
  }

  it('waits for frames that come later than the delay allows, and keeps the delay that covers them', async () => {
    // From 10 s on, every 4th second, one block is 90 ms late: the first
    // time breaks the sound once; the delay then covers the next ones.
    const { recording, health } = await simulatePlayout({
      seconds: 30,
      amplitude,
      deliveryMs: (block) => (block > 900 && block % 375 === 0 ? 90 : 1),
    });
    const figures = analyse(recording, { frequency: 1000, amplitude });
    const detail = JSON.stringify({ ...figures, health });
    assert.equal(health.waits, 1, detail);
    assert.ok(health.delayMs >= 60 + 30, detail);
    // One break: at most two 100 ms windows, on each side.
    assert.ok(figures.departures <= 4, detail);
    assert.equal(health.channels[0].gaps + health.channels[0].late, 0, detail);
  });

  it('starts playing when delivery turns later before anything has sounded', async () => {
    // The first frames come at once (a backlog sent as the page joins), the
    // rest 100 ms later for their place, from before the playout settles:
    // nothing has sounded, so the timeline may be placed anew at no cost,
    // rather than left waiting for the clock's ratio to make up the 100 ms.
    const seconds = 12;
    const { recording, health } = await simulatePlayout({
      seconds,
      amplitude,
      deliveryMs: (block) => ((block * 512) / 48 < 800 ? 1 : 100),
    });
    const tail = { ...recording };
    const from = 4 * 48000;
    tail.left = recording.left.subarray(from);
    tail.right = recording.right.subarray(from);
    tail.stamps = recording.stamps.slice(from / 128);
    const figures = analyse(tail, { frequency: 1000, amplitude });
    const detail = JSON.stringify({ ...figures, health });
    assert.ok(health.playingSeconds > seconds - 4, detail);
    assert.equal(figures.departures, 0, detail);
    assert.ok(Math.abs(figures.peakDb - -18) < 0.1, detail);
  });

  it('plays again soon after a path that was down for seconds comes back', async () => {
    // Every frame from 5 s to 13 s is lost, as when the producer's uplink
    // drops: the frames after it are the producer's present, and the page
    // must take them up rather than wait for the lost ones.
    const seconds = 20;
    const { recording, health } = await simulatePlayout({
      seconds,
      amplitude,
      lost: (block) => block * 512 >= 5 * 48000 && block * 512 < 13 * 48000,
    });
    const tail = { ...recording };
    const from = (seconds - 5) * 48000;
    tail.left = recording.left.subarray(from);
    tail.right = recording.right.subarray(from);
    tail.stamps = recording.stamps.slice(from / 128);
    const figures = analyse(tail, { frequency: 1000, amplitude });
    const detail = JSON.stringify({ ...figures, health });
    assert.ok(figures.windows >= 90, detail);
    assert.equal(figures.departures, 0, detail);
    assert.ok(health.channels[0].bufferMs < 200, detail);
  });

  it('never plays one of two cancelling channels alone while the other is late', async () => {
    // The second channel's packets arrive after the first's: by a few
    // milliseconds always, and for a stretch every 3 s by more than the
    // delay allows.
    const { recording, health } = await simulatePlayout({
      seconds: 12,
      amplitude,
      channels: [{ channel: 1, gain: 1 }, { channel: 2, gain: -1 }],
      deliveryMs: (block, channel) => (channel === 2 ? (block % 280 < 5 && block > 280 ? 120 : 4) : 1),
    });
    const residual = levels(recording, 0);
    assert.ok(residual.peakDb < -80, JSON.stringify({ residual, health }));
    assert.ok(health.waits >= 1, JSON.stringify(health));
  });

  it('plays every one of the most channels a broadcast lists', async () => {
    // Each channel carries the tone at its share of the level: the mix has
    // it at the full level only when every channel is heard (one missing
    // takes 0.14 dB off).
    const count = maxListenChannels;
    const { recording, health } = await simulatePlayout({
      seconds: 4,
      amplitude,
      channels: Array.from({ length: count }, (_, n) => ({ channel: n + 1, gain: 1 / count })),
    });
    const figures = analyse(recording, { frequency: 1000, amplitude });
    const detail = JSON.stringify({ ...figures, channels: health.channels.length });
    assert.equal(health.channels.length, count, detail);
    assert.ok(Math.abs(figures.peakDb - -18) < 0.05, detail);
    assert.equal(figures.departures, 0, detail);
  });
});
