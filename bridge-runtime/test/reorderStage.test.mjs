// The page's reorder stage in front of each channel's Opus decoder
// (page/reorderStage.js): frames of 480 at 48 kHz (10 ms), packet k due to
// arrive at k * 10 ms, fed as a data channel may bring them; what comes out
// must be in position order, a frame sent again within the playout delay
// in its place, and no frame held past what the worklet can still play.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { pageModule } from './pageImports.mjs';

const { ReorderStage, decodeMarginMs, maxHeldFrames } = await pageModule('reorderStage.js');

const frameCount = 480;
const wrapStart = 2 ** 32 - 3 * frameCount;
const range = (from, to) => Array.from({ length: to - from }, (_, i) => from + i);
// Packet k on time, unless told otherwise: [k, arrivedMs, code].
const onTime = (packets, code = 1) => packets.map((k) => [k, k * 10, code]);

// Feeds the arrivals ([packet, arrivedMs, code?] or { expireAt }), and gives
// back what was passed on: [packet, ms of the call that passed it].
function run({ arrivals, delayMs, origin = 0 }) {
  const passed = [];
  let clock = 0;
  const stage = new ReorderStage((entry) => passed.push([((entry.position - origin) | 0) / frameCount, clock]), 48000);
  for (const arrival of arrivals) {
    if (arrival.expireAt !== undefined) {
      clock = arrival.expireAt;
      stage.expire(clock, delayMs);
      continue;
    }
    const [packet, arrivedMs, code = 1] = arrival;
    clock = arrivedMs;
    stage.push({ position: (origin + packet * frameCount) >>> 0, frameCount, code, arrivedMs }, delayMs);
  }
  return { passed, stage };
}

describe('the page\'s reorder stage', () => {
  const cases = [
    { name: 'frames in order pass at once', delayMs: 500, arrivals: onTime(range(0, 6)), expected: range(0, 6).map((k) => [k, k * 10]) },
    { name: 'a frame sent again within the delay is waited for, and the frames behind it pass with it', delayMs: 500,
      arrivals: [...onTime([0, 1, 3, 4, 5]), [2, 150]],
      expected: [[0, 0], [1, 10], [2, 150], [3, 150], [4, 150], [5, 150]] },
    { name: 'a frame that comes past its deadline is not waited for: the frames behind it go on without it', delayMs: 100,
      // Packet 2's deadline: its earliest arrival (20) + 100 - the margin.
      arrivals: [...onTime([0, 1, ...range(3, 13)]), [2, 200], ...onTime([13])],
      expected: [[0, 0], [1, 10], ...range(3, 12).map((k) => [k, 110]), [12, 120], [13, 130]] },
    { name: 'a channel that stops still lets its held frames go at the deadline', delayMs: 100,
      arrivals: [...onTime([0, 1, 3, 4]), { expireAt: 20 + 100 - decodeMarginMs - 1 }, { expireAt: 20 + 100 - decodeMarginMs }, [2, 110]],
      expected: [[0, 0], [1, 10], [3, 105], [4, 105]] },
    { name: 'repeats pass once, held or not', delayMs: 500,
      arrivals: [...onTime([0, 1, 1, 3, 3, 2, 2, 3, 4])], expected: [[0, 0], [1, 10], [2, 20], [3, 20], [4, 40]] },
    { name: 'a jump further than the delay is a new placement, never held', delayMs: 500,
      arrivals: [...onTime([0, 1, 3]), [1000, 40], [1001, 50], [2, 60]],
      // And packet 2, now far behind the stream, another placement again.
      expected: [[0, 0], [1, 10], [3, 40], [1000, 40], [1001, 50], [2, 60]] },
    { name: 'a placement far behind the stream starts it anew', delayMs: 500,
      arrivals: [...onTime([500, 501]), [0, 5020], [1, 5030]], expected: [[500, 5000], [501, 5010], [0, 5020], [1, 5030]] },
    { name: 'another tier is a new stream: what was held goes on first', delayMs: 500,
      arrivals: [[0, 0, 1], [1, 10, 1], [3, 30, 1], [4, 40, 2], [2, 50, 1]], expected: [[0, 0], [1, 10], [3, 40], [4, 40], [2, 50]] },
    { name: 'with no delay known, nothing is held (a late frame is dropped, as the decoder does)', delayMs: 0,
      arrivals: onTime([0, 2, 1, 3]), expected: [[0, 0], [2, 20], [3, 30]] },
    { name: 'across the wrap of the timeline', delayMs: 500, origin: wrapStart,
      arrivals: [...onTime([0, 1, 3, 4]), [2, 120], ...onTime([5])], expected: [[0, 0], [1, 10], [2, 120], [3, 120], [4, 120], [5, 50]] },
    { name: `at most ${maxHeldFrames} frames wait`, delayMs: 1000,
      arrivals: [...onTime([0, ...range(2, maxHeldFrames + 3)]), [1, 700]],
      expected: [[0, 0], ...range(2, maxHeldFrames + 3).map((k) => [k, k <= maxHeldFrames + 1 ? (maxHeldFrames + 2) * 10 : k * 10])] },
  ];
  for (const { name, delayMs, arrivals, origin, expected } of cases) {
    it(name, () => {
      const { passed, stage } = run({ arrivals, delayMs, origin });
      assert.deepEqual(passed, expected);
      assert.equal(stage.held.length, 0);
    });
  }

  it('keeps its deadline to the earliest arrival for the place, not to a frame the path delayed', () => {
    // Packets 1, 2 and 4 came late together; 3 is missing: it is due at
    // 30 ms + the delay, as packet 0 places the timeline, not later.
    const dueMs = 30 + 100 - decodeMarginMs;
    const { passed } = run({ delayMs: 100, arrivals: [[0, 0], [1, 50], [2, 50], [4, 50], { expireAt: dueMs - 1 }, { expireAt: dueMs + 1 }] });
    assert.deepEqual(passed, [[0, 0], [1, 50], [2, 50], [4, dueMs + 1]]);
  });
});
