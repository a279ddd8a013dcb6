// The relay's order stage for a Bridge's lanes, on real frames: each
// stream's frames leave in position order, a missing one is waited for a
// little and then given up, and a late or far one goes on as it comes.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { LaneOrder, laneHoldMs } from '../relay/laneOrder.mjs';
import { frameChannel, framePosition, frameView } from '../shared/listenWire.js';
import { encodeOpusFrame } from '../shared/tiers/frames.mjs';
import { tierById } from '../shared/tiers/tiers.mjs';
import { eventually } from './support.mjs';

const tier = tierById('opus-256');
const frameAt = (moment, channel = 1) => encodeOpusFrame({ channel, position: (moment * 480) >>> 0, packet: Buffer.alloc(40, 1), sampleRate: 48000, frameCount: 480 }, tier.code);
const label = (frame) => {
  const view = frameView(frame);
  return `${frameChannel(view)}:${framePosition(view) / 480}`;
};

function stage() {
  const passed = [];
  const order = new LaneOrder((frame, passedTier) => {
    assert.equal(passedTier, tier);
    passed.push(label(frame));
  });
  return { order, passed, push: (moment, channel = 1) => order.push(frameAt(moment, channel), tier) };
}

describe('the order of a Bridge\'s lanes at the relay', () => {
  it('passes each stream\'s frames in position order', () => {
    const cases = [
      { arrivals: [0, 1, 2, 3], passed: [0, 1, 2, 3] },
      { arrivals: [0, 2, 1, 3], passed: [0, 1, 2, 3] },
      { arrivals: [0, 3, 2, 1, 4], passed: [0, 1, 2, 3, 4] },
      // Late past its wait: on as it comes, the stream where it was.
      { arrivals: [5, 6, 7, 4, 8], passed: [5, 6, 7, 4, 8] },
      // Far ahead: the stream starts anew there.
      { arrivals: [0, 1, 500, 501], passed: [0, 1, 500, 501] },
    ];
    for (const { arrivals, passed } of cases) {
      const { push, passed: seen } = stage();
      for (const moment of arrivals) push(moment);
      assert.deepEqual(seen, passed.map((moment) => `1:${moment}`), `arrivals ${arrivals}`);
    }
  });

  it('keeps streams apart: one waiting for a frame holds up no other', () => {
    const { push, passed } = stage();
    push(0, 1);
    push(0, 2);
    push(2, 1);
    push(1, 2);
    push(1, 1);
    assert.deepEqual(passed, ['1:0', '2:0', '2:1', '1:1', '1:2']);
  });

  it('gives a missing frame up after its wait, and the frames that waited go on in order', async (t) => {
    const { order, push, passed } = stage();
    t.after(() => order.close());
    push(0);
    const heldAt = performance.now();
    push(3);
    push(2);
    assert.deepEqual(passed, ['1:0']);
    await eventually(() => passed.length === 3, { what: 'the frames that waited', timeoutMs: 5000 });
    assert.ok(performance.now() - heldAt >= laneHoldMs - 1, 'not before the wait');
    assert.deepEqual(passed, ['1:0', '1:2', '1:3']);
    push(4);
    assert.deepEqual(passed.at(-1), '1:4', 'the stream goes on from there');
  });

  it('passes on the timeline\'s wrap as anywhere else', () => {
    const last = 2 ** 32 / 480 - 1;
    const { push, passed } = stage();
    push(last - 1);
    push(last + 1);
    push(last);
    assert.deepEqual(passed, [`1:${last - 1}`, `1:${last}`, '1:0']);
  });
});
