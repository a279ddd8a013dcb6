// The "playhead" member of the plug-in's report: where the host's transport
// was at the first frame of one audio packet (named by its sequence number).
// Whatever a process on this machine posts is checked here: only known
// fields, finite numbers of sane size, integers where the host counts. A
// required field that fails drops the whole member (the rest of the report
// counts as before); an optional one that fails is left out alone.
import { maxSampleRate, minSampleRate } from './packet.mjs';
import { maxBpm, maxPpq, maxSeconds, maxSignature } from '../shared/playhead.js';

const maxSamples = maxSeconds * maxSampleRate;
const maxBars = maxPpq;
const maxCount = 2 ** 32 - 1;

const isInteger = (value, low, high) => Number.isSafeInteger(value) && value >= low && value <= high;
const isNumber = (value, low, high) => typeof value === 'number' && Number.isFinite(value) && value >= low && value <= high;

const optional = {
  ppq: (value) => isNumber(value, -maxPpq, maxPpq),
  barStartPpq: (value) => isNumber(value, -maxPpq, maxPpq),
  bar: (value) => isInteger(value, -maxBars, maxBars),
  bpm: (value) => isNumber(value, 1e-3, maxBpm),
  numerator: (value) => isInteger(value, 1, maxSignature),
  denominator: (value) => isInteger(value, 1, maxSignature),
  loopStartPpq: (value) => isNumber(value, -maxPpq, maxPpq),
  loopEndPpq: (value) => isNumber(value, -maxPpq, maxPpq),
};

// The member rebuilt from its known fields, or undefined for one that is
// absent or unusable.
export function readPlayhead(value) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return undefined;
  const { sequence, playing, looping, samples, seconds, sampleRate, jumps } = value;
  if (!isInteger(sequence, 0, maxCount) || typeof playing !== 'boolean' || typeof looping !== 'boolean') return undefined;
  if (!isInteger(samples, -maxSamples, maxSamples) || !isNumber(seconds, -maxSeconds, maxSeconds)) return undefined;
  if (!isNumber(sampleRate, minSampleRate, maxSampleRate) || !isInteger(jumps, 0, Number.MAX_SAFE_INTEGER)) return undefined;
  const playhead = { sequence, playing, looping, samples, seconds, sampleRate, jumps };
  for (const [name, valid] of Object.entries(optional)) if (valid(value[name])) playhead[name] = value[name];
  // A time signature is both of its halves or neither; a loop, both ends in order.
  if ((playhead.numerator === undefined) !== (playhead.denominator === undefined)) {
    delete playhead.numerator;
    delete playhead.denominator;
  }
  if (!(playhead.loopStartPpq < playhead.loopEndPpq)) {
    delete playhead.loopStartPpq;
    delete playhead.loopEndPpq;
  }
  if ((playhead.bar === undefined) !== (playhead.barStartPpq === undefined)) {
    delete playhead.bar;
    delete playhead.barStartPpq;
  }
  return playhead;
}
