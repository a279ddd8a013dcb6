// Tiers over real sockets: a listener hears the channels in the tier it
// picked, PCM exactly as the plug-in sent it and Opus at the sent level,
// frequency and spectrum, from hosts at 48, 44.1 and 96 kHz; only tiers someone
// hears are encoded; a listener whose connection falls behind is stepped
// down and back up, and told so; and on a line too thin for the richer tier,
// trying it changes nothing the listener hears.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import WebSocket from 'ws';
import { bandLevels, decodeChannel, frameFields, side, toneFrequency, toneLevelDb } from '../e2e/audioMeasure.mjs';
import { timelineAt48k } from '../bridge/tiers/opusStream.mjs';
import { untilDone } from '../e2e/progress.mjs';
import { frameHeaderSize, frameKind } from '../shared/listenWire.js';
import { isPadding } from '../shared/tiers/frames.mjs';
import { tierById } from '../shared/tiers/tiers.mjs';
import { networkPath } from './relaySupport.mjs';
import { controlRequest, eventually, instanceId, makePacket, report, startTestBridge, udpSender } from './support.mjs';

const toneDb = -18;
const toneHz = 1000;

async function linkOf(bridge, token) {
  return (await (await controlRequest(bridge, token, '/api/public-status')).json()).link;
}

// A listener socket at the link that asks for a tier and records frames and
// tier notices (each with the number of frames before it); it acknowledges
// what it received when told to, padding included, as the page does. Through
// another port (a network path to the link's), the link's Host and Origin
// still.
async function tierListener(t, link, tier, { port } = {}) {
  const url = new URL(`${link.replace(/^http/, 'ws')}ws${tier ? `?tier=${tier}` : ''}`);
  const host = url.host;
  if (port) url.port = String(port);
  const socket = new WebSocket(url, { origin: new URL(link).origin, headers: { Host: host } });
  const listener = { socket, frames: [], tiers: [], bytes: 0, padding: 0 };
  socket.on('message', (data, binary) => {
    if (binary) {
      listener.bytes += data.length;
      if (isPadding(data)) listener.padding += data.length;
      else listener.frames.push(data);
      return;
    }
    const message = JSON.parse(data.toString());
    if (message.type === 'tier') listener.tiers.push({ ...message, after: listener.frames.length });
  });
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  t.after(() => socket.terminate());
  return listener;
}

// A deterministic signal: a tone on the left, noise on the right.
function testSignal(sampleRate) {
  const amplitude = 10 ** (toneDb / 20);
  let seed = 7;
  const noise = [];
  return (frame, side) => {
    if (side === 0) return amplitude * Math.sin((2 * Math.PI * toneHz * frame) / sampleRate);
    while (noise.length <= frame) {
      seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
      noise.push(((seed / 2 ** 32) * 2 - 1) * 0.25);
    }
    return noise[frame];
  };
}

// Streams `seconds` of the signal at the real-time pace, 10 ms at a time in
// packets of at most 480 frames, as the plug-in cuts them.
async function stream(t, bridge, { sampleRate, seconds, sample }) {
  const send = await udpSender(t);
  const perTenMs = sampleRate / 100;
  const steps = Math.round(seconds * 100);
  const started = performance.now();
  const sent = new Float32Array(steps * perTenMs * 2);
  let sequence = 0;
  for (let step = 0; step < steps; ++step) {
    for (let done = 0; done < perTenMs;) {
      const first = step * perTenMs + done;
      const frameCount = Math.min(480, perTenMs - done);
      const packet = makePacket({ id: instanceId(0x31), sampleRate, sequence: sequence++, frameCount, name: 'Mix', sample: (i) => sample(first + (i >> 1), i & 1) });
      for (let i = 0; i < frameCount * 2; ++i) sent[first * 2 + i] = Math.fround(sample(first + (i >> 1), i & 1));
      await send(bridge.ports.udp, packet);
      done += frameCount;
    }
    const due = started + (step + 1) * 10;
    while (performance.now() < due) await new Promise((resolve) => setTimeout(resolve, Math.max(1, due - performance.now())));
  }
  return { sent, packets: sequence };
}

