// The page's decoding of every tier into the float frames the playout
// worklet reads (page/frameDecoder.js), against the Bridge's own
// encoders: 24-bit samples come out exactly as scaled, silence as zeros,
// float frames as they came, and Opus (here with the WebAssembly decoder,
// the one Node has) as the tone sent, placed at its packets' positions.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { frameHeaderSize, frameKind, frameView, readFrameHeader } from '../shared/listenWire.js';
import { encodeFloatFrame, encodeInt24Frame, encodeOpusFrame, toInt24 } from '../shared/tiers/frames.mjs';
import { openOpusStream } from '../bridge/tiers/opusStream.mjs';
import { tierById, tierByCode } from '../shared/tiers/tiers.mjs';
import { pageModule } from './pageImports.mjs';
import { eventually } from './support.mjs';

const { FrameDecoder } = await pageModule('frameDecoder.js');

function decoderFor(emitted, now = Date.now) {
  return new FrameDecoder({
    tierByCode,
    emit: (frame, arrivedMs) => emitted.push({ frame, arrivedMs }),
    loadOpusLibrary: () => import('libopus-wasm'),
    now,
  });
}

// A 1 kHz tone at -6 dBFS as 61 Opus frames of 10 ms on channel 1.
async function toneFrames(t) {
  const stream = await openOpusStream(tierById('opus-256'), 48000);
  t.after(() => stream.close());
  const frames = [];
  const positions = [];
  for (let packet = 0; packet < 61; ++packet) {
    const samples = Float32Array.from({ length: 960 }, (_, i) => 0.5 * Math.sin((2 * Math.PI * 1000 * (packet * 480 + (i >> 1))) / 48000));
    for (const { position, packet: bytes } of stream.push({ samples, frameCount: 480, position: packet * 480 })) {
      frames.push(arrayBufferOf(encodeOpusFrame({ channel: 1, position, packet: bytes, sampleRate: 48000, frameCount: 480 }, tierById('opus-256').code)));
      positions.push(position);
    }
  }
  return { frames, positions };
}

const peakDbOf = (emitted) => 20 * Math.log10(Math.max(...emitted.flatMap(({ frame }) => Array.from(readFloatFrame(frame).samples, Math.abs))));

const arrayBufferOf = (buffer) => buffer.buffer.slice(buffer.byteOffset, buffer.byteOffset + buffer.length);

function readFloatFrame(frame) {
  return {
    ...readFrameHeader(frameView(frame)),
    samples: new Float32Array(frame.buffer.slice(frame.byteOffset + frameHeaderSize, frame.byteOffset + frame.byteLength)),
  };
}

