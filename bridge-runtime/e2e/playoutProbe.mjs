// Measures what a listener hears: a steady sine sent as the plug-in sends
// it (UDP datagrams, each 512-frame callback cut into 480 + 32 frames), the
// listen page in headless Chromium, and its output recorded on the audio
// thread with a frame counter, so that a quantum the recorder missed is seen
// as such and never taken for a glitch in the playout. The recording is then
// fitted with a sinusoid per 100 ms window; every departure from the fit
// above -40 dBFS is counted.
import { fork } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchHeadlessChromium } from './chromiumBrowser.mjs';
import { keepTierPick, startListening } from './listenPage.mjs';
import { fadeFloor, fadeSpillFrames, fadesAround, quietStretches, renderLateness } from './outputFades.mjs';
import { fitSine } from './sineFit.mjs';

const senderPath = path.join(path.dirname(fileURLToPath(import.meta.url)), 'sineSender.mjs');

export const departureThreshold = 10 ** (-40 / 20);
const windowSeconds = 0.1;
// Exceedances closer than this belong to one departure.
const departureMergeSeconds = 0.002;

// Streams one producer's sine to the Bridge's UDP port in real time, from a
// process of its own (sineSender.mjs), as a plug-in's network thread would:
// the browser driver's work in this process never holds the producer up.
// Its clock is `ppm` fast (negative: slow). Every instance shares the
// producer's block clock: an instance that starts at block k sends the sine
// from the same sample on as any other, times its own gain. `stalls` holds
// each stall's start (s) and length (ms): delivery stops, then catches up in
// a burst.
export function startSine(options) {
  return startProducer(senderPath, options);
}

