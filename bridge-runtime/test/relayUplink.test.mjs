// What a Bridge uploads to its relay, with both launched as their own
// processes and the Bridge's uplink through a network path of the test's:
// on an uplink too thin for a PCM listener's pick, the richest tier goes and
// that listener is told why, while an Opus listener loses nothing; on data
// channels the same, with no frame held back for seconds on the way, and a
// line too thin only for the spare copies costing them, not the tier; and a
// producer who allows no PCM over the relay has none uploaded, whatever a
// listener there picks.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { frameKind, frameKindOf, framePosition, frameTierCode, frameView } from '../shared/listenWire.js';
import { tierByCode, tierById } from '../shared/tiers/tiers.mjs';
import { freeUdpPort } from '../e2e/freePorts.mjs';
import { keepReporting } from '../e2e/pluginReports.mjs';
import { startDatagramProxy } from '../lab/datagramProxy.mjs';
import { eventually, instanceId, makePacket, udpSender } from './support.mjs';
import { addStudio, connectedStatus, launchBridge, networkPath, openRelayListener, relayPlace, startRelay } from './relaySupport.mjs';

// A relay, and a Bridge reaching it through a path that carries at most
// upBitsPerSecond up (none: unlimited), with one reporting instance. With
// datagramUpBitsPerSecond the relay takes datagrams too, on a UDP port it
// serves on 127.0.0.2 and names as 127.0.0.1, where the Bridge reaches it
// through the lab's UDP proxy, carrying at most that much up.
async function studioBehind(t, { upBitsPerSecond = 0, datagramUpBitsPerSecond = 0, env = {} } = {}) {
  const place = await relayPlace(t);
  const key = await addStudio(place);
  let args = [];
  if (datagramUpBitsPerSecond > 0) {
    const port = await freeUdpPort();
    args = ['--datagram-port', String(port), '--datagram-host', '127.0.0.2', '--datagram-address', '127.0.0.1'];
    // A home line's router: 20 ms each way, a 64 kB queue.
    const proxy = await startDatagramProxy({
      listenHost: '127.0.0.1', listenPort: port, targetHost: '127.0.0.2', targetPort: port, delayMs: 20, jitterMs: 0,
      upBytesPerSecond: datagramUpBitsPerSecond / 8, maxQueueBytes: 64 * 1024,
    });
    t.after(() => proxy.close());
  }
  const relay = await startRelay(t, place, { args });
  const network = await networkPath(t, relay.port, { upBitsPerSecond });
  const bridge = await launchBridge(t, { relay: { origin: `https://127.0.0.1:${network.port}` }, key, place, env });
  const { link } = await connectedStatus(bridge);
  const id = instanceId(0x51);
  // As the plug-in does, once a second: an instance silent for long is gone.
  await keepReporting(t, async () => {
    const response = await bridge.request(`/api/plugin/${id}`, {
      method: 'POST',
      body: { enabled: true, present: true, latencyMs: 60, faderMaster: false, name: 'Mix' },
    });
    assert.equal(response.status, 200);
  });
  const send = await udpSender(t);
  let sequence = 0;
  // Packets at the real-time pace, 10 ms each, until done() or `most` of them.
  const play = async (done, most) => {
    const started = performance.now();
    for (let n = 0; n < most && !done(); ++n) {
      await send(bridge.ports.udp, makePacket({ id, sequence: sequence++, sample: (i) => Math.sin(i / 7) / 4 }));
      const due = started + (n + 1) * 10;
      while (performance.now() < due) await new Promise((resolve) => setTimeout(resolve, Math.max(1, due - performance.now())));
    }
  };
  return { place, bridge, link, play, ca: place.certificates.caText };
}

// How much later than the earliest, for its place in the stream, the
// latest of these frames came (ms).
function lateness(listener, from) {
  const implied = [];
  for (let i = from; i < listener.frames.length; ++i) {
    const view = frameView(listener.frames[i]);
    if (frameKindOf(view) !== frameKind.padding) implied.push(listener.arrivals[i] - framePosition(view) / 48);
  }
  return Math.max(...implied) - Math.min(...implied);
}

