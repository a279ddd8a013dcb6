// The listeners' side over real HTTP and WebSocket: the page at the share
// link, the channel list, the audio frames, the listener count, and a slow
// listener that must not hold up the others.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import WebSocket from 'ws';
import { frameChannel, frameCountOf, frameHeaderSize, frameKind, frameKindOf, frameSampleRate, frameView } from '../shared/listenWire.js';
import { pageFiles } from '../shared/pageHeaders.mjs';
import { controlRequest, eventually, instanceId, makePacket, report, startTestBridge, udpSender } from './support.mjs';

async function status(bridge, token) {
  return (await controlRequest(bridge, token, '/api/public-status')).json();
}

// A WebSocket client that records what it receives; it comes from the
// page's origin, as a browser at the link would.
async function openListener(t, url) {
  const socket = new WebSocket(url, { origin: new URL(url.replace(/^ws/, 'http')).origin });
  const received = { channels: [], tiers: [], notes: [], frames: [] };
  socket.on('message', (data, isBinary) => {
    if (isBinary) return received.frames.push(data);
    const message = JSON.parse(data.toString());
    if (message.type === 'notes') received.notes.push(message);
    else (message.type === 'tier' ? received.tiers : received.channels).push(message);
  });
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  t.after(() => socket.terminate());
  return { socket, received };
}

// Float frames unless told otherwise: what the plug-in sent, sample for sample.
function socketUrl(link, tier = 'pcm-32f') {
  return `${link.replace(/^http/, 'ws')}ws?tier=${tier}`;
}

describe('listen page', () => {
  it('is served only at the share link', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    const { link } = await status(bridge, token);

    const page = await fetch(link);
    assert.equal(page.status, 200);
    assert.match(page.headers.get('content-type'), /^text\/html/);
    assert.equal(page.headers.get('referrer-policy'), 'no-referrer');
    assert.match(await page.text(), /<script type="module" src="listen.js">/);
    for (const asset of ['listen.js', 'listen.css']) {
      assert.equal((await fetch(`${link}${asset}`)).status, 200, asset);
    }
    const withoutSlash = await fetch(link.slice(0, -1), { redirect: 'manual' });
    assert.equal(withoutSlash.status, 301);
    assert.equal(withoutSlash.headers.get('location'), new URL(link).pathname);

    const origin = new URL(link).origin;
    const room = new URL(link).pathname.split('/')[2];
    for (const pathname of ['/', '/listen', '/listen/', `/listen/${room.slice(1)}`, `/listen/${room}x`, '/listen/../listen.html', `/listen/${room}/../../bridge.mjs`]) {
      assert.equal((await fetch(`${origin}${pathname}`)).status, 404, pathname);
    }
  });

  // Isolation is what lets the socket's worker share memory with the
  // playout worklet: the page, and every file it loads, must ask for it.
  it('serves every file of the page isolated from other origins', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    const { link } = await status(bridge, token);
    const expected = {
      'cross-origin-opener-policy': 'same-origin',
      'cross-origin-embedder-policy': 'require-corp',
      'cross-origin-resource-policy': 'same-origin',
      'referrer-policy': 'no-referrer',
    };
    // With the Opus decoder's library, which the fallback loads from the link.
    assert.ok(pageFiles.has('opus/index.js') && pageFiles.has('opus/generated/libopus.generated.mjs'));
    for (const asset of pageFiles.keys()) {
      const response = await fetch(`${link}${asset}`);
      assert.equal(response.status, 200, asset);
      for (const [name, value] of Object.entries(expected)) assert.equal(response.headers.get(name), value, `${asset || 'the page'}: ${name}`);
      assert.match(response.headers.get('content-security-policy'), /frame-ancestors 'none'/, asset);
    }
  });

  it('refuses WebSocket connections anywhere but the link', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    const { link } = await status(bridge, token);
    const origin = new URL(link).origin.replace(/^http/, 'ws');
    for (const url of [`${origin}/ws`, `${origin}/listen/abc/ws`, link.replace(/^http/, 'ws'), `${link.replace(/^http/, 'ws')}ws/`]) {
      const refused = await new Promise((resolve) => {
        const socket = new WebSocket(url);
        socket.once('unexpected-response', (request, response) => resolve(response.statusCode));
        socket.once('open', () => { socket.terminate(); resolve('open'); });
        socket.once('error', () => resolve('error'));
      });
      assert.equal(refused, 404, url);
    }
    assert.equal(bridge.listen.listenerCount, 0);
  });
});

