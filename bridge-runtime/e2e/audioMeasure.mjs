// What a listener of a tier hears, measured: the frames one channel
// received, decoded the way the page decodes them (Opus with the same
// library's decoder, its concealment where a frame is missing), laid out on
// the timeline; and the measures the tier figures are given in (level,
// frequency, band levels). Used by the tests, the benchmarks and the lab.
import { createDecoder } from 'libopus-wasm';
import { frameHeaderSize, frameKind, frameView, readFrameHeader } from '../shared/listenWire.js';
import { opusFrameSize, tierByCode } from '../shared/tiers/tiers.mjs';

// A frame's header, its tier looked up, and its payload.
export function frameFields(frame) {
  const header = readFrameHeader(frameView(frame));
  return { ...header, tier: tierByCode(header.tier), payload: frame.subarray(frameHeaderSize) };
}

// A frame's samples as floats (interleaved stereo); null for Opus.
export function pcmSamples(fields) {
  const { tier, kind, frameCount, payload } = fields;
  if (tier.format === 'f32') {
    const copy = new Uint8Array(payload);
    return new Float32Array(copy.buffer, 0, frameCount * 2);
  }
  if (tier.format === 's24') {
    const samples = new Float32Array(frameCount * 2);
    if (kind === frameKind.audio) for (let i = 0; i < samples.length; ++i) samples[i] = payload.readIntLE(3 * i, 3) / 0x800000;
    return samples;
  }
  return null;
}

// One channel's frames (in arrival order, one tier) as one stretch of
// interleaved stereo from its first frame's position on: missing frames are
// concealed (Opus) or silent (PCM) and counted as departures. A channel
// placed anew (a frame earlier than the one before it) starts the stretch
// over from there. `position` is the stretch's first place on the timeline.
export async function decodeChannel(frames) {
  let fields = frames.map(frameFields);
  const restart = fields.findLastIndex((frame, n) => n > 0 && ((frame.position - fields[n - 1].position) | 0) <= 0);
  if (restart > 0) fields = fields.slice(restart);
  if (fields.length === 0) return { samples: new Float32Array(0), sampleRate: 0, departures: 0, frames: 0 };
  const { sampleRate, tier } = fields[0];
  const first = fields[0].position;
  const end = fields.reduce((last, frame) => Math.max(last, ((frame.position - first) >>> 0) + frame.frameCount), 0);
  const samples = new Float32Array(end * 2);
  let departures = 0;
  if (tier.format === 'opus') {
    const decoder = await createDecoder({ sampleRate: 48000, channels: 2 });
    try {
      let expected = 0;
      for (const frame of fields) {
        const offset = (frame.position - first) >>> 0;
        while (expected < offset) {
          samples.set(decoder.decodePacketLossFloat(opusFrameSize), expected * 2);
          expected += opusFrameSize;
          ++departures;
        }
        if (offset < expected) continue;
        samples.set(decoder.decodeFloat(frame.payload), offset * 2);
        expected = offset + opusFrameSize;
      }
    } finally {
      decoder.free();
    }
  } else {
    let covered = 0;
    for (const frame of fields) {
      const offset = (frame.position - first) >>> 0;
      if (offset > covered) departures += 1;
      samples.set(pcmSamples(frame), offset * 2);
      covered = Math.max(covered, offset + frame.frameCount);
    }
  }
  return { samples, sampleRate, departures, frames: fields.length, tier, position: first };
}

// One side (0 left, 1 right) of interleaved stereo.
export function side(samples, which = 0, from = 0, to = samples.length / 2) {
  const out = new Float32Array(Math.max(0, to - from));
  for (let i = 0; i < out.length; ++i) out[i] = samples[2 * (from + i) + which];
  return out;
}

// The level of a tone in dB relative to a full-scale sine.
export function toneLevelDb(mono) {
  let sum = 0;
  for (const value of mono) sum += value * value;
  return 10 * Math.log10((2 * sum) / mono.length);
}

// A tone's frequency from its rising zero crossings, each placed between
// samples by interpolation.
export function toneFrequency(mono, sampleRate) {
  let firstCrossing = null;
  let lastCrossing = null;
  let crossings = 0;
  for (let i = 1; i < mono.length; ++i) {
    if (mono[i - 1] < 0 && mono[i] >= 0) {
      const at = i - 1 + (-mono[i - 1]) / (mono[i] - mono[i - 1]);
      if (firstCrossing === null) firstCrossing = at;
      else ++crossings;
      lastCrossing = at;
    }
  }
  return crossings > 0 ? (crossings * sampleRate) / (lastCrossing - firstCrossing) : 0;
}

// In-place radix-2 FFT of re/im (length a power of two).
function fft(re, im) {
  const n = re.length;
  for (let i = 1, j = 0; i < n; ++i) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let size = 2; size <= n; size <<= 1) {
    const angle = (-2 * Math.PI) / size;
    for (let start = 0; start < n; start += size) {
      for (let k = 0; k < size / 2; ++k) {
        const wr = Math.cos(angle * k);
        const wi = Math.sin(angle * k);
        const a = start + k;
        const b = a + size / 2;
        const tr = re[b] * wr - im[b] * wi;
        const ti = re[b] * wi + im[b] * wr;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
      }
    }
  }
}

// Power in third-octave bands (dB), averaged over Hann-windowed blocks:
// [{ centre, db }] for the centres given.
export function bandLevels(mono, sampleRate, centres, blockSize = 8192) {
  const power = new Float64Array(blockSize / 2);
  let blocks = 0;
  for (let start = 0; start + blockSize <= mono.length; start += blockSize / 2, ++blocks) {
    const re = new Float64Array(blockSize);
    const im = new Float64Array(blockSize);
    for (let i = 0; i < blockSize; ++i) re[i] = mono[start + i] * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / blockSize));
    fft(re, im);
    for (let k = 0; k < blockSize / 2; ++k) power[k] += re[k] * re[k] + im[k] * im[k];
  }
  return centres.map((centre) => {
    const low = Math.floor((centre / 2 ** (1 / 6)) * blockSize / sampleRate);
    const high = Math.ceil((centre * 2 ** (1 / 6)) * blockSize / sampleRate);
    let sum = 0;
    for (let k = Math.max(1, low); k <= Math.min(high, blockSize / 2 - 1); ++k) sum += power[k];
    return { centre, db: 10 * Math.log10(sum / Math.max(1, blocks) + 1e-30) };
  });
}

export const thirdOctaveCentres = [63, 125, 250, 500, 1000, 2000, 4000, 8000, 12500, 16000];
