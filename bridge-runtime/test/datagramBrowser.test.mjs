// A browser's own RTCPeerConnection against the datagram peer: headless
// Chromium answers the offer of a relay-side peer on its shared UDP port
// (127.0.0.1), the signals carried as the plain JSON messages the peer
// produces, and receives frames intact on a channel that is unordered and
// has the lifetime the peer set. Chromium hides its own host address behind
// an mDNS name, which the peer cannot resolve: the connection forms from
// the browser's checks (a peer-reflexive candidate), as it will on the
// public relay.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { describe, it } from 'node:test';
import { launchHeadlessChromium } from '../e2e/chromiumBrowser.mjs';
import { openDatagramPeer } from '../shared/datagramPeer.mjs';
import { frameHeaderSize } from '../shared/listenWire.js';
import { noChromium } from './browserSkips.mjs';
import { eventually } from './support.mjs';
import { freeUdpPort } from '../e2e/freePorts.mjs';

// The page's side: answers, trickles its candidates to the relay side, and
// keeps each frame (hex) and the channel's reliability settings.
function answerInPage() {
  const connection = new RTCPeerConnection();
  const pending = [];
  let described = false;
  const seen = { frames: [], channel: null, state: 'new' };
  window.datagramSeen = seen;
  connection.onicecandidate = ({ candidate }) => {
    if (candidate) window.toRelay({ type: 'candidate', candidate: candidate.candidate, mid: candidate.sdpMid });
  };
  connection.onconnectionstatechange = () => { seen.state = connection.connectionState; };
  connection.ondatachannel = ({ channel }) => {
    channel.binaryType = 'arraybuffer';
    seen.channel = { label: channel.label, ordered: channel.ordered, maxPacketLifeTime: channel.maxPacketLifeTime, maxRetransmits: channel.maxRetransmits };
    // Each frame whole, as hex (a blank page is no secure context, so it
    // has no crypto.subtle to hash with).
    channel.onmessage = ({ data }) => {
      seen.frames.push([...new Uint8Array(data)].map((b) => b.toString(16).padStart(2, '0')).join(''));
    };
  };
  window.fromRelay = async (message) => {
    if (message.type === 'offer') {
      await connection.setRemoteDescription(message);
      await connection.setLocalDescription(await connection.createAnswer());
      window.toRelay({ type: connection.localDescription.type, sdp: connection.localDescription.sdp });
      described = true;
      for (const candidate of pending.splice(0)) await connection.addIceCandidate(candidate);
    } else if (message.type === 'candidate') {
      const candidate = { candidate: message.candidate, sdpMid: message.mid };
      if (described) await connection.addIceCandidate(candidate);
      else pending.push(candidate);
    }
  };
  window.closeConnection = () => connection.close();
}

describe('the datagram peer and a browser', { skip: noChromium, timeout: 90000 }, () => {
  it('Chromium answers the relay side on its shared port and receives frames intact, unordered, with the set lifetime', async (t) => {
    const browser = await launchHeadlessChromium();
    t.after(() => browser.close());
    const page = await browser.newPage();
    await page.goto('about:blank');
    await page.evaluate(answerInPage);

    const port = await freeUdpPort();
    const toPage = [];
    let peer = null;
    // Signals in the order the peer made them: the offer reaches the page
    // before any candidate.
    let delivering = Promise.resolve();
    const deliver = (message) => {
      delivering = delivering.then(() => page.evaluate((m) => window.fromRelay(m), message)).catch((error) => toPage.push(error));
    };
    await page.exposeFunction('toRelay', (message) => peer.signal(message));
    peer = openDatagramPeer({ name: 'relay-browser', offer: true, bindAddress: '127.0.0.1', port, maxPacketLifeTimeMs: 300, onSignal: deliver });
    t.after(() => peer.close());

    await eventually(() => peer.isOpen, { timeoutMs: 30000, what: 'the channel to Chromium open' });
    assert.equal(peer.selectedPair().local.port, port);
    const seenChannel = await eventually(() => page.evaluate(() => window.datagramSeen.channel), { timeoutMs: 10000, what: 'the page\'s channel' });
    assert.deepEqual(seenChannel, { label: 'frames', ordered: false, maxPacketLifeTime: 300, maxRetransmits: null });

    const sent = [];
    for (let n = 0; n < 60; ++n) {
      const frame = new Uint8Array(randomBytes([frameHeaderSize + 320, frameHeaderSize + 480 * 8, 1][n % 3]));
      assert.ok(peer.send(frame));
      sent.push(Buffer.from(frame).toString('hex'));
    }
    const received = await eventually(async () => {
      const frames = await page.evaluate(() => window.datagramSeen.frames);
      return frames.length >= sent.length && frames;
    }, { timeoutMs: 20000, what: 'every frame in the page' });
    assert.deepEqual(received.toSorted(), sent.toSorted());
    assert.deepEqual(toPage, [], 'every signal reached the page');

    // The browser hanging up closes the peer on the relay side.
    await page.evaluate(() => window.closeConnection());
    await eventually(() => peer.state === 'closed', { timeoutMs: 30000, what: 'the relay side closing after the browser left' });
  });
});
