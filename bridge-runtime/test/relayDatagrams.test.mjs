// Frames as datagrams: a relay serving data channels on one UDP port, a
// real Bridge fed over UDP, and the listen page at the public link in
// headless Chromium. The Bridge's frames go up on a data channel and the
// page's come down on one, it plays the tone, and the producer sees both
// transports; where the relay's UDP port cannot be reached, the frames
// stay on the WebSockets, both ends say so, and the page plays all the
// same.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { freeUdpPort } from '../e2e/freePorts.mjs';
import { measureUntil, pageStepMs, startListening, waitForChannels } from '../e2e/listenPage.mjs';
import { openDatagramPeer } from '../shared/datagramPeer.mjs';
import { eventually, instanceId } from './support.mjs';
import { noChromium } from './browserSkips.mjs';
import { openRelayListener, relayBrowser, toneThroughRelay } from './relaySupport.mjs';
import { studioCommand } from '../e2e/studioClient.mjs';

// A relay with datagrams on a UDP port of its own, a Bridge streaming a
// -6 dBFS 1 kHz tone through it, and the page at its link, listening.
// prepare(page) runs before the page loads.
async function listenThroughRelay(t, relayArgs, bridgeEnv = {}, prepare = async () => {}) {
  const { place, relay, bridge, link } = await toneThroughRelay(t, { id: instanceId(7), relayArgs, bridgeEnv });
  const browser = await relayBrowser(t, place);
  const page = await browser.newPage();
  await prepare(page);
  assert.equal((await page.goto(link)).status(), 200);
  await startListening(page);
  await waitForChannels(page, (list) => list.length === 1);
  return { bridge, page, relay, browser };
}

const transportOf = (page) => page.evaluate(() => window.kelvoraListen.frameTransport());

async function listenerTransports(bridge) {
  const { listeners } = await (await bridge.request('/api/listeners')).json();
  return listeners.map((entry) => entry?.transport ?? null);
}

const heardTone = (page, what) => measureUntil(page, ({ frequency, peakDb }) => Math.abs(frequency - 1000) < 5 && Math.abs(peakDb - -6.02) < 0.5,
  { what });

describe('listeners\' frames as datagrams', { skip: noChromium, timeout: 150000 }, () => {
  it('carries the page\'s frames on a data channel through the relay\'s one UDP port', async (t) => {
    const port = await freeUdpPort();
    const { bridge, page, browser } = await listenThroughRelay(t, ['--datagram-port', String(port)]);
    await page.waitForFunction(() => window.kelvoraListen.frameTransport() === 'datachannel', null, { timeout: pageStepMs });
    assert.equal((await page.evaluate(() => window.kelvoraListen.transportNote())).reason, 'open');
    await heardTone(page, 'the 1 kHz tone at -6.02 dBFS over the data channel');
    assert.match(await page.textContent('#latency'), /datagramas \(UDP\)/);
    // Frames that are not acknowledged on the WebSocket must not read as
    // a queue: the listener keeps its tier.
    assert.equal((await page.evaluate(() => window.kelvoraListen.tier())).reason, 'picked');
    await eventually(async () => (await listenerTransports(bridge)).includes('datachannel'),
      { what: 'the producer to see the listener on a data channel' });
    assert.equal((await bridge.status()).relayTransport, 'datachannel');
    assert.match(bridge.output, /frames go to the relay as datagrams/);
    assert.equal((await bridge.status()).transport, 'pcm-wss', 'the value the plug-in knows, unchanged');

    // The producer's studio page says both.
    const studio = await browser.newPage();
    await studio.goto((await studioCommand(bridge)).url);
    await studio.locator('#relay-transport', { hasText: 'datagramas (UDP)' }).waitFor({ timeout: pageStepMs });
    await studio.locator('#listeners tbody tr', { hasText: 'datagramas (UDP)' }).waitFor({ timeout: pageStepMs });
  });

  it('keeps the Bridge\'s frames on its WebSocket when told to', async (t) => {
    const port = await freeUdpPort();
    const { bridge, page } = await listenThroughRelay(t, ['--datagram-port', String(port)], { KELVORA_RELAY_DATAGRAMS: '0' });
    await page.waitForFunction(() => window.kelvoraListen.frameTransport() === 'datachannel', null, { timeout: pageStepMs });
    await heardTone(page, 'the 1 kHz tone, up over the WebSocket and down on the data channel');
    assert.equal((await bridge.status()).relayTransport, 'wss');
    assert.doesNotMatch(bridge.output, /datagrams/);
  });

  it('keeps the frames on the WebSocket, and says so, where the UDP port cannot be reached', async (t) => {
    const port = await freeUdpPort();
    // An address of the documentation range: no datagram ever arrives.
    const { bridge, page } = await listenThroughRelay(t, ['--datagram-port', String(port), '--datagram-address', '192.0.2.1']);
    await heardTone(page, 'the 1 kHz tone while the channel is tried');
    await page.waitForFunction(() => window.kelvoraListen.transportNote()?.reason === 'unreachable', null, { timeout: pageStepMs });
    assert.equal(await transportOf(page), 'wss');
    assert.deepEqual(await listenerTransports(bridge), ['wss']);
    await eventually(() => /datagrams do not reach the relay/.test(bridge.output), { what: 'the Bridge to say its datagrams do not get through' });
    assert.equal((await bridge.status()).relayTransport, 'wss');
    assert.match(await page.textContent('#latency'), /WebSocket \(TCP\)/);
    await heardTone(page, 'the 1 kHz tone after the fallback');
  });

  it('plays on over the WebSocket, and says so, when the page\'s data channel closes', async (t) => {
    const port = await freeUdpPort();
    // The browser's peer connections are kept where the test can close
    // them; once one is closed, the page can open no other (a network that
    // stopped carrying UDP), so its frames stay on the WebSocket.
    const { bridge, page } = await listenThroughRelay(t, ['--datagram-port', String(port)], {}, (own) => own.addInitScript(() => {
      const Base = window.RTCPeerConnection;
      window.labPeers = [];
      window.RTCPeerConnection = class extends Base {
        constructor(...args) {
          super(...args);
          if (window.labPeers.some((peer) => peer.connectionState === 'closed')) {
            this.setRemoteDescription = () => Promise.reject(new Error('no UDP'));
          }
          window.labPeers.push(this);
        }
      };
    }));
    await page.waitForFunction(() => window.kelvoraListen.frameTransport() === 'datachannel', null, { timeout: pageStepMs });
    await heardTone(page, 'the 1 kHz tone over the data channel');
    await page.evaluate(() => window.labPeers.forEach((peer) => peer.close()));
    await page.waitForFunction(() => window.kelvoraListen.transportNote()?.reason === 'closed', null, { timeout: pageStepMs });
    assert.equal(await transportOf(page), 'wss');
    await eventually(async () => (await listenerTransports(bridge)).includes('wss'), { what: 'the producer to see the listener on the WebSocket' });
    await heardTone(page, 'the 1 kHz tone over the WebSocket after the channel closed');
    await page.locator('#latency', { hasText: 'WebSocket (TCP)' }).waitFor({ timeout: pageStepMs });
    // The relay tries a channel again, which this page cannot open: still the WebSocket.
    await page.waitForFunction(() => window.labPeers.length >= 2, null, { timeout: pageStepMs });
    assert.equal(await transportOf(page), 'wss');
    await heardTone(page, 'the 1 kHz tone while a new channel is refused');
  });
});