// A producer in a process of its own: the script `file`, given the options
// as one JSON argument, says "ready" over IPC once it sends. Returns
// { child, stop() }.
export async function startProducer(file, options) {
  const child = fork(file, [JSON.stringify(options)], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await new Promise((resolve, reject) => {
    child.once('message', resolve);
    child.once('error', reject);
    exited.then(() => reject(new Error(`${path.basename(file)} ended before it started`)));
  });
  return {
    child,
    stop: async () => {
      if (child.exitCode === null) child.kill('SIGTERM');
      await Promise.race([exited, new Promise((resolve) => { setTimeout(resolve, 5000).unref(); })]);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    },
  };
}

// The recorder runs in the page's AudioWorklet scope; process() only copies
// into buffers made up front, and hands them over when asked.
const recorderSource = `
class KelvoraRecorder extends AudioWorkletProcessor {
  constructor(options) {
    super();
    const capacity = options.processorOptions.capacity;
    this.left = new Float32Array(capacity);
    this.right = new Float32Array(capacity);
    this.stamps = new Float64Array(capacity / 128);
    this.walls = new Float64Array(capacity / 128);
    this.capacity = capacity;
    this.written = 0;
    this.read = 0;
    this.port.onmessage = () => {
      const count = Math.min(this.written - this.read, this.capacity);
      const left = new Float32Array(count);
      const right = new Float32Array(count);
      const stamps = new Float64Array(count / 128);
      const walls = new Float64Array(count / 128);
      for (let i = 0; i < count; ++i) {
        const at = (this.written - count + i) % this.capacity;
        left[i] = this.left[at];
        right[i] = this.right[at];
      }
      for (let q = 0; q < count / 128; ++q) {
        const slot = ((this.written - count) / 128 + q) % (this.capacity / 128);
        stamps[q] = this.stamps[slot];
        walls[q] = this.walls[slot];
      }
      const lost = this.written - this.read - count;
      this.read = this.written;
      this.port.postMessage({ left, right, stamps, walls, lost }, [left.buffer, right.buffer, stamps.buffer, walls.buffer]);
    };
  }
  process(inputs) {
    const input = inputs[0];
    const at = this.written % this.capacity;
    this.stamps[at / 128] = currentFrame;
    this.walls[at / 128] = Date.now();
    for (let i = 0; i < 128; ++i) {
      this.left[at + i] = input.length > 0 ? input[0][i] : 0;
      this.right[at + i] = input.length > 1 ? input[1][i] : this.left[at + i];
    }
    this.written += 128;
    return true;
  }
}
registerProcessor('kelvora-recorder', KelvoraRecorder);
`;

// Opens the listen page, starts it as a listener would and taps its
// output. `contextRate` stands for the listener's device rate: an
// AudioContext made without asking for a rate runs at it, as it would on
// such a device (the page asks for the rate it wants). `tier` is the
// listener's pick. `isolated: false` serves the page as a proxy that drops
// the isolation headers would: the browser then gives it no shared memory.
// browserArgs: more of Chromium's arguments (a certificate to trust).
export async function openRecordedPage(link, { contextRate, tier, isolated = true, browserArgs = [] } = {}) {
  const browser = await launchHeadlessChromium({ args: ['--mute-audio', ...browserArgs] });
  try {
    // The recorder is loaded from a blob, which the page's policy would refuse.
    const context = await browser.newContext({ bypassCSP: true });
    const page = await context.newPage();
    if (tier) await keepTierPick(page, tier);
    if (!isolated) {
      await page.route(link, async (route) => {
        const response = await route.fetch();
        const headers = response.headers();
        delete headers['cross-origin-opener-policy'];
        delete headers['cross-origin-embedder-policy'];
        await route.fulfill({ response, headers });
      });
    }
    if (contextRate) {
      await page.addInitScript((rate) => {
        const Base = window.AudioContext;
        window.AudioContext = class extends Base {
          constructor(options = {}) { super({ sampleRate: rate, ...options }); }
        };
      }, contextRate);
    }
    await page.goto(link);
    await startListening(page);
    const close = () => browser.close();
    return { browser, page, close, recorder: await attachRecorder(page) };
  } catch (error) {
    await browser.close();
    throw error;
  }
}

async function attachRecorder(page) {
  await page.evaluate(async (source) => {
    const { context, analyser } = window.kelvoraListen;
    await context.audioWorklet.addModule(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })));
    const recorder = new AudioWorkletNode(context, 'kelvora-recorder', {
      numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [2],
      processorOptions: { capacity: 128 * Math.ceil((context.sampleRate * 8) / 128) },
    });
    analyser.connect(recorder);
    recorder.connect(context.destination); // pulls the recorder; it outputs silence
    window.kelvoraRecorder = {
      recorder,
      // Base64 keeps the page's main thread (which also feeds the playout)
      // and the test's process from spending long on each handover.
      take: () => new Promise((resolve) => {
        const encode = (array) => {
          const bytes = new Uint8Array(array.buffer);
          let text = '';
          for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
          return btoa(text);
        };
        recorder.port.onmessage = ({ data }) => resolve({
          left: encode(data.left), right: encode(data.right), stamps: encode(data.stamps), walls: encode(data.walls), lost: data.lost,
        });
        recorder.port.postMessage('take');
      }),
    };
  }, recorderSource);

  const decode = (text, Type) => {
    const bytes = Buffer.from(text, 'base64');
    return new Type(bytes.buffer, bytes.byteOffset, bytes.length / Type.BYTES_PER_ELEMENT);
  };
  const take = async () => {
    const taken = await page.evaluate(() => window.kelvoraRecorder.take());
    return {
      left: decode(taken.left, Float32Array), right: decode(taken.right, Float32Array),
      stamps: decode(taken.stamps, Float64Array), walls: decode(taken.walls, Float64Array), lost: taken.lost,
    };
  };
  const chunks = [];
  return {
    // Collects the output for `seconds` (bounded), fetching it every half second.
    async record(seconds) {
      const sampleRate = await page.evaluate(() => window.kelvoraListen.context.sampleRate);
      await take(); // from now on
      chunks.length = 0;
      const deadline = Date.now() + seconds * 1000;
      while (Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, Math.min(250, Math.max(0, deadline - Date.now()))));
        chunks.push(await take());
      }
      return joinChunks(chunks, sampleRate);
    },
  };
}

function joinChunks(chunks, sampleRate) {
  const frames = chunks.reduce((sum, chunk) => sum + chunk.left.length, 0);
  const left = new Float32Array(frames);
  const right = new Float32Array(frames);
  const stamps = [];
  const walls = [];
  let at = 0;
  let overrun = 0;
  for (const chunk of chunks) {
    left.set(chunk.left, at);
    right.set(chunk.right, at);
    stamps.push(...chunk.stamps);
    walls.push(...chunk.walls);
    at += chunk.left.length;
    overrun += chunk.lost;
  }
  return { sampleRate, left, right, stamps, walls, overrun };
}

const db = (value) => 20 * Math.log10(Math.max(value, 1e-12));

