// The playout probe's reading of a recorded sine (e2e/playoutProbe.mjs
// with e2e/outputFades.mjs), which the browser playout tests rely on under
// any load: the playout's own fades to silence are told from faults (a
// sample repeated, a hard cut), each quiet stretch is counted once, and a
// late render is seen as such. Against made-up recordings, and against the
// worklet itself on a simulated clock (workletScope.mjs), whose fades are
// all of its own choosing.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { reportedConcealments } from '../e2e/outputFades.mjs';
import { analyse } from '../e2e/playoutProbe.mjs';
import { simulatePlayout } from './workletScope.mjs';

const sampleRate = 48000;
const amplitude = 10 ** (-18 / 20);
const sine = (n, phase = 0) => amplitude * Math.sin((2 * Math.PI * 1000 * n) / sampleRate + phase);

// Two seconds of the sine; `change(left)` alters it in place. Both sides
// alike, every quantum rendered on time.
function recording(change = () => {}) {
  const left = Float32Array.from({ length: 2 * sampleRate }, (_, n) => sine(n));
  change(left);
  const stamps = Float64Array.from({ length: left.length / 128 }, (_, q) => q * 128);
  const walls = Float64Array.from(stamps, (frame) => 1000 + (frame * 1000) / sampleRate);
  return { sampleRate, left, right: left, stamps, walls, overrun: 0 };
}

// As the worklet waits: the output fades out over a quantum, stays silent,
// and fades back in over a quantum at wherever the stream then is.
function fadeOutAndIn(left, at, silentFrames, phase) {
  for (let i = 0; i < 128; ++i) left[at + i] *= 1 - (i + 1) / 128;
  left.fill(0, at + 128, at + 128 + silentFrames);
  for (let n = at + 128 + silentFrames; n < left.length; ++n) {
    const ramp = Math.min(1, (n - (at + 128 + silentFrames) + 1) / 128);
    left[n] = ramp * sine(n, phase);
  }
}

describe('the playout probe\'s reading of a recorded sine', () => {
  it('finds nothing in a clean sine', () => {
    const figures = analyse(recording(), { frequency: 1000, amplitude });
    assert.deepEqual([figures.departures, figures.unconcealed, figures.quiet, figures.cuts], [0, 0, 0, 0]);
    assert.ok(figures.renderLateMs < 1e-6, `${figures.renderLateMs} ms`);
  });

  for (const [what, silentFrames] of [['a wait', 3000], ['a jump', 0]]) {
    it(`takes ${what} faded out and in for concealment, counted once`, () => {
      const figures = analyse(recording((left) => fadeOutAndIn(left, 30000, silentFrames, 2)), { frequency: 1000, amplitude });
      assert.ok(figures.departures > 0, JSON.stringify(figures));
      assert.deepEqual([figures.unconcealed, figures.quiet, figures.cuts], [0, 1, 0], JSON.stringify(figures));
    });
  }

  it('takes a sample repeated at level for a fault', () => {
    const figures = analyse(recording((left) => { left[30001] = left[30000]; }), { frequency: 1000, amplitude });
    assert.deepEqual([figures.unconcealed, figures.quiet], [2, 0], JSON.stringify(figures));
  });

  it('takes silence broken into at level for a cut, not a fade', () => {
    const figures = analyse(recording((left) => left.fill(0, 30010, 30050)), { frequency: 1000, amplitude });
    assert.deepEqual([figures.quiet, figures.cuts], [1, 2], JSON.stringify(figures));
  });

  it('measures how late the render ran', () => {
    const late = recording();
    for (let q = 200; q < 204; ++q) late.walls[q] += 40;
    const { renderLateMs } = analyse(late, { frequency: 1000, amplitude });
    assert.ok(Math.abs(renderLateMs - 40) < 1e-6, `${renderLateMs} ms`);
  });

  it('finds the worklet\'s own waits and gaps concealed, and no more of them than it counts', async () => {
    // Late blocks (waits) and a lost stretch (a gap), as a busy machine and
    // a lossy path make them.
    const { recording: played, health } = await simulatePlayout({
      seconds: 12,
      amplitude,
      deliveryMs: (block) => (block > 600 && block % 250 === 0 ? 150 : 1),
      lost: (block) => block >= 800 && block < 806,
    });
    const figures = analyse(played, { frequency: 1000, amplitude });
    const counted = reportedConcealments({ waits: 0, jumps: 0, channels: [{ gaps: 0 }] }, health);
    const detail = JSON.stringify({ ...figures, health });
    assert.ok(figures.quiet >= 2, detail);
    assert.deepEqual([figures.unconcealed, figures.cuts], [0, 0], detail);
    assert.ok(figures.quiet <= counted, detail);
  });
});
