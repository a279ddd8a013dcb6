// The listen page's playout worklet, run in this process against a stand-in
// for the browser's AudioWorkletGlobalScope (sampleRate, currentTime, the
// processor's base class and port, the wall clock), on a simulated clock:
// a producer sends a sine through the same shared ring the page's socket
// worker fills, with the delivery delays a case asks for, and a device
// pulls quanta in callbacks that may run late. Everything is a function of
// the case, so a run is reproducible to the sample.
import { encodeFrame } from '../bridge/listenService.mjs';
import { FrameRingWriter, createFrameRing } from '../page/frameRing.js';
import { pageModule } from './pageImports.mjs';

const quantum = 128;
let loads = 0;

async function loadProcessor(sampleRate) {
  let registered = null;
  globalThis.sampleRate = sampleRate;
  globalThis.currentTime = 0;
  globalThis.AudioWorkletProcessor = class {
    constructor() {
      this.port = { onmessage: null, sent: [], postMessage(message) { this.sent.push(message); } };
    }
  };
  globalThis.registerProcessor = (name, processor) => { registered = processor; };
  // A fresh module each time: it reads sampleRate when it is evaluated.
  await pageModule(`playout.worklet.js?run=${++loads}`);
  return registered;
}

// Plays `seconds` of a 1 kHz sine at `amplitude` from each channel (times
// its gain), 512-frame blocks sent as 480 + 32 frames, and returns the
// output as the page's recorder would have taken it, with the worklet's
// health. `deliveryMs(block, channel)` is how long a block's packets take
// to arrive after the producer made them (the socket keeps their order);
// `renderLateMs(callback)` how late the device's callback for 512 frames
// runs. `producerPpm` puts the producer's clock off.
export async function simulatePlayout({
  seconds, sampleRate = 48000, producerPpm = 0, targetSeconds = 0.06, amplitude = 0.125,
  channels = [{ channel: 1, gain: 1 }], deliveryMs = () => 1, renderLateMs = () => 0, lost = () => false, trace = null,
}) {
  const Processor = await loadProcessor(sampleRate);
  const ring = createFrameRing();
  const writer = new FrameRingWriter(ring);
  const realNow = Date.now;
  let wallMs = 1_700_000_000_000;
  Date.now = () => Math.floor(wallMs);
  try {
    const processor = new Processor({ processorOptions: { ring } });
    const tell = (data) => processor.port.onmessage({ data });
    tell({ type: 'target', seconds: targetSeconds });
    tell({ type: 'channels', channels: channels.map(({ channel }) => ({ channel, gain: 1 })) });

    const blockFrames = 512;
    const blockMs = (1000 * blockFrames) / (sampleRate * (1 + producerPpm * 1e-6));
    const callbackMs = (1000 * blockFrames) / sampleRate;
    const quantaPerCallback = blockFrames / quantum;
    const totalQuanta = Math.ceil((seconds * sampleRate) / quantum);
    const left = new Float32Array(totalQuanta * quantum);
    const right = new Float32Array(totalQuanta * quantum);
    const start = wallMs;
    const sine = (frame) => amplitude * Math.sin((2 * Math.PI * 1000 * (frame % sampleRate)) / sampleRate);

    // The packets in arrival order, made lazily block by block.
    const arrivals = [];
    let nextBlock = 0;
    let lastArrival = -Infinity;
    const makeBlock = () => {
      const block = nextBlock++;
      const madeAt = start + (block + 1) * blockMs;
      for (const { channel, gain } of channels) {
        // A lost block never comes (a path that was down): the next ones do.
        if (lost(block, channel)) continue;
        const at = Math.max(lastArrival, madeAt + deliveryMs(block, channel));
        lastArrival = at;
        for (const [offset, frameCount] of [[0, 480], [480, 32]]) {
          const first = block * blockFrames + offset;
          const samples = new Float32Array(frameCount * 2);
          for (let i = 0; i < frameCount; ++i) samples[2 * i] = samples[2 * i + 1] = (gain ?? 1) * sine(first + i);
          arrivals.push({ at, frame: encodeFrame({ channel, sampleRate, frameCount, samples, position: first }) });
        }
      }
    };

    let rendered = 0;
    let callbackAt = start;
    for (let callback = 0; rendered < totalQuanta; ++callback) {
      callbackAt = Math.max(callbackAt, start + callback * callbackMs + renderLateMs(callback));
      // Everything that has arrived by then is in the ring.
      for (;;) {
        while (arrivals.length === 0 || arrivals.at(-1).at <= callbackAt) {
          if (nextBlock * blockMs > (seconds + 1) * 1000) break;
          makeBlock();
        }
        if (arrivals.length === 0 || arrivals[0].at > callbackAt) break;
        const { at, frame } = arrivals.shift();
        wallMs = at;
        writer.push(frame, Date.now());
      }
      wallMs = callbackAt;
      for (let q = 0; q < quantaPerCallback && rendered < totalQuanta; ++q, ++rendered) {
        globalThis.currentTime = (rendered * quantum) / sampleRate;
        const out = [new Float32Array(quantum), new Float32Array(quantum)];
        processor.process([], [out]);
        if (trace && rendered % 375 === 0) {
          tell({ type: 'health' });
          trace(rendered / 375, processor.port.sent.at(-1));
        }
        left.set(out[0], rendered * quantum);
        right.set(out[1], rendered * quantum);
      }
    }
    tell({ type: 'health' });
    const health = processor.port.sent.at(-1);
    const stamps = Float64Array.from({ length: totalQuanta }, (_, q) => q * quantum);
    return { recording: { sampleRate, left, right, stamps, overrun: 0 }, health };
  } finally {
    Date.now = realNow;
  }
}