// The figures of one recording against the sine that was sent: windows
// before the sine first reaches the output, and the one it reaches it in,
// are not counted; after that, a
// window whose sine is off in level (silence included) counts as a
// departure too. Quanta that the recorder missed split the recording and
// are reported apart. A departure window with the output quiet in or next
// to it is the playout concealing (outputFades.mjs); the others are
// `unconcealed`. `quiet` counts the times the left side went quiet after
// the sine began, `cuts` the quiet stretches on either side that the sine
// broke into or out of faster than a fade, and `renderLateMs` is the
// render's worst lateness.
export function analyse(recording, { frequency, amplitude }) {
  const { sampleRate, stamps } = recording;
  const windowFrames = Math.round(sampleRate * windowSeconds);
  const merge = Math.round(sampleRate * departureMergeSeconds);
  const omega = (2 * Math.PI * frequency) / sampleRate;

  // Contiguous stretches by the recorder's own frame counter.
  const segments = [];
  let start = 0;
  let recorderGaps = 0;
  for (let q = 1; q <= stamps.length; ++q) {
    if (q === stamps.length || stamps[q] !== stamps[q - 1] + 128) {
      segments.push([start * 128, q * 128]);
      if (q < stamps.length) ++recorderGaps;
      start = q;
    }
  }

  const figures = {
    sampleRate, windows: 0, departures: 0, departureWindows: 0, unconcealed: 0, quiet: 0, cuts: 0, recorderGaps, recorderOverrun: recording.overrun,
    peakDb: -Infinity, sentPeakDb: db(amplitude), residualRmsDb: -Infinity, worstResidualDb: -Infinity, driftPpm: NaN,
  };
  let begun = false;
  let squares = 0;
  let counted = 0;
  let peak = 0;
  let worst = 0;
  const omegas = [];
  const floor = fadeFloor(amplitude);
  for (const [side, channel] of [recording.left, recording.right].entries()) {
    for (const [from, to] of segments) {
      let countedFrom = null;
      const quiet = quietStretches(channel, from, to, floor);
      const quietNear = (a, b) => quiet.some(([first, last]) => last >= a && first < b);
      for (let w = from; w + windowFrames <= to; w += windowFrames) {
        const fit = fitSine(channel, w, w + windowFrames, omega);
        if (!begun) {
          // The window the sine begins in holds its onset, not a departure.
          if (fit.amplitude >= amplitude / 2) begun = true;
          continue;
        }
        countedFrom ??= w;
        ++figures.windows;
        let events = 0;
        let last = -Infinity;
        fit.residual.forEach((r, i) => {
          if (Math.abs(r) > departureThreshold) {
            if (i - last > merge) ++events;
            last = i;
          }
        });
        if (events === 0 && Math.abs(fit.amplitude - amplitude) > departureThreshold) events = 1;
        figures.departures += events;
        if (events > 0) ++figures.departureWindows;
        if (events > 0 && !quietNear(w - fadeSpillFrames, w + windowFrames + fadeSpillFrames)) ++figures.unconcealed;
        squares += fit.squares;
        counted += windowFrames;
        worst = Math.max(worst, fit.worst);
        omegas.push(fit.omega);
        for (let i = w; i < w + windowFrames; ++i) peak = Math.max(peak, Math.abs(channel[i]));
      }
      if (countedFrom === null) continue;
      const heard = quiet.filter(([, last]) => last >= countedFrom);
      if (side === 0) figures.quiet += heard.length;
      figures.cuts += heard.filter((stretch) => !fadesAround(channel, stretch, { amplitude, omega, lowest: from, highest: to })).length;
    }
    begun = false;
  }
  if (counted > 0) {
    omegas.sort((a, b) => a - b);
    figures.peakDb = db(peak);
    figures.residualRmsDb = db(Math.sqrt(squares / counted));
    figures.worstResidualDb = db(worst);
    figures.driftPpm = (omegas[omegas.length >> 1] / omega - 1) * 1e6;
  }
  figures.renderLateMs = renderLateness(recording);
  figures.seconds = counted / 2 / sampleRate;
  figures.departuresPerSecond = figures.seconds > 0 ? figures.departures / 2 / figures.seconds : NaN;
  return figures;
}

// The level of the recording after its start (for two channels meant to
// cancel): peak and RMS in dBFS over both sides.
export function levels(recording, skipSeconds = 0) {
  const from = Math.round(recording.sampleRate * skipSeconds);
  let peak = 0;
  let squares = 0;
  let n = 0;
  for (const channel of [recording.left, recording.right]) {
    for (let i = from; i < channel.length; ++i) {
      peak = Math.max(peak, Math.abs(channel[i]));
      squares += channel[i] * channel[i];
      ++n;
    }
  }
  return { peakDb: db(peak), rmsDb: db(Math.sqrt(squares / Math.max(1, n))) };
}