// A notice that the uplink does not carry a float PCM pick (its own line may
// take it further down after that, as "slow").
const refused = (message) => message.reason === 'uplink' && message.picked === 'pcm-32f' && message.tier !== 'pcm-32f';
// Whether a listener's last 50 frames are Opus.
const lastOpus = (listener) => {
  const last = audioFrames(listener).slice(-50);
  return last.length === 50 && last.every((frame) => tierOf(frame).format === 'opus');
};
const audioFrames = (listener) => listener.frames.filter((frame) => frameKindOf(frameView(frame)) !== frameKind.padding);
const tierOf = (frame) => tierByCode(frameTierCode(frameView(frame)));

// Packets missing between the first and the last received, one channel of
// 480-frame packets, whatever their tiers (where a listener moves from one
// tier to another the two may overlap).
function missing(frames) {
  const first = framePosition(frameView(frames[0]));
  const packets = new Set(frames.map((frame) => Math.round(((framePosition(frameView(frame)) - first) | 0) / 480)));
  return Math.max(...packets) - Math.min(...packets) + 1 - packets.size;
}

// Packets from the first received to the last.
function span(frames) {
  if (frames.length === 0) return 0;
  const first = framePosition(frameView(frames[0]));
  return Math.max(...frames.map((frame) => ((framePosition(frameView(frame)) - first) | 0) / 480)) + 1;
}