describe('listener stream', () => {
  it('counts connected pages in the status', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    const { link } = await status(bridge, token);

    const first = await openListener(t, socketUrl(link));
    const second = await openListener(t, socketUrl(link));
    assert.equal((await status(bridge, token)).listeners, 2);
    first.socket.close();
    await eventually(async () => (await status(bridge, token)).listeners === 1, { what: 'one listener' });
    second.socket.terminate();
    await eventually(async () => (await status(bridge, token)).listeners === 0, { what: 'no listener' });
  });

  it('sends the channel list and each instance\'s audio, and drops a channel when its instance ends', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    const { link } = await status(bridge, token);
    const listener = await openListener(t, socketUrl(link));
    await eventually(() => listener.received.channels.length === 1, { what: 'the first channel list' });
    assert.deepEqual(listener.received.channels[0], { type: 'channels', latencyMs: 0, channels: [] });

    await report(bridge, token, instanceId(1), { name: 'Bateria', latencyMs: 80 });
    await report(bridge, token, instanceId(2), { name: 'Voz', latencyMs: 150, faderMaster: true });
    await eventually(() => listener.received.channels.at(-1).channels.length === 2, { what: 'two channels' });
    assert.deepEqual(listener.received.channels.at(-1), {
      type: 'channels',
      latencyMs: 150,
      channels: [{ channel: 2, name: 'Voz', master: true }, { channel: 1, name: 'Bateria', master: false }],
    });

    const send = await udpSender(t);
    const samples = (i) => Math.sin(i / 10) / 2;
    await send(bridge.ports.udp, makePacket({ id: instanceId(2), sampleRate: 44100, sequence: 7, frameCount: 32, sample: samples }));
    await eventually(() => listener.received.frames.length === 1, { what: 'an audio frame' });

    const frame = listener.received.frames[0];
    const view = frameView(frame);
    assert.equal(frame.length, frameHeaderSize + 32 * 8);
    assert.equal(frameChannel(view), 2, 'channel');
    assert.equal(frameKindOf(view), frameKind.audio, 'audio, not silence');
    assert.equal(frameSampleRate(view), 44100);
    assert.equal(frameCountOf(view), 32);
    for (let i = 0; i < 64; ++i) assert.equal(frame.readFloatLE(frameHeaderSize + 4 * i), Math.fround(samples(i)));

    const notice = '{"enabled":false,"present":false,"latencyMs":0}';
    await controlRequest(bridge, token, `/api/plugin/${instanceId(2)}`, { method: 'POST', body: notice });
    await eventually(() => listener.received.channels.at(-1).channels.length === 1, { what: 'one channel left' });
    assert.deepEqual(listener.received.channels.at(-1).channels, [{ channel: 1, name: 'Bateria', master: false }]);
  });

  it('keeps serving fast listeners while a stalled one loses frames, and then its connection', async (t) => {
    const maxBufferedBytes = 64 * 1024;
    const { bridge, token } = await startTestBridge(t, { listenerOptions: { maxBufferedBytes, stalledCloseMs: 300 } });
    const { link } = await status(bridge, token);
    await report(bridge, token, instanceId(1), {});

    const fast = await openListener(t, socketUrl(link));
    const slow = await openListener(t, socketUrl(link));
    slow.socket._socket.pause(); // reads nothing more: its TCP window fills, then the Bridge's buffer

    const serverSide = () => [...bridge.listen.listeners].map((listener) => listener.socket.bufferedAmount);
    let sent = 0;
    let peak = 0;
    const deadline = Date.now() + 20000;
    // Until the stalled listener has been cut off, in batches that let the
    // event loop run, as UDP arrivals would.
    while (bridge.listen.listenerCount === 2 && Date.now() < deadline) {
      for (let i = 0; i < 20; ++i) bridge.audio.receive(makePacket({ sequence: sent++, sample: () => 0.1 }));
      peak = Math.max(peak, ...serverSide());
      await sleep(2);
    }

    assert.equal(bridge.listen.listenerCount, 1, 'the stalled listener was closed');
    assert.ok(bridge.listen.counts.framesDropped > 0);
    assert.ok(peak <= maxBufferedBytes + frameHeaderSize + 480 * 8, `at most one frame past the bound, saw ${peak}`);
    await eventually(() => fast.received.frames.length === sent, { what: `all ${sent} frames at the fast listener` });
    assert.equal((await status(bridge, token)).listeners, 1);
  });
});