describe('a data channel that stops carrying', { timeout: 90000 }, () => {
  it('sends the listener\'s frames on the WebSocket again once the page no longer sees them arrive', async (t) => {
    const { place, link } = await toneThroughRelay(t, {
      id: instanceId(8), relayArgs: ['--datagram-port', String(await freeUdpPort())], bridgeEnv: { KELVORA_RELAY_DATAGRAMS: '0' },
    });

    // A listener as the page is, in Node: it answers the offer, and says
    // what arrived on the channel until the channel stops "carrying".
    const listener = await openRelayListener(t, link, { ca: place.certificates.caText, tier: 'opus-256', query: '&batch=1&datagrams=1' });
    const channel = { bytes: 0, counted: true, reported: 0 };
    const peer = openDatagramPeer({
      onSignal: (signal) => {
        if (signal.type !== 'candidate') listener.socket.send(JSON.stringify({ type: 'signal', signal }));
      },
      onFrame: (bytes) => { if (channel.counted) channel.bytes += bytes.byteLength; },
    });
    t.after(() => peer.close());
    let signalled = 0;
    const acks = setInterval(() => {
      for (const message of listener.notices.slice(signalled)) if (message.type === 'signal') peer.signal(message.signal);
      signalled = listener.notices.length;
      if (channel.counted) channel.reported = channel.bytes;
      listener.socket.send(JSON.stringify({ type: 'ack', bytes: listener.frames.reduce((sum, frame) => sum + frame.length, 0), datagramBytes: channel.reported }));
    }, 200);
    t.after(() => clearInterval(acks));

    const transport = (reason) => listener.notices.find((message) => message.type === 'transport' && message.reason === reason);
    await eventually(() => transport('open') && channel.bytes > 20000, { what: 'frames on the data channel' });
    const framesBefore = listener.frames.length;
    channel.counted = false;
    await eventually(() => transport('closed'), { what: 'the relay to give up on the channel', timeoutMs: 30000 });
    assert.equal(transport('closed').transport, 'wss');
    await eventually(() => listener.frames.length > framesBefore + 50, { what: 'frames on the WebSocket again' });
    // And a channel is tried again a little later: the path may carry UDP again.
    await eventually(() => listener.notices.filter((message) => message.type === 'signal' && message.signal.type === 'offer').length >= 2,
      { what: 'a new channel offered' });
  });
});
