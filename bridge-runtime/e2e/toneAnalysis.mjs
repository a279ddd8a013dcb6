// Measures a recorded stretch of one channel: its level, its strongest
// frequency and the longest gap in it.
import { fitSine } from './sineFit.mjs';

const toDb = (value) => 20 * Math.log10(value);

// peakDb and rmsDb in dBFS; frequency in Hz, interpolated between FFT bins;
// longestSilenceMs, the longest run of samples below silenceDb. A sine's
// zero crossings leave runs of a sample or two, far below any real gap.
export function measureTone(samples, sampleRate, { silenceDb = -60 } = {}) {
  let peak = 0;
  let energy = 0;
  let run = 0;
  let longestRun = 0;
  const quiet = 10 ** (silenceDb / 20);
  for (const sample of samples) {
    const magnitude = Math.abs(sample);
    peak = Math.max(peak, magnitude);
    energy += sample * sample;
    run = magnitude < quiet ? run + 1 : 0;
    longestRun = Math.max(longestRun, run);
  }
  return {
    peakDb: toDb(peak),
    rmsDb: toDb(Math.sqrt(energy / samples.length)),
    frequency: dominantFrequency(samples, sampleRate),
    longestSilenceMs: (1000 * longestRun) / sampleRate,
  };
}

// Over the largest power-of-two stretch (at most 65536 samples), Hann
// windowed; the peak bin and its neighbours' log magnitudes fitted by a
// parabola, which for a Hann-windowed sine lands within a hundredth of a bin.
export function dominantFrequency(samples, sampleRate) {
  let size = 1;
  while (size * 2 <= Math.min(samples.length, 65536)) size *= 2;
  if (size < 4) return NaN;
  const re = new Float64Array(size);
  const im = new Float64Array(size);
  for (let i = 0; i < size; ++i) re[i] = samples[i] * (0.5 - 0.5 * Math.cos((2 * Math.PI * i) / size));
  fft(re, im);
  const power = (k) => re[k] * re[k] + im[k] * im[k];
  let best = 1;
  for (let k = 2; k < size / 2 - 1; ++k) if (power(k) > power(best)) best = k;
  const [a, b, c] = [best - 1, best, best + 1].map((k) => Math.log(power(k) + 1e-30));
  const offset = (0.5 * (a - c)) / (a - 2 * b + c);
  return ((best + offset) * sampleRate) / size;
}

// In-place iterative radix-2 FFT.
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
  for (let length = 2; length <= n; length *= 2) {
    const angle = (-2 * Math.PI) / length;
    const [stepRe, stepIm] = [Math.cos(angle), Math.sin(angle)];
    for (let start = 0; start < n; start += length) {
      let [wRe, wIm] = [1, 0];
      for (let k = 0; k < length / 2; ++k) {
        const even = start + k;
        const odd = even + length / 2;
        const tRe = re[odd] * wRe - im[odd] * wIm;
        const tIm = re[odd] * wIm + im[odd] * wRe;
        re[odd] = re[even] - tRe;
        im[odd] = im[even] - tIm;
        re[even] += tRe;
        im[even] += tIm;
        [wRe, wIm] = [wRe * stepRe - wIm * stepIm, wRe * stepIm + wIm * stepRe];
      }
    }
  }
}

// A tone measured where it plays clean: the stretch cut into windows of
// windowMs, each fitted with a sinusoid near `frequency`; a window whose
// residual is within -20 dB of the tone (a codec's error, well inside the
// tiers' tolerance) is clean, one holding a gap, a fade or a jump is not.
// Level (dBFS, of the peak) and frequency are the clean windows' medians;
// cleanMs how much of the stretch they cover. On a busy machine the
// browser's audio thread and the page's playout break the sound now and
// then, which says nothing of its level or pitch.
export function measureCleanTone(samples, sampleRate, frequency, { windowMs = 50 } = {}) {
  const windowFrames = Math.round((sampleRate * windowMs) / 1000);
  const omega = (2 * Math.PI * frequency) / sampleRate;
  const amplitudes = [];
  const omegas = [];
  for (let at = 0; at + windowFrames <= samples.length; at += windowFrames) {
    const fit = fitSine(samples, at, at + windowFrames, omega);
    if (Math.sqrt(fit.squares / windowFrames) > 0.1 * (fit.amplitude / Math.SQRT2)) continue;
    amplitudes.push(fit.amplitude);
    omegas.push(fit.omega);
  }
  const median = (values) => values.sort((a, b) => a - b)[values.length >> 1];
  return {
    cleanMs: amplitudes.length * windowMs,
    peakDb: amplitudes.length ? toDb(median(amplitudes)) : -Infinity,
    frequency: omegas.length ? (median(omegas) * sampleRate) / (2 * Math.PI) : NaN,
  };
}
