// The uplink's admission on a clock of its own: a line that fills takes
// the datagrams' spare copies away before any tier, and one that calms
// gives the tiers back before the spare copies.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { UplinkAdmission } from '../bridge/uplinkAdmission.mjs';

const tickMs = 10;
const bytesPerTick = 1250; // 1 Mbit/s

// Sends for `ms` from `clock.now`, the relay acknowledging all but
// `queued(t)` bytes (t: ms into this stretch); every change observe()
// reports or the spare copies make, with its time.
function run(admission, clock, ms, queued, uploaded = new Set(['opus-510', 'opus-256'])) {
  const changes = [];
  for (let t = 0; t < ms; t += tickMs) {
    const now = clock.now + t;
    clock.sent += bytesPerTick;
    admission.sent(bytesPerTick, now);
    admission.acked(Math.max(0, clock.sent - queued(t)), now);
    const spare = admission.spare;
    if (admission.observe(0, now, uploaded)) changes.push({ at: now, ceiling: admission.ceiling.id });
    if (admission.spare !== spare) changes.push({ at: now, spare: admission.spare });
  }
  clock.now += ms;
  return changes;
}

// A queue that grows by 100 kB a second: past any bound in a second.
const filling = (t) => (t * 100000) / 1000;

describe('the uplink\'s admission', () => {
  it('gives up the spare copies first and takes them back last', () => {
    const clock = { now: 0, sent: 0 };
    const admission = new UplinkAdmission({ allowPcm: false, now: 0 });
    admission.spareInUse = true;
    assert.deepEqual(run(admission, clock, 3000, () => 0), [], 'a calm line changes nothing');

    const down = run(admission, clock, 3000, filling);
    assert.deepEqual(down.map(({ at, ...change }) => change), [{ spare: false }, { ceiling: 'opus-256' }],
      'the spare copies go, then the richest tier going up');
    assert.ok(down[1].at - down[0].at >= admission.options.stepHoldMs, 'a step apart');

    const up = run(admission, clock, 30000, () => 0);
    assert.deepEqual(up.map(({ at, ...change }) => change), [{ ceiling: 'opus-510' }, { spare: true }],
      'the tier comes back, then the spare copies');
  });

  it('steps a tier down at once where no spare copies go up', () => {
    const clock = { now: 0, sent: 0 };
    const admission = new UplinkAdmission({ allowPcm: false, now: 0 });
    run(admission, clock, 3000, () => 0);
    const down = run(admission, clock, 2500, filling);
    assert.deepEqual(down.map(({ at, ...change }) => change), [{ ceiling: 'opus-256' }]);
    assert.equal(admission.spare, true, 'kept for when datagrams take them');
  });

  it('steps again when a step drained the queue part way and the rest stands', () => {
    const clock = { now: 0, sent: 0 };
    const admission = new UplinkAdmission({ allowPcm: false, now: 0 });
    run(admission, clock, 3000, () => 0);
    // 1.6 s of queue at 1 Mbit/s; the first step takes a fifth of it away.
    const standing = () => (admission.ceiling.id === 'opus-510' ? 200000 : 160000);
    const down = run(admission, clock, 6000, standing);
    assert.deepEqual(down.map(({ at, ...change }) => change).slice(0, 2), [{ ceiling: 'opus-256' }, { ceiling: 'opus-128' }]);
    assert.ok(down[1].at - down[0].at >= 2 * admission.options.stepHoldMs, 'the drain is given a hold to go on');
  });
});
