// The song's position as listeners get it, written once for the Bridge, the
// relay and the page (served under the link as "playhead.js"). The Bridge
// places each host position the plug-in reports at the timeline frame of
// the packet it describes: an anchor. Between anchors the position follows
// the frames (seconds at the timeline's rate, quarter notes at the tempo),
// so a listener's page turns the timeline frame it plays into the song's
// position, whatever its delay.
//
//   {"type":"position","anchor":null}             nothing known (no source)
//   {"type":"position","anchor":{"source","frame","rate","playing","looping",
//     "seconds","ppq","barStartPpq","bar","bpm","numerator","denominator",
//     "loopStartPpq","loopEndPpq","jumps"}}
//
// "source" is the channel whose host position it is, "frame" the timeline
// frame (u32, wrapping) and "rate" the timeline's frames per second there;
// the host's optional figures are null where it gave none.
import { maxFrameSampleRate, minFrameSampleRate } from './listenWire.js';

export const positionType = 'position';
// While the transport plays, an anchor goes out at least this often (the
// plug-in reports once a second); a change (start, stop, a jump) at once.
export const positionRefreshMs = 1000;
// At most one position message in this long per Bridge, the latest kept:
// a host scrubbing its transport reports without end.
export const positionIntervalMs = 100;

// Sane sizes: far beyond any session, and inside the range where a double
// still counts single frames.
export const maxSeconds = 1e7;
export const maxPpq = 2e8;
export const maxBpm = 1000;
export const maxSignature = 64;

const isInteger = (value, low, high) => Number.isSafeInteger(value) && value >= low && value <= high;
const isNumber = (value, low, high) => typeof value === 'number' && Number.isFinite(value) && value >= low && value <= high;
const orNull = (valid) => (value) => value === null || valid(value);

// Each field of an anchor and what it may hold, in the order it is written.
const anchorFields = Object.freeze({
  source: (value) => isInteger(value, 0, 0xffff),
  frame: (value) => isInteger(value, 0, 2 ** 32 - 1),
  rate: (value) => isNumber(value, minFrameSampleRate, maxFrameSampleRate),
  playing: (value) => typeof value === 'boolean',
  looping: (value) => typeof value === 'boolean',
  seconds: (value) => isNumber(value, -maxSeconds, maxSeconds),
  ppq: orNull((value) => isNumber(value, -maxPpq, maxPpq)),
  barStartPpq: orNull((value) => isNumber(value, -maxPpq, maxPpq)),
  bar: orNull((value) => isInteger(value, -maxPpq, maxPpq)),
  bpm: orNull((value) => isNumber(value, 1e-3, maxBpm)),
  numerator: orNull((value) => isInteger(value, 1, maxSignature)),
  denominator: orNull((value) => isInteger(value, 1, maxSignature)),
  loopStartPpq: orNull((value) => isNumber(value, -maxPpq, maxPpq)),
  loopEndPpq: orNull((value) => isNumber(value, -maxPpq, maxPpq)),
  jumps: (value) => isInteger(value, 0, Number.MAX_SAFE_INTEGER),
});

// The message's text: the same anchor always gives the same bytes.
export function positionMessage(anchor) {
  if (anchor === null) return JSON.stringify({ type: positionType, anchor: null });
  const fields = {};
  for (const name of Object.keys(anchorFields)) fields[name] = anchor[name] ?? null;
  return JSON.stringify({ type: positionType, anchor: fields });
}

// { anchor } (null: nothing known) rebuilt from the known fields of a parsed
// message, or null for one the protocol does not allow.
export function readPosition(message) {
  if (message?.type !== positionType) return null;
  const { anchor } = message;
  if (anchor === null) return { anchor: null };
  if (anchor === undefined || typeof anchor !== 'object' || Array.isArray(anchor)) return null;
  const rebuilt = {};
  for (const [name, valid] of Object.entries(anchorFields)) {
    const value = anchor[name] === undefined ? null : anchor[name];
    if (!valid(value)) return null;
    rebuilt[name] = value;
  }
  return { anchor: rebuilt };
}

// The song's position elapsedSeconds of timeline after the anchor's frame
// (negative: before it): { playing, seconds, ppq, bpm, numerator,
// denominator, bar, beat }, bar and beat counted from 1 (beat fractional),
// null where the host gave too little. A loop's end takes the position
// back to its start, as the host does (it says so with its next report).
export function positionAt(anchor, elapsedSeconds) {
  const { playing, bpm, numerator, denominator, loopStartPpq, loopEndPpq } = anchor;
  const moved = playing ? elapsedSeconds : 0;
  let seconds = anchor.seconds + moved;
  let ppq = anchor.ppq === null ? null : anchor.ppq + (bpm === null ? 0 : (moved * bpm) / 60);
  if (playing && anchor.looping && ppq !== null && bpm !== null && loopStartPpq !== null && loopEndPpq !== null
    && anchor.ppq < loopEndPpq && ppq >= loopEndPpq) {
    const length = loopEndPpq - loopStartPpq;
    const wrapped = loopStartPpq + ((ppq - loopStartPpq) % length);
    seconds -= ((ppq - wrapped) * 60) / bpm;
    ppq = wrapped;
  }
  let bar = null;
  let beat = null;
  if (ppq !== null && numerator !== null && denominator !== null) {
    const beatPpq = 4 / denominator;
    const barPpq = numerator * beatPpq;
    // The host's bar count (from 0) at its bar's start where it gives one.
    // A VST3 host gives the bar's start but no count: beats from that start
    // (right across a change of signature), the bar counted in this
    // signature's bars before it. With neither, bars from the song's start.
    const start = anchor.barStartPpq;
    const base = start === null ? { bar: 0, at: 0 }
      : { bar: anchor.bar ?? Math.floor(start / barPpq + 1e-9), at: start };
    const bars = Math.floor((ppq - base.at) / barPpq);
    bar = base.bar + bars + 1;
    beat = 1 + (ppq - base.at - bars * barPpq) / beatPpq;
  }
  return { playing, seconds, ppq, bpm, numerator, denominator, bar, beat };
}
