// What each tier costs: its frames' bytes per channel (the WebSocket
// payload the relay passes on unchanged, as the network lab's "tier" lines
// measure over the relay), the encoder's CPU per channel (process.cpuUsage
// over a bounded stretch of 10 ms chunks of a tone, at 48 kHz and at
// 44.1 kHz, which adds the resampler), and the uplink N channels need at
// each tier: the payload plus the framing on top of each frame (WebSocket,
// TLS, TCP/IP, Ethernet; the lab's "bytes a frame on top" figure).
//
//   node bench/tiers.mjs [--seconds S] [--framing-bytes B]
import { parseArgs } from 'node:util';
import { TierEncoders } from '../bridge/tiers/tierEncoders.mjs';
import { tiers } from '../shared/tiers/tiers.mjs';

const { values } = parseArgs({ options: {
  seconds: { type: 'string', default: '20' },
  'framing-bytes': { type: 'string', default: '98' },
} });
const seconds = Math.min(120, Math.max(1, Number(values.seconds)));
const framingBytes = Number(values['framing-bytes']);
const channelCounts = [1, 4, 8, 16];

function toneChunk(sampleRate, index) {
  const frameCount = Math.round(sampleRate / 100);
  const samples = new Float32Array(frameCount * 2);
  for (let i = 0; i < frameCount; ++i) {
    const t = (index * frameCount + i) / sampleRate;
    samples[2 * i] = samples[2 * i + 1] = 0.125 * Math.sin(2 * Math.PI * 1000 * t);
  }
  return { channel: 1, sampleRate, frameCount, samples };
}

// One channel of one tier, `seconds` of audio: payload bytes a second, frames
// a second, and the share of one core the encoding took.
async function measure(tier, sampleRate, stretch = seconds) {
  const encoders = new TierEncoders();
  encoders.setWanted([tier.id]);
  const chunks = Array.from({ length: 100 }, (_, index) => toneChunk(sampleRate, index));
  // Opus streams open asynchronously: a bounded wait for the first frame.
  let position = 0;
  for (let tries = 0; tries < 200 && encoders.encode(chunks[0], position).length === 0; ++tries) {
    position += chunks[0].frameCount;
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  let bytes = 0;
  let frames = 0;
  const count = stretch * 100;
  const started = process.cpuUsage();
  for (let i = 0; i < count; ++i) {
    const chunk = chunks[i % chunks.length];
    for (const { frame } of encoders.encode(chunk, position)) {
      bytes += frame.length;
      ++frames;
    }
    position += chunk.frameCount;
  }
  const used = process.cpuUsage(started);
  encoders.close();
  return { kbit: (bytes * 8) / stretch / 1000, framesPerSecond: frames / stretch, cpuPercent: ((used.user + used.system) / 1e6 / stretch) * 100 };
}

// A first pass, not counted: the codec's and the resampler's code warms up.
for (const tier of tiers) for (const rate of [48000, 44100]) await measure(tier, rate, 2);
process.stdout.write(`tiers: ${seconds} s of a 1 kHz tone a tier and rate, 10 ms chunks, framing ${framingBytes} bytes a frame\n`);
process.stdout.write('| tier | payload kbit/s a channel | with framing | CPU a channel, 48 kHz | CPU a channel, 44.1 kHz | '
  + `${channelCounts.map((n) => `uplink, ${n} ch`).join(' | ')} |\n`);
for (const tier of tiers) {
  const at48 = await measure(tier, 48000);
  const at44 = await measure(tier, 44100);
  const wire = at48.kbit + (framingBytes * 8 * at48.framesPerSecond) / 1000;
  const uplink = channelCounts.map((n) => `${((n * wire) / 1000).toFixed(2)} Mbit/s`);
  process.stdout.write(`| ${tier.id} | ${at48.kbit.toFixed(1)} | ${wire.toFixed(1)} | ${at48.cpuPercent.toFixed(2)} % | ${at44.cpuPercent.toFixed(2)} % | ${uplink.join(' | ')} |\n`);
}
