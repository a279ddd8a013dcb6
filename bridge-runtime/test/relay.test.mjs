// The relay with a real Bridge: both launched as their own processes on
// 127.0.0.1, the relay serving TLS with a certificate from a throw-away
// authority the Bridge trusts. The Bridge's status follows its relay
// broadcast, listeners at the public link get the frames the Bridge got over
// UDP, the link survives a restart of the relay within the grace period, a
// wrong studio key gets nothing, and rotating or ending the link stops
// every page open at it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs/promises';
import path from 'node:path';
import { describe, it } from 'node:test';
import { promisify } from 'node:util';
import {
  frameChannel, frameCountOf, frameHeaderSize, frameKind, frameKindOf, framePosition, frameSampleRate, frameTierCode, frameView,
  linkEndedCloseCode,
} from '../shared/listenWire.js';
import { tierById } from '../shared/tiers/tiers.mjs';
import { eventually, instanceId, makePacket, udpSender } from './support.mjs';
import {
  addStudio, connectedStatus, httpsRequest, launchBridge, launcherPath, networkPath, openRelayListener, relayCommand, relayPlace, startRelay,
} from './relaySupport.mjs';

const run = promisify(execFile);
const linkShape = /^https:\/\/127\.0\.0\.1:\d+\/l\/([A-Za-z0-9_-]{22})\/$/;

async function reportInstance(bridge, id, name) {
  const response = await bridge.request(`/api/plugin/${id}`, {
    method: 'POST',
    body: { enabled: true, present: true, latencyMs: 60, faderMaster: false, name },
  });
  assert.equal(response.status, 200);
}

// A relay and a Bridge connected to it through a network path of the test's.
async function bridgeBehindPath(t) {
  const place = await relayPlace(t);
  const key = await addStudio(place);
  const relay = await startRelay(t, place);
  const network = await networkPath(t, relay.port);
  const bridge = await launchBridge(t, { relay: { origin: `https://127.0.0.1:${network.port}` }, key, place });
  const { link } = await connectedStatus(bridge);
  return { place, relay, network, bridge, link };
}