// A Bridge with one reporting instance; play() sends it the next packet.
async function oneChannel(t, { id, name, listenerOptions, sample }) {
  const { bridge, token } = await startTestBridge(t, { listenerOptions });
  await report(bridge, token, id, { name });
  const send = await udpSender(t);
  let sequence = 0;
  const play = () => send(bridge.ports.udp, makePacket({ id, sequence: sequence++, sample }));
  return { bridge, link: await linkOf(bridge, token), play };
}

describe('tiers', { timeout: 120000 }, () => {
  for (const sampleRate of [48000, 44100, 96000]) {
    it(`delivers each tier as it should from a ${sampleRate / 1000} kHz host`, async (t) => {
      const { bridge, token } = await startTestBridge(t);
      const id = instanceId(0x31);
      await report(bridge, token, id, { name: 'Mix' });
      const link = await linkOf(bridge, token);
      const ids = ['pcm-32f', 'pcm-24', 'opus-510', 'opus-256', 'opus-128'];
      const listeners = new Map();
      for (const tier of ids) listeners.set(tier, await tierListener(t, link, tier));
      await eventually(() => bridge.listen.listenerCount === ids.length, { what: 'every listener' });

      const seconds = 2;
      const { sent, packets } = await stream(t, bridge, { sampleRate, seconds, sample: testSignal(sampleRate) });
      const packetFrames = Math.min(480, sampleRate / 100);
      // Every tier has caught up with the last packet (an Opus frame waits
      // for the next chunk to complete it, and sits the encoder's lookahead
      // before the samples it was made of).
      const last = (tier) => frameFields(listeners.get(tier).frames.at(-1) ?? Buffer.alloc(frameHeaderSize)).position;
      const end = () => timelineAt48k(last('pcm-32f') + packetFrames, sampleRate);
      // The Bridge converts and encodes at the pace the machine allows: the
      // wait fails once no tier gains a frame for a while, not after a
      // fixed time.
      const framesSoFar = () => ids.reduce((sum, tier) => sum + listeners.get(tier).frames.length, 0);
      await untilDone(() => listeners.get('pcm-32f').frames.length === packets && listeners.get('pcm-24').frames.length === packets
        && ids.slice(2).every((tier) => ((end() - last(tier)) | 0) <= 3 * 480),
      framesSoFar, { what: 'the frames of every tier', stallMs: 10000 });

      for (const tier of ids) {
        const { frames } = listeners.get(tier);
        assert.ok(frames.every((frame) => frameFields(frame).tier.id === tier), `${tier}: only its own frames`);
      }
      // PCM: a frame per packet, every sample as sent, the 24-bit one
      // rounded to 24 bits. A packet the Bridge gave up waiting for (a
      // stall of a loaded machine) is a frame of silence, not a fault of
      // the tier; most must be audio.
      const compare = (tier, exact) => {
        let audio = 0;
        listeners.get(tier).frames.forEach((frame, n) => {
          const fields = frameFields(frame);
          if (fields.kind === frameKind.silence) return;
          ++audio;
          const first = sent.subarray(n * packetFrames * 2, (n + 1) * packetFrames * 2);
          const mismatch = first.findIndex((value, i) => !exact(fields.payload, i, value));
          assert.equal(mismatch, -1, `${tier}: packet ${n}, sample ${mismatch}`);
        });
        assert.ok(audio >= packets * 0.95, `${tier}: ${audio} of ${packets} packets heard`);
      };
      compare('pcm-32f', (payload, i, value) => payload.readFloatLE(4 * i) === value);
      const rounded24 = (value) => Math.max(-0x800000, Math.min(0x7fffff, Math.round(value * 0x800000)));
      compare('pcm-24', (payload, i, value) => payload.readIntLE(3 * i, 3) === rounded24(value));

      // Where the first packet sent lies on the timeline (the channel's last
      // placement, which every later packet follows on from).
      const lastFloat = frameFields(listeners.get('pcm-32f').frames.at(-1));
      const sentAt = (lastFloat.position - (packets - 1) * packetFrames) | 0;

      // Opus: the tone's level and frequency, the noise's spectrum, measured
      // after the first quarter second (the encoder's start).
      const reference = side(sent, 1, sampleRate / 4, sent.length / 2);
      const centres = [250, 500, 1000, 2000, 4000, 8000, 12500];
      // The spectrum's shape: each band against the bands' mean, with blocks
      // of about the same length in time at either rate.
      const shape = (mono, rate) => {
        const bands = bandLevels(mono, rate, centres, 2 ** Math.round(Math.log2((4096 * rate) / 48000)));
        const mean = bands.reduce((sum, { db }) => sum + db, 0) / bands.length;
        return bands.map(({ db }) => db - mean);
      };
      const referenceShape = shape(reference, sampleRate);
      for (const tier of ['opus-510', 'opus-256', 'opus-128']) {
        const heard = await decodeChannel(listeners.get(tier).frames);
        assert.equal(heard.sampleRate, 48000);
        assert.equal(heard.departures, 0, `${tier}: nothing concealed`);
        const from = 12000;
        const tone = side(heard.samples, 0, from);
        assert.ok(Math.abs(toneLevelDb(tone) - toneDb) < 0.5, `${tier}: level ${toneLevelDb(tone).toFixed(2)} dB`);
        assert.ok(Math.abs(toneFrequency(tone, 48000) - toneHz) < 0.05, `${tier}: ${toneFrequency(tone, 48000)} Hz`);
        // In step with the PCM tiers: the tone as sent, at the same places
        // on the timeline, leaves only the codec's own error.
        const want = (i) => 10 ** (toneDb / 20) * Math.sin(2 * Math.PI * toneHz * (((heard.position + from + i) | 0) / 48000 - sentAt / sampleRate));
        let error = 0;
        let power = 0;
        tone.forEach((value, i) => {
          error += (value - want(i)) ** 2;
          power += want(i) ** 2;
        });
        assert.ok(10 * Math.log10(power / error) > 20, `${tier}: ${(10 * Math.log10(power / error)).toFixed(1)} dB from the tone in place`);
        shape(side(heard.samples, 1, from), 48000).forEach((db, n) => {
          const error = db - referenceShape[n];
          assert.ok(Math.abs(error) < 1.5, `${tier}: noise band ${centres[n]} Hz off by ${error.toFixed(2)} dB`);
        });
      }
    });
  }

  it('encodes only the tiers someone hears, and frees one nobody hears any more', async (t) => {
    const { bridge, link, play } = await oneChannel(t, { id: instanceId(0x32), name: 'Bass', sample: (i) => Math.sin(i / 9) / 4 });
    const encoded = () => [...bridge.listen.encoders.streams.keys()].sort();

    const economy = await tierListener(t, link, 'opus-128');
    const lossless = await tierListener(t, link, 'pcm-24');
    await eventually(async () => {
      await play();
      return economy.frames.length > 0 && lossless.frames.length > 0;
    }, { what: 'frames at both listeners' });
    assert.deepEqual([...bridge.listen.encoders.wanted].sort(), ['opus-128', 'pcm-24']);
    assert.deepEqual(encoded(), ['opus-128']);

    // The economy listener moves up to the default tier: 128 is let go once
    // the switch is over.
    economy.socket.send(JSON.stringify({ type: 'tier', tier: 'opus-256' }));
    await eventually(() => economy.tiers.at(-1)?.tier === 'opus-256', { what: 'the new tier confirmed' });
    const before = economy.frames.length;
    await eventually(async () => {
      await play();
      return economy.frames.length > before && frameFields(economy.frames.at(-1)).tier.id === 'opus-256';
    }, { what: 'frames of the new tier' });
    // The old tier is heard until the switch is over, then freed.
    await eventually(async () => {
      await play();
      return encoded().join() === 'opus-256';
    }, { what: 'opus-128 to be let go' });

    // An unknown or adaptive-only tier is not a pick: the default is kept.
    const stranger = await tierListener(t, link, 'opus-64');
    await eventually(() => stranger.tiers.length === 1, { what: 'the tier notice' });
    assert.equal(stranger.tiers[0].tier, 'opus-256');
  });

  it('steps a listener that falls behind down the ladder, tells it, and back up once it keeps up', async (t) => {
    // Probes up are short and lenient: a loopback line carries any tier, but
    // a busy machine reads it late.
    const adapter = { stepHoldMs: 200, upHoldMs: 600, maxUpHoldMs: 5000, minQueueBytes: 1024, probeMs: 600, probeQueueMs: 1000 };
    const { link, play } = await oneChannel(t, {
      id: instanceId(0x33), name: 'Keys', listenerOptions: { tierAdapter: adapter }, sample: (i) => Math.sin(i / 5) / 4,
    });
    const listener = await tierListener(t, link, 'pcm-24');
    // It says it has received nothing: to the Bridge, its queue only grows.
    listener.socket.send(JSON.stringify({ type: 'ack', bytes: 0 }));
    const stepped = await eventually(async () => {
      await play();
      return listener.tiers.find((message) => message.reason === 'slow');
    }, { what: 'a step down', timeoutMs: 15000 });
    assert.deepEqual({ tier: stepped.tier, picked: stepped.picked }, { tier: 'opus-510', picked: 'pcm-24' });
    assert.equal(stepped.label, 'Opus 510 kbps');
    // No hole where the tiers meet: the old tier's frames go on until the
    // new one's first frame, and stop there.
    await eventually(async () => {
      await play();
      return listener.frames.some((frame) => frameFields(frame).tier.id === 'opus-510');
    }, { what: 'the new tier\'s first frame' });
    const firstNew = listener.frames.findIndex((frame) => frameFields(frame).tier.id === 'opus-510');
    const lastOld = frameFields(listener.frames[firstNew - 1]);
    assert.equal(lastOld.tier.id, 'pcm-24');
    const hole = (frameFields(listener.frames[firstNew]).position - (lastOld.position + lastOld.frameCount)) | 0;
    assert.ok(hole <= 0, `${hole} frames between the tiers`);
    for (let n = 0; n < 20; ++n) await play();
    assert.ok(listener.frames.slice(firstNew).every((frame) => frameFields(frame).tier.id !== 'pcm-24'), 'no old frame after the new');

    // It catches up: back to what it picked, one rung at a time. It
    // acknowledges as a page does, every 200 ms (a socket that says more
    // than a page is cut off).
    let lastAck = 0;
    const recovered = await eventually(async () => {
      await play();
      if (Date.now() - lastAck >= 200) {
        lastAck = Date.now();
        listener.socket.send(JSON.stringify({ type: 'ack', bytes: listener.bytes }));
      }
      return listener.tiers.at(-1).tier === 'pcm-24' && listener.tiers.at(-1);
    }, { what: 'the way back up', timeoutMs: 30000 });
    assert.equal(recovered.reason, 'recovered');
    const path = listener.tiers.filter((message) => message.reason !== 'picked').map((message) => message.tier);
    const rungs = path.map((tier) => tierById(tier).rung);
    rungs.slice(1).forEach((rung, n) => assert.equal(Math.abs(rung - rungs[n]), 1, `one rung at a time: ${path}`));
  });

  it('tries a richer tier on a line too thin for it without changing what the listener hears', async (t) => {
    // One channel: Opus 64 kbit/s fits a 100 kbit/s line, 128 does not.
    const adapter = { stepHoldMs: 300, upHoldMs: 800, maxUpHoldMs: 1600, minQueueBytes: 1024, probeMs: 1500 };
    const sample = testSignal(48000);
    const { bridge, token } = await startTestBridge(t, { listenerOptions: { tierAdapter: adapter } });
    const id = instanceId(0x34);
    await report(bridge, token, id, { name: 'Pad' });
    const link = await linkOf(bridge, token);
    // The line's clock is the audio sent (10 ms a packet): a test held up by
    // a busy machine sends less, and the line carries less with it.
    let sequence = 0;
    const line = await networkPath(t, Number(new URL(link).port), { downBitsPerSecond: 100000, clock: () => sequence * 10 });
    const listener = await tierListener(t, link, 'opus-128', { port: line.port });
    let acking = setInterval(() => listener.socket.send(JSON.stringify({ type: 'ack', bytes: listener.bytes })), 200);
    t.after(() => clearInterval(acking));

    // Real time, 10 ms a packet, until the probe is over (at most 60 s).
    const send = await udpSender(t);
    const started = performance.now();
    const settled = () => listener.tiers.findIndex((message) => message.tier === 'opus-64');
    const probed = () => {
      const from = settled();
      if (from < 0) return false;
      // Stepped up (what a probe must not do), or padding came and then
      // two seconds of frames without it.
      return listener.tiers.length > from + 1 || (listener.padding > 0 && listener.framesSincePadding >= 200);
    };
    listener.framesSincePadding = 0;
    listener.socket.on('message', (data, binary) => {
      if (binary) listener.framesSincePadding = isPadding(data) ? 0 : listener.framesSincePadding + 1;
    });
    while (!probed() && sequence < 6000) {
      await send(bridge.ports.udp, makePacket({ id, sequence, sample: (i) => sample(sequence * 480 + (i >> 1), i & 1) }));
      ++sequence;
      const due = started + sequence * 10;
      while (performance.now() < due) await new Promise((resolve) => setTimeout(resolve, Math.max(1, due - performance.now())));
    }
    clearInterval(acking);
    acking = null;
    const from = settled();
    assert.ok(from >= 0, `never stepped down to opus-64: ${JSON.stringify(listener.tiers.map((m) => m.tier))}`);
    assert.deepEqual(listener.tiers.slice(from).map((message) => `${message.tier} (${message.reason})`), ['opus-64 (slow)'],
      'the tier heard stays the one the line carries');
    assert.ok(listener.padding > 0, 'the richer tier was tried');
    // Every frame from the first of opus-64 on is opus-64, and none is missing.
    const heard = listener.frames.slice(listener.frames.findIndex((frame, n) => n >= listener.tiers[from].after && frameFields(frame).tier.id === 'opus-64'));
    assert.ok(heard.length >= 300, `${heard.length} frames heard after the step down`);
    assert.deepEqual([...new Set(heard.map((frame) => frameFields(frame).tier.id))], ['opus-64']);
    const positions = heard.map((frame) => frameFields(frame).position);
    const holes = positions.slice(1).filter((position, n) => ((position - positions[n]) | 0) !== 480).length;
    assert.equal(holes, 0, 'frames in order, none missing');
  });

  it('holds back a richer pick soon after another, so a page cycling through tiers cannot make the encoding swing', async (t) => {
    const { link, play } = await oneChannel(t, { id: instanceId(0x35), name: 'Loop', sample: (i) => Math.sin(i / 6) / 4 });
    const listener = await tierListener(t, link, 'opus-128');
    await eventually(() => listener.tiers.length === 1, { what: 'the first tier notice' });
    // Twelve picks, flipping between float PCM and Opus 128 every 300 ms
    // (a page may say 20 things a second).
    for (let n = 0; n < 12; ++n) {
      listener.socket.send(JSON.stringify({ type: 'tier', tier: n % 2 === 0 ? 'pcm-32f' : 'opus-128' }));
      await play();
      await new Promise((resolve) => setTimeout(resolve, 300));
    }
    await eventually(() => listener.tiers.length >= 13, { what: 'an answer to every pick' });
    const answers = listener.tiers.slice(1);
    const heardPcm = answers.filter((message) => message.reason === 'picked' && message.tier === 'pcm-32f').length;
    // The first richer pick is heard at once, the next waits 10 s, then 20 s:
    // within the 3.6 s of picks, one.
    assert.equal(heardPcm, 1, answers.map((message) => `${message.tier} (${message.reason})`).join(' > '));
    assert.ok(answers.some((message) => message.reason === 'held' && message.picked === 'pcm-32f'), 'a held pick is told');
    // A leaner pick is heard at once, always.
    assert.equal(answers.filter((message) => message.reason === 'picked' && message.tier === 'opus-128').length, 6);
  });
});
