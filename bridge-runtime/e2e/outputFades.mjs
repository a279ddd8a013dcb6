// Tells the playout's own concealment from a fault in a recording of a
// steady sine, and how late the browser rendered it. Every way the playout
// has of going quiet (waiting for late frames, skipping ahead, a channel's
// gap) fades the whole output to nothing and back in steps of 1/128 a frame
// (the mix's fade over a quantum, a channel's own, or both at once). So
// where it concealed, the output's peak over three samples in a row comes
// within a fade step of zero, and on either side the sine's level changes
// no faster than those fades together. A sine never
// comes that close while it sounds: three of its samples in a row keep
// sin(w) of its amplitude from zero (w in radians per sample), for the
// 1 kHz probe tone at 44.1 or 48 kHz 0.13, over ten fade steps. A
// departure from the sine with no fade near it is a fault (a sample
// dropped, repeated or garbled at level), and so is a quiet stretch that
// the sine breaks into or out of at level (a cut, heard as a click),
// whatever the machine's load.

const fadeFrames = 128;
// A fade passes every level in steps of 1/128: one and a half, with room
// for the interpolation's and the rate converter's ripple.
const fadeStepsAllowed = 1.5;
// The fastest the level may change, a frame: the mix's fade and a
// channel's at once (1/128 each), and the channel's gain gliding to its
// fader (a 10 ms time constant, under 1/480 at 48 kHz).
const fadeRate = 2.5 / fadeFrames;
const shapeTolerance = 1.05;
// A departure's fit residual may reach past its fade by the fade out and
// the fade in.
export const fadeSpillFrames = 2 * fadeFrames;

export function fadeFloor(amplitude) {
  return (fadeStepsAllowed * amplitude) / fadeFrames;
}

function quietAt(channel, n, floor) {
  return Math.abs(channel[n - 1]) <= floor && Math.abs(channel[n]) <= floor && Math.abs(channel[n + 1]) <= floor;
}

// The stretches [first, last] of quiet points in [from, to): points closer
// together than a fade out and in belong to one.
export function quietStretches(channel, from, to, floor) {
  const stretches = [];
  for (let n = Math.max(from, 1); n < Math.min(to, channel.length - 1); ++n) {
    if (!quietAt(channel, n, floor)) continue;
    const last = stretches.at(-1);
    if (last && n - last[1] <= fadeSpillFrames) last[1] = n;
    else stretches.push([n, n]);
  }
  return stretches;
}

// Whether the output leaves the stretch, and comes to it, no faster than a
// fade: a quiet point may still hold the sine at up to floor / sin(w) of
// its level (and its neighbours a fade more), and each sample further away
// at most fadeRate more. Samples past [lowest, highest) (another stretch of
// the recording) are not judged.
export function fadesAround(channel, [first, last], { amplitude, omega, lowest = 0, highest = channel.length }) {
  const atQuiet = fadeFloor(amplitude) / amplitude / Math.sin(omega);
  for (let k = 1; k <= fadeFrames; ++k) {
    const bound = amplitude * (atQuiet + (k + 2) * fadeRate) * shapeTolerance;
    if (bound >= amplitude * shapeTolerance) break;
    const before = first - k;
    const after = last + k;
    if (before >= lowest && Math.abs(channel[before]) > bound) return false;
    if (after < highest && Math.abs(channel[after]) > bound) return false;
  }
  return true;
}

// The worst lateness (ms) of a rendered quantum against the wall clock:
// each quantum's wall-clock time less where the context's frame counter
// puts it, against the earliest any quantum so far was rendered for its
// place. The browser renders a few quanta back to back per device
// callback, so some milliseconds are its normal rhythm; far more means the
// audio thread waited for a core. Null without wall-clock stamps.
export function renderLateness({ stamps, walls, sampleRate }) {
  if (!walls || walls.length !== stamps.length || walls.length === 0) return null;
  let earliest = Infinity;
  let worst = 0;
  for (let q = 0; q < stamps.length; ++q) {
    const lead = walls[q] - (stamps[q] * 1000) / sampleRate;
    earliest = Math.min(earliest, lead);
    worst = Math.max(worst, lead - earliest);
  }
  return worst;
}

// How many times the playout says it concealed between two of its reports:
// each wait, jump and channel's gap is one fade to silence and back.
export function reportedConcealments(before, after) {
  const gaps = (health) => health.channels.reduce((sum, channel) => sum + channel.gaps, 0);
  return after.waits - before.waits + after.jumps - before.jumps + gaps(after) - gaps(before);
}
