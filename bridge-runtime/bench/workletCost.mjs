// What the listen page's playout worklet costs the audio thread: the time
// spent in process() per 128-frame quantum (2.67 ms at 48 kHz) with some of
// the channels a page has room for streaming, each a 480-frame float frame
// every 10 ms through the shared ring, as the socket's worker writes them.
//   node bench/workletCost.mjs [quanta] [active channel counts, e.g. 1,8,64]
import { FrameRingWriter, createFrameRing } from '../page/frameRing.js';
import { maxListenChannels } from '../shared/listenWire.js';
import { encodeFloatFrame } from '../shared/tiers/frames.mjs';
import { pageModule } from '../test/pageImports.mjs';

const quanta = Math.max(1000, Math.min(200000, Number(process.argv[2] ?? 30000)));
const counts = (process.argv[3] ?? `1,8,${maxListenChannels}`).split(',').map(Number)
  .filter((count) => count >= 1 && count <= maxListenChannels);
const quantum = 128;
const packetFrames = 480;

// The worklet scope's globals, as the browser gives them.
globalThis.sampleRate = 48000;
globalThis.currentTime = 0;
globalThis.AudioWorkletProcessor = class {
  constructor() {
    this.port = { onmessage: null, postMessage() {} };
  }
};
let loads = 0;
async function loadProcessor() {
  let registered = null;
  globalThis.registerProcessor = (name, processor) => { registered = processor; };
  await pageModule(`playout.worklet.js?bench=${++loads}`);
  return registered;
}

async function measure(active) {
  const Processor = await loadProcessor();
  const ring = createFrameRing();
  const writer = new FrameRingWriter(ring);
  const processor = new Processor({ processorOptions: { ring } });
  processor.port.onmessage({ data: { type: 'channels', channels: Array.from({ length: active }, (_, n) => ({ channel: n + 1, gain: 1 / active })) } });
  const samples = Float32Array.from({ length: packetFrames * 2 }, (_, i) => 0.1 * Math.sin(i / 7));
  const out = [new Float32Array(quantum), new Float32Array(quantum)];
  const realNow = Date.now;
  let wallMs = 1_700_000_000_000;
  Date.now = () => wallMs;
  let position = 0;
  const tookMs = new Float64Array(quanta);
  try {
    for (let q = 0; q < quanta; ++q) {
      globalThis.currentTime = (q * quantum) / sampleRate;
      wallMs = 1_700_000_000_000 + (q * quantum * 1000) / sampleRate;
      // Frames arrive 100 ms ahead of the quantum that renders them.
      while (position < q * quantum + sampleRate / 10) {
        for (let channel = 1; channel <= active; ++channel) {
          writer.push(encodeFloatFrame({ channel, sampleRate, frameCount: packetFrames, samples, position }), wallMs);
        }
        position += packetFrames;
      }
      const started = performance.now();
      processor.process([], [out]);
      tookMs[q] = performance.now() - started;
    }
  } finally {
    Date.now = realNow;
  }
  const meanUs = (1000 * tookMs.reduce((sum, ms) => sum + ms, 0)) / quanta;
  tookMs.sort();
  return { meanUs, p99Us: 1000 * tookMs[Math.floor(quanta * 0.99)] };
}

console.log(`playout worklet, ${maxListenChannels} channel slots, ${quanta} quanta of ${quantum} frames (${((1e6 * quantum) / sampleRate).toFixed(0)} µs each)`);
console.log('streaming channels  mean µs/quantum  99th percentile µs');
for (const active of counts) {
  const { meanUs, p99Us } = await measure(active);
  console.log(`${String(active).padStart(18)}  ${meanUs.toFixed(1).padStart(15)}  ${p99Us.toFixed(0).padStart(18)}`);
}