describe('a Bridge with a relay', { timeout: 120000 }, () => {
  it('shows the relay link while connected, and relay listeners get the frames it received over UDP', async (t) => {
    const place = await relayPlace(t);
    const key = await addStudio(place);
    const relay = await startRelay(t, place);
    const bridge = await launchBridge(t, { relay, key, place });

    const status = await connectedStatus(bridge);
    const [, linkId] = linkShape.exec(status.link) ?? [];
    assert.ok(linkId, status.link);
    assert.ok(status.link.startsWith(`${relay.origin}/l/`));
    assert.deepEqual({ ...status, audio: undefined, link: undefined },
      { state: 'connected', transport: 'pcm-wss', relayTransport: 'wss', listeners: 0, nativeError: '', version: '0.3.0', audio: undefined, link: undefined });

    const page = await httpsRequest(status.link, { ca: place.certificates.caText });
    assert.equal(page.status, 200);
    assert.match(page.body, /<script type="module" src="listen.js">/);
    assert.equal(page.headers['referrer-policy'], 'no-referrer');
    assert.match(page.headers['content-security-policy'], new RegExp(`connect-src 'self' wss://127\\.0\\.0\\.1:${relay.port};`));

    await reportInstance(bridge, instanceId(3), 'Voz');
    const listener = await openRelayListener(t, status.link, { ca: place.certificates.caText });
    assert.equal(listener.status, null, 'the listener socket opened');
    await eventually(() => listener.channels.at(-1)?.channels.length === 1, { what: 'the channel list at the listener' });
    assert.deepEqual(listener.channels.at(-1), { type: 'channels', latencyMs: 60, channels: [{ channel: 1, name: 'Voz', master: false }] });
    await eventually(async () => (await bridge.status()).listeners === 1, { what: 'one relay listener in the status' });

    const send = await udpSender(t);
    const samples = (i) => Math.cos(i / 7) / 3;
    for (let sequence = 0; sequence < 3; ++sequence) {
      await send(bridge.ports.udp, makePacket({ id: instanceId(3), sequence, frameCount: 480, sample: samples }));
    }
    await eventually(() => listener.frames.length === 3, { what: 'three frames at the relay listener' });
    const firstPosition = framePosition(frameView(listener.frames[0]));
    listener.frames.forEach((frame, n) => {
      const view = frameView(frame);
      assert.equal(frame.length, frameHeaderSize + 480 * 8);
      assert.equal(frameChannel(view), 1, 'channel');
      assert.equal(frameKindOf(view), frameKind.audio, 'audio');
      assert.equal(frameSampleRate(view), 48000);
      assert.equal(frameCountOf(view), 480);
      if (n > 0) assert.equal(framePosition(view), (firstPosition + 480 * n) >>> 0, 'positions follow on');
      for (let i = 0; i < 960; i += 97) assert.equal(frame.readFloatLE(frameHeaderSize + 4 * i), Math.fround(samples(i)));
    });

    // The page's health report reaches the Bridge's listener table.
    listener.socket.send(JSON.stringify({ type: 'health', bufferMs: 61, targetMs: 60, delayMs: 60, driftPpm: 3, concealedMs: 0, late: 0, gaps: 1 }));
    await eventually(async () => {
      const { listeners } = await (await bridge.request('/api/listeners')).json();
      return listeners.some((entry) => entry?.bufferMs === 61 && entry.gaps === 1);
    }, { what: 'the relay listener\'s health in /api/listeners' });

    // Neither log holds the link or the key.
    for (const output of [relay.output, bridge.output]) {
      assert.ok(!output.includes(linkId), 'no link id in a log');
      assert.ok(!output.includes(key), 'no studio key in a log');
    }
  });

  it('uploads only the tiers its relay listeners hear', async (t) => {
    const { place, network, bridge, link } = await bridgeBehindPath(t);
    const ca = place.certificates.caText;
    const ids = [instanceId(0x41), instanceId(0x42)];
    for (const [n, id] of ids.entries()) await reportInstance(bridge, id, `Stem ${n}`);
    const send = await udpSender(t);
    let sequence = 0;
    const packets = 100;
    const packetFrames = 480;
    const heard = (listener) => listener.frames.reduce((sum, frame) => sum + frameCountOf(frameView(frame)), 0);
    // A second of both channels at the real-time pace, and the bytes that
    // went up per channel and second of audio: of the audio the listener
    // (the first given) heard, or of all that was sent when none listens.
    // Read once it has heard half of it, so that a busy machine that
    // encodes or forwards late makes the figure no smaller and at most
    // twice as large.
    const uplinkPerChannel = async (...listeners) => {
      const before = network.bytesUp;
      const heardBefore = listeners.map(heard);
      const started = performance.now();
      for (let packet = 0; packet < packets; ++packet, ++sequence) {
        for (const id of ids) await send(bridge.ports.udp, makePacket({ id, sequence, sample: (i) => Math.sin(i / 11) / 5 }));
        const due = started + (packet + 1) * 10;
        while (performance.now() < due) await new Promise((resolve) => setTimeout(resolve, Math.max(1, due - performance.now())));
      }
      const sent = ids.length * packets * packetFrames;
      const heardNow = () => listeners.map((listener, n) => heard(listener) - heardBefore[n]);
      await eventually(() => heardNow().every((frames) => frames >= sent / 2), { what: 'the second at its listeners' });
      const frames = listeners.length > 0 ? heardNow()[0] : sent;
      return ((network.bytesUp - before) * 8) / (frames / 48000) / 1000;
    };

    const economy = await openRelayListener(t, link, { ca, tier: 'opus-128' });
    await eventually(async () => (await bridge.status()).listeners === 1, { what: 'the relay listener' });
    await uplinkPerChannel(economy);
    const opusOnly = await uplinkPerChannel(economy);
    assert.ok(economy.frames.length > 0 && economy.frames.every((frame) => frameTierCode(frameView(frame)) === tierById('opus-128').code), 'only its tier');
    // 128 kbit/s and the framing on top; no PCM (2304 kbit/s or more) goes up.
    assert.ok(opusOnly > 100 && opusOnly < 400, `${opusOnly.toFixed(0)} kbit/s per channel with an Opus listener`);

    const lossless = await openRelayListener(t, link, { ca, tier: 'pcm-24' });
    await eventually(async () => {
      for (const id of ids) await send(bridge.ports.udp, makePacket({ id, sequence, sample: () => 0 }));
      ++sequence;
      return lossless.frames.length > 0;
    }, { what: 'PCM at the second listener' });
    const both = await uplinkPerChannel(lossless, economy);
    // Unless the uplink does not carry it, and the listener is told so: a
    // machine busy enough keeps the relay from taking it all in time.
    const refused = lossless.tiers.some((message) => message.reason === 'uplink');
    assert.ok(both > 2304 + 100 || refused, `${both.toFixed(0)} kbit/s per channel with a PCM listener too`);

    lossless.socket.close();
    await eventually(async () => (await uplinkPerChannel(economy)) < 400, { what: 'PCM to stop going up', timeoutMs: 20000 });

    // A new link ends the old one's listeners: nothing is heard, so from
    // the moment the Bridge has the new link, nothing goes up.
    assert.equal((await bridge.request('/api/relay/rotate', { method: 'POST' })).status, 200);
    const afterRotation = await uplinkPerChannel();
    assert.ok(afterRotation < 20, `${afterRotation.toFixed(0)} kbit/s per channel with no listener`);
  });

  it('keeps its link across a restart of the relay, clean or not, showing no link while cut off', async (t) => {
    const place = await relayPlace(t);
    const key = await addStudio(place);
    let relay = await startRelay(t, place, { args: ['--grace-s', '60'] });
    const bridge = await launchBridge(t, { relay, key, place });
    const { link } = await connectedStatus(bridge);
    const [, linkId] = linkShape.exec(link);
    // A relay killed outright has only what it saved: wait for the broadcast
    // to be on disk.
    await eventually(async () => (await fs.readFile(path.join(place.dataDir, 'broadcasts.json'), 'utf8')).includes(linkId),
      { what: 'the broadcast saved' });

    for (const signal of ['SIGTERM', 'SIGKILL']) {
      await relay.stop(signal);
      const cutOff = await eventually(async () => {
        const status = await bridge.status();
        return status.state !== 'connected' && status;
      }, { what: `the status to leave "connected" after ${signal}` });
      assert.equal(cutOff.link, '');
      assert.equal(cutOff.listeners, 0);
      assert.match(cutOff.state, /^(offline|connecting)$/);

      relay = await startRelay(t, place, { port: relay.port, args: ['--grace-s', '60'] });
      const again = await connectedStatus(bridge);
      assert.equal(again.link, link, `the same public link after ${signal}`);
      const listener = await openRelayListener(t, link, { ca: place.certificates.caText });
      assert.equal(listener.status, null, 'the link opens at the restarted relay');
      listener.socket.terminate();
    }
  });

  it('finds out that a silent network path is dead, and keeps its link once the path is back', async (t) => {
    const { relay, network, bridge, link } = await bridgeBehindPath(t);
    assert.ok(link.startsWith(`${relay.origin}/l/`), 'the link names the relay\'s public address');

    // Nothing is closed: only the Bridge's pings can tell.
    network.cut();
    const cutOff = await eventually(async () => {
      const status = await bridge.status();
      return status.state !== 'connected' && status;
    }, { timeoutMs: 60000, what: 'the Bridge to notice the silent path' });
    assert.equal(cutOff.link, '');

    network.restore();
    const again = await eventually(async () => {
      const status = await bridge.status();
      return status.state === 'connected' && status;
    }, { timeoutMs: 60000, what: 'the Bridge to be back' });
    assert.equal(again.link, link);
  });

  it('gets nothing from the relay with a wrong studio key', async (t) => {
    const place = await relayPlace(t);
    const key = await addStudio(place, 'first');
    const other = await addStudio(place, 'second');
    await relayCommand(place.dataDir, 'remove-studio', 'second');
    const relay = await startRelay(t, place);
    const wrongKey = `${key.slice(0, -2)}${key.endsWith('AA') ? 'BB' : 'AA'}`;

    for (const presented of [wrongKey, other]) {
      const bridge = await launchBridge(t, { relay, key: presented, place });
      await eventually(() => /refused the studio key \(401\)/.test(bridge.output), { what: 'the refusal in the Bridge\'s log' });
      const status = await bridge.status();
      assert.notEqual(status.state, 'connected');
      assert.equal(status.link, '');
      assert.ok(!bridge.output.includes(presented));
      await bridge.stop();
    }
    assert.equal((await httpsRequest(`${relay.origin}/healthz`, { ca: place.certificates.caText })).status, 200);
    assert.ok(!relay.output.includes(wrongKey) && !relay.output.includes(other));
  });

  it('stops every open listener when the producer rotates or ends the link', async (t) => {
    const place = await relayPlace(t);
    const key = await addStudio(place);
    const relay = await startRelay(t, place);
    const bridge = await launchBridge(t, { relay, key, place });
    const ca = place.certificates.caText;
    const first = (await connectedStatus(bridge)).link;
    await reportInstance(bridge, instanceId(1), 'Baixo');
    const listeners = [await openRelayListener(t, first, { ca }), await openRelayListener(t, first, { ca })];
    await eventually(() => listeners.every((listener) => listener.channels.at(-1)?.channels.length === 1), { what: 'the channels at both listeners' });

    const rotated = await bridge.request('/api/relay/rotate', { method: 'POST' });
    assert.equal(rotated.status, 200);
    const second = (await rotated.json()).link;
    assert.match(second, linkShape);
    assert.notEqual(second, first);
    assert.equal((await bridge.status()).link, second);
    for (const listener of listeners) {
      await eventually(() => listener.closeCode !== null, { what: 'the old link\'s listeners to be closed' });
      assert.equal(listener.closeCode, linkEndedCloseCode);
      assert.deepEqual(listener.notices, [{ type: 'ended', reason: 'rotated' }]);
      assert.deepEqual(listener.channels.at(-1).channels, [], 'the page is left with no channel');
    }
    assert.equal((await httpsRequest(first, { ca })).status, 410, 'the old link is gone');
    assert.equal((await openRelayListener(t, first, { ca })).status, 410);

    // The launcher's command ends it, through the running Bridge.
    const onSecond = await openRelayListener(t, second, { ca });
    await eventually(() => onSecond.channels.at(-1)?.channels.length === 1, { what: 'the channel at the new link' });
    const env = { ...process.env, KELVORA_CONFIG_DIR: bridge.configDir, KELVORA_CONTROL_PORT: String(bridge.ports.control) };
    const { stdout } = await run(process.execPath, [launcherPath, 'relay', 'end'], { env });
    assert.match(stdout, /ended/);
    await eventually(() => onSecond.closeCode === linkEndedCloseCode, { what: 'the listener of the ended link to be closed' });
    assert.deepEqual(onSecond.notices, [{ type: 'ended', reason: 'ended' }]);
    const ended = await bridge.status();
    assert.equal(ended.state, 'ended');
    assert.equal(ended.link, '');
    assert.equal((await httpsRequest(second, { ca })).status, 410);

    // A new link after the end.
    const renewed = await (await bridge.request('/api/relay/rotate', { method: 'POST' })).json();
    assert.match(renewed.link, linkShape);
    assert.ok(![first, second].includes(renewed.link));
    assert.equal((await connectedStatus(bridge)).link, renewed.link);
  });
});
