// What each Opus tier does to the sound, measured as a listener hears it:
// the Bridge's tier encoders and the page's decoder (the same library) on
// a tone (-18 dBFS, 1 kHz) on the left and pink noise (a music-like
// spectrum) on the right, from hosts at 44.1, 48 and 96 kHz. Printed per
// tier and rate: the tone's level error and frequency, how far the decoded
// tone is from the sent one at the same places on the timeline (the codec's
// error alone, in dB below the tone), and the pink noise's third-octave
// band levels against the sent noise's (the spectrum's shape: each band
// against the bands' mean), the largest error from 63 Hz to 16 kHz and
// from 250 Hz to 12.5 kHz. Bounded: a few seconds of audio each.
//
//   node bench/tierQuality.mjs [--seconds S]
import { parseArgs } from 'node:util';
import { bandLevels, decodeChannel, side, toneFrequency, toneLevelDb } from '../e2e/audioMeasure.mjs';
import { TierEncoders } from '../bridge/tiers/tierEncoders.mjs';

const { values } = parseArgs({ options: { seconds: { type: 'string', default: '6' } } });
const seconds = Math.min(30, Math.max(2, Number(values.seconds)));
const toneDb = -18;
const toneHz = 1000;
const wideCentres = [63, 125, 250, 500, 1000, 2000, 4000, 8000, 12500, 16000];
const narrowCentres = new Set([250, 500, 1000, 2000, 4000, 8000, 12500]);

// Pink noise from white through a sum of one-pole filters (a common
// approximation, within about 0.5 dB of -3 dB an octave over the band).
function pinkNoise(length, seed = 11) {
  const out = new Float32Array(length);
  let state = seed;
  const b = [0, 0, 0, 0, 0, 0, 0];
  for (let i = 0; i < length; ++i) {
    state = (Math.imul(state, 1103515245) + 12345) >>> 0;
    const white = (state / 2 ** 32) * 2 - 1;
    b[0] = 0.99886 * b[0] + white * 0.0555179;
    b[1] = 0.99332 * b[1] + white * 0.0750759;
    b[2] = 0.969 * b[2] + white * 0.153852;
    b[3] = 0.8665 * b[3] + white * 0.3104856;
    b[4] = 0.55 * b[4] + white * 0.5329522;
    b[5] = -0.7616 * b[5] - white * 0.016898;
    out[i] = (b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + white * 0.5362) * 0.08;
    b[6] = white * 0.115926;
  }
  return out;
}

function shape(mono, rate) {
  const bands = bandLevels(mono, rate, wideCentres, 2 ** Math.round(Math.log2((8192 * rate) / 48000)));
  const mean = bands.reduce((sum, { db }) => sum + db, 0) / bands.length;
  return bands.map(({ db }) => db - mean);
}

async function run(tierIds, rate) {
  const chunkFrames = Math.min(480, rate / 100);
  const total = seconds * rate;
  const noise = pinkNoise(total);
  const amplitude = 10 ** (toneDb / 20);
  const encoders = new TierEncoders();
  encoders.setWanted(tierIds);
  const frames = new Map(tierIds.map((id) => [id, []]));
  // A first chunk opens the streams (asynchronously) without being
  // encoded; the signal starts once they are open.
  const silence = new Float32Array(chunkFrames * 2);
  encoders.encode({ channel: 1, sampleRate: rate, frameCount: chunkFrames, samples: silence }, 0);
  for (let tries = 0; tries < 400 && ![...encoders.streams.values()].every((channels) => channels.get(1)?.stream); ++tries) {
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  for (let first = 0; first + chunkFrames <= total; first += chunkFrames) {
    const samples = new Float32Array(chunkFrames * 2);
    for (let i = 0; i < chunkFrames; ++i) {
      const n = first + i;
      samples[2 * i] = amplitude * Math.sin((2 * Math.PI * toneHz * n) / rate);
      samples[2 * i + 1] = noise[n];
    }
    for (const { tier, frame } of encoders.encode({ channel: 1, sampleRate: rate, frameCount: chunkFrames, samples }, first)) {
      frames.get(tier.id).push(frame);
    }
  }
  encoders.close();
  const skip = Math.floor(rate / 4);
  const sentShape = shape(noise.subarray(skip), rate);
  const rows = [];
  for (const id of tierIds) {
    const heard = await decodeChannel(frames.get(id));
    const from = 12000;
    const tone = side(heard.samples, 0, from);
    let error = 0;
    let power = 0;
    tone.forEach((value, i) => {
      const place = ((heard.position + from + i) | 0) / 48000;
      const want = amplitude * Math.sin(2 * Math.PI * toneHz * place);
      error += (value - want) ** 2;
      power += want * want;
    });
    const heardShape = shape(side(heard.samples, 1, from), 48000);
    const errors = heardShape.map((db, n) => db - sentShape[n]);
    const widest = Math.max(...errors.map(Math.abs));
    const narrow = Math.max(...errors.filter((_, n) => narrowCentres.has(wideCentres[n])).map(Math.abs));
    rows.push({
      id,
      rate,
      levelError: toneLevelDb(tone) - toneDb,
      frequency: toneFrequency(tone, 48000),
      codecErrorDb: 10 * Math.log10(error / power),
      widest,
      narrow,
      departures: heard.departures,
    });
  }
  return rows;
}

console.log(`${seconds} s of a ${toneDb} dBFS ${toneHz} Hz tone (left) and pink noise (right) per run`);
console.log('tier      host kHz  level error dB  frequency Hz  tone error dB  pink bands, dB: 63 Hz-16 kHz / 250 Hz-12.5 kHz  departures');
for (const rate of [44100, 48000, 96000]) {
  for (const row of await run(['opus-510', 'opus-256', 'opus-128', 'opus-64'], rate)) {
    console.log(`${row.id.padEnd(9)} ${String(rate / 1000).padStart(8)}  ${row.levelError.toFixed(2).padStart(14)}  ${row.frequency.toFixed(3).padStart(12)}  `
      + `${row.codecErrorDb.toFixed(1).padStart(13)}  ${`${row.widest.toFixed(2)} / ${row.narrow.toFixed(2)}`.padStart(46)}  ${String(row.departures).padStart(10)}`);
  }
}