describe('a Bridge\'s uplink', { timeout: 120000 }, () => {
  it('refuses the richest tier first when its uplink cannot carry it, and the Opus listener loses nothing', async (t) => {
    // 2 Mbit/s: stereo float PCM (3.1 Mbit/s) and 24-bit (2.3) do not fit
    // beside Opus 256; Opus 510 does.
    const { link, play, ca } = await studioBehind(t, { upBitsPerSecond: 2000000 });
    const opus = await openRelayListener(t, link, { ca, tier: 'opus-256' });
    const pcm = await openRelayListener(t, link, { ca, tier: 'pcm-32f' });
    let toldAt = -1;
    let played = 0;
    let playedBeforeOpus = -1;
    // Told the uplink does not carry its pick, hearing Opus (what was on its
    // way in the old tier has come), and 3 s of Opus at the other listener.
    const settled = () => {
      if (playedBeforeOpus < 0 && audioFrames(opus).length > 0) playedBeforeOpus = played;
      ++played;
      toldAt = toldAt >= 0 ? toldAt : (pcm.tiers.some(refused) ? audioFrames(opus).length : -1);
      return toldAt >= 0 && audioFrames(opus).length - toldAt >= 300 && lastOpus(pcm);
    };
    await play(settled, 2500);
    // Not starved: the Opus listener gets what was played up to the end,
    // once what is on its way has come (the packets since its first frame,
    // less the few the Bridge may still hold: its stream buffer, the encoder).
    const steps = () => pcm.tiers.map((message) => `${message.tier} (${message.reason})`).join(' > ');
    await eventually(() => span(audioFrames(opus)) >= played - 1 - playedBeforeOpus - 10, { timeoutMs: 10000 }).catch(() => {
      assert.fail(`the Opus listener has ${span(audioFrames(opus))} of the ${played - playedBeforeOpus} packets played since its first `
        + `(its tiers: ${opus.tiers.map((message) => `${message.tier} (${message.reason})`).join(' > ')}; the PCM listener's: ${steps()})`);
    });

    // The Opus listener's own line may move it between Opus tiers (these
    // listeners send no acknowledgements, and a busy machine backs up their
    // sockets), but the uplink loses none of its frames.
    const heard = audioFrames(opus);
    assert.ok(heard.length > 300 && heard.every((frame) => tierOf(frame).format === 'opus'), `${heard.length} Opus frames`);
    assert.equal(missing(heard), 0, `Opus frames lost on the uplink (the PCM listener: ${steps()})`);
    assert.ok(pcm.tiers.some(refused), `the PCM listener told the uplink does not carry its pick: ${steps()}`);
    // PCM is off the uplink for good: what the PCM listener hears last is Opus.
    assert.ok(lastOpus(pcm), steps());
  });

  it('refuses the richest tier on data channels too, when its line cannot carry it, and holds no frame back for long', async (t) => {
    // 2 Mbit/s up for the datagrams: float PCM does not fit.
    const { bridge, link, play, ca } = await studioBehind(t, { datagramUpBitsPerSecond: 2000000 });
    await eventually(async () => (await bridge.status()).relayTransport === 'datachannel', { what: 'the uplink on data channels' });
    const opus = await openRelayListener(t, link, { ca, tier: 'opus-256' });
    const pcm = await openRelayListener(t, link, { ca, tier: 'pcm-32f' });
    let toldAt = -1;
    // Told, and 4 s of the Opus listener's frames since.
    await play(() => {
      if (toldAt < 0 && pcm.tiers.some(refused)) toldAt = opus.frames.length;
      return toldAt >= 0 && opus.frames.length - toldAt >= 400;
    }, 4000);
    const steps = pcm.tiers.map((message) => `${message.tier} (${message.reason})`).join(' > ');
    assert.ok(toldAt >= 0, `the PCM listener told the uplink does not carry its pick: ${steps}`);
    // What was queued before the step comes late while it drains; the
    // last second of frames came as the line carries them, not behind a
    // queue of seconds (a frame lives 60 ms on the way).
    const late = lateness(opus, opus.frames.length - 100);
    assert.ok(late < 1000, `the Opus listener's last frames came up to ${late.toFixed(0)} ms late`);
  });

  it('gives up the spare copies over its lanes, not the tier, on a line too thin only for them', async (t) => {
    // 1.4 Mbit/s up for the datagrams: one channel of Opus 256 with its
    // repeats (0.9 Mbit/s) fits; each message on two lanes (1.8) does not.
    const { bridge, link, play, ca } = await studioBehind(t, { datagramUpBitsPerSecond: 1400000 });
    await eventually(async () => (await bridge.status()).relayTransport === 'datachannel', { what: 'the uplink on data channels' });
    const opus = await openRelayListener(t, link, { ca, tier: 'opus-256' });
    const onOneLane = /each datagram goes on one lane|each goes on one lane/;
    let since = -1;
    // The copies given up, and 3 s of frames since.
    await play(() => {
      if (since < 0 && onOneLane.test(bridge.output)) since = opus.frames.length;
      return since >= 0 && opus.frames.length - since >= 300;
    }, 3000);
    assert.ok(since >= 0, `the spare copies given up: ${bridge.output.split('\n').filter((line) => /lane|uplink/.test(line)).join(' | ')}`);
    assert.doesNotMatch(bridge.output, /the uplink carries tiers up to/, 'no tier stepped down for the copies');
    assert.deepEqual(opus.tiers.filter((message) => message.reason === 'uplink'), []);
  });

  it('uploads no PCM when the producer allows none over the relay, whatever a listener there picks', async (t) => {
    const { link, play, ca } = await studioBehind(t, { env: { KELVORA_RELAY_PCM: '0' } });
    const remote = await openRelayListener(t, link, { ca, tier: 'pcm-24' });
    await play(() => audioFrames(remote).length >= 200, 3000);

    // Told why, in the tier message it gets at once or as soon as the Bridge
    // has said so (its own line may move it on from there).
    const told = remote.tiers.find((message) => message.reason === 'producer');
    assert.deepEqual({ tier: told?.tier, picked: told?.picked }, { tier: 'opus-510', picked: 'pcm-24' }, JSON.stringify(remote.tiers));
    const remoteTiers = [...new Set(audioFrames(remote).map((frame) => tierOf(frame).id))];
    assert.ok(remoteTiers.every((id) => tierById(id).format === 'opus'), `no PCM over the relay: ${remoteTiers}`);
  });
});