describe('the page\'s frame decoding', () => {
  // Full scale both ways, a sample between steps and a clipped one.
  const samples = new Float32Array([0.5, -0.5, 1, -1, 1 / 3, -1e-7, 0.25, 2]);
  const cases = [
    { name: '24-bit audio, scaled exactly', frame: encodeInt24Frame({ channel: 3, sampleRate: 44100, frameCount: 4, samples, position: 7 }, 1),
      kind: frameKind.audio, expected: Array.from(samples, (value) => toInt24(value) / 8388608) },
    { name: '24-bit silence, as zeros', frame: encodeInt24Frame({ channel: 3, sampleRate: 44100, frameCount: 4, position: 7 }, 1), kind: frameKind.silence, expected: new Array(8).fill(0) },
    { name: 'float audio, as it came', frame: encodeFloatFrame({ channel: 3, sampleRate: 44100, frameCount: 4, samples, position: 7 }), kind: frameKind.audio, expected: Array.from(samples) },
  ];
  for (const { name, frame, kind, expected } of cases) {
    it(`writes ${name}`, () => {
      const emitted = [];
      decoderFor(emitted).push(arrayBufferOf(frame), 1234);
      assert.equal(emitted.length, 1);
      assert.equal(emitted[0].arrivedMs, 1234);
      const decoded = readFloatFrame(emitted[0].frame);
      assert.deepEqual({ ...decoded, samples: Array.from(decoded.samples) },
        { channel: 3, kind, tier: tierById('pcm-32f').code, sampleRate: 44100, frameCount: 4, position: 7, samples: expected });
    });
  }

  it('decodes a channel\'s Opus packets at their positions, across a change of Opus tier', async (t) => {
    const sine = (first, count) => Float32Array.from({ length: count * 2 }, (_, i) => 0.5 * Math.sin((2 * Math.PI * 1000 * (first + (i >> 1))) / 48000));
    const frames = [];
    for (const [tierId, from, to] of [['opus-256', 0, 60], ['opus-128', 60, 120]]) {
      const stream = await openOpusStream(tierById(tierId), 48000);
      t.after(() => stream.close());
      for (let packet = from; packet < to; ++packet) {
        for (const { position, packet: bytes } of stream.push({ samples: sine(packet * 480, 480), frameCount: 480, position: packet * 480 })) {
          const frame = encodeOpusFrame({ channel: 2, position, packet: bytes, sampleRate: 48000, frameCount: 480 }, tierById(tierId).code);
          frames.push({ position, frame: arrayBufferOf(frame) });
        }
      }
    }
    const emitted = [];
    const decoder = decoderFor(emitted);
    // The first frame starts loading the decoder and is dropped; the rest
    // are decoded once it has loaded.
    decoder.push(frames[0].frame, 0);
    await eventually(() => decoder.opus !== null, { what: 'the Opus decoder loaded' });
    // One frame per turn of the event loop, as a socket delivers them.
    for (const { frame, position } of frames.slice(1)) {
      decoder.push(frame, position);
      await new Promise(setImmediate);
    }
    await eventually(() => emitted.length === frames.length - 1, { what: 'every later packet decoded' });

    const decoded = emitted.map(({ frame, arrivedMs }) => ({ ...readFloatFrame(frame), arrivedMs }));
    assert.equal(decoder.opus.kind, 'wasm');
    assert.deepEqual(decoded.map(({ position }) => position), frames.slice(1).map(({ position }) => position));
    for (const frame of decoded) {
      assert.deepEqual([frame.channel, frame.kind, frame.tier, frame.sampleRate, frame.frameCount, frame.arrivedMs],
        [2, frameKind.audio, tierById('pcm-32f').code, 48000, 480, frame.position]);
    }
    // Past each decoder's start: the tone at its level, in both tiers.
    for (const [from, to] of [[20, 59], [80, 119]]) {
      const wave = decoded.slice(from, to).flatMap(({ samples }) => Array.from(samples));
      const peakDb = 20 * Math.log10(Math.max(...wave.map(Math.abs)));
      assert.ok(Math.abs(peakDb - -6.02) < 0.5, `packets ${from}-${to}: peak ${peakDb} dBFS`);
    }
  });

  it('takes a repeated or overtaken Opus packet, as datagrams bring them, without starting the stream over', async (t) => {
    const { frames, positions } = await toneFrames(t);
    const emitted = [];
    const decoder = decoderFor(emitted);
    decoder.push(frames[0], 0);
    await eventually(() => decoder.opus !== null, { what: 'the Opus decoder loaded' });
    // Packet 30 lost and coming after 31 and 32; packets 40 and 41 twice.
    const order = [...Array.from({ length: 29 }, (_, i) => i + 1), 31, 32, 30, ...Array.from({ length: 7 }, (_, i) => i + 33), 40, 40, 41, 41,
      ...Array.from({ length: 18 }, (_, i) => i + 42)];
    for (const index of order) {
      decoder.push(frames[index], index);
      await new Promise(setImmediate);
    }
    const expected = order.filter((index, at) => index !== 30 && order.indexOf(index) === at).map((index) => positions[index]);
    await eventually(() => emitted.length >= expected.length, { what: 'the packets decoded' });
    assert.deepEqual(emitted.map(({ frame }) => readFloatFrame(frame).position), expected);
    // The decoder kept its state: the tone is whole right after the repeats.
    const wave = emitted.slice(-15).flatMap(({ frame }) => Array.from(readFloatFrame(frame).samples));
    const peakDb = 20 * Math.log10(Math.max(...wave.map(Math.abs)));
    assert.ok(Math.abs(peakDb - -6.02) < 0.5, `peak ${peakDb} dBFS`);
  });

  it('decodes a packet sent again in its place while the playout delay can wait for it, and goes on without one that comes later', async (t) => {
    const { frames, positions } = await toneFrames(t);
    const emitted = [];
    let clock = 0;
    const decoder = decoderFor(emitted, () => clock);
    decoder.setDelay(100);
    decoder.push(frames[0], 0);
    await eventually(() => decoder.opus !== null, { what: 'the Opus decoder loaded' });
    // Packet k due at k * 10 ms. 30 is sent again and comes after 31 and
    // 32, within its wait; 50 is lost, and its copy comes after the channel
    // stood still past 50's deadline (500 ms + the delay).
    const arrivals = [...Array.from({ length: 29 }, (_, i) => [i + 1, (i + 1) * 10]), [31, 310], [32, 320], [30, 330],
      ...Array.from({ length: 17 }, (_, i) => [i + 33, (i + 33) * 10]), [51, 510], [52, 520]];
    for (const [index, arrivedMs] of arrivals) {
      clock = arrivedMs;
      decoder.push(frames[index], arrivedMs);
      await new Promise(setImmediate);
    }
    clock = 700;
    await eventually(() => emitted.length >= 51, { what: 'the packets behind the lost one decoded after its wait' });
    for (const index of [50, ...Array.from({ length: 8 }, (_, i) => i + 53)]) {
      clock = index === 50 ? 700 : index * 10 + 200;
      decoder.push(frames[index], clock);
      await new Promise(setImmediate);
    }
    const expected = [...Array.from({ length: 49 }, (_, i) => i + 1), ...Array.from({ length: 10 }, (_, i) => i + 51)].map((index) => positions[index]);
    await eventually(() => emitted.length >= expected.length, { what: 'the packets decoded' });
    assert.deepEqual(emitted.map(({ frame }) => readFloatFrame(frame).position), expected);
    // In order, the decoder's state was whole: the tone at its level
    // around the packet that came late.
    const near = new Set(positions.slice(27, 34));
    const around = emitted.filter(({ frame }) => near.has(readFloatFrame(frame).position));
    assert.equal(around.length, 7);
    assert.ok(Math.abs(peakDbOf(around) - -6.02) < 0.5, `peak ${peakDbOf(around)} dBFS`);
  });
});
