// The relay's delivery in batches, as its own process over TLS on
// 127.0.0.1: a page that asks for batches gets every channel of a moment
// in fewer messages, and out of them, through the layout the page reads
// (listenWire.js's forEachFrame), the very frames its Bridge sent, in
// order; a client that does not ask gets them one message each.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import WebSocket from 'ws';
import { forEachFrame, frameView } from '../shared/listenWire.js';
import { opusFrame, rawBridge } from '../e2e/relayClients.mjs';
import { eventually } from './support.mjs';
import { addStudio, relayPlace, startRelay } from './relaySupport.mjs';

function listen(t, link, ca, query) {
  const socket = new WebSocket(`${link.replace(/^http/, 'ws')}ws?tier=opus-256${query}`, { origin: new URL(link).origin, ca });
  const listener = { messages: 0, frames: [] };
  socket.on('message', (data, binary) => {
    if (!binary) return;
    ++listener.messages;
    forEachFrame(frameView(data), (offset, length) => listener.frames.push(Buffer.from(data.subarray(offset, offset + length))));
  });
  t.after(() => socket.terminate());
  return new Promise((resolve, reject) => {
    socket.once('open', () => resolve(listener));
    socket.once('error', reject);
  });
}

describe('relay batches', { timeout: 60000 }, () => {
  it('gives a page that asks for batches every frame its Bridge sent, in order, in fewer messages', async (t) => {
    const place = await relayPlace(t);
    const ca = place.certificates.caText;
    const relay = await startRelay(t, place);
    const bridge = await rawBridge({ port: relay.port, key: await addStudio(place), ca });
    t.after(() => bridge.socket.terminate());
    const batched = await listen(t, bridge.link, ca, '&batch=1');
    const single = await listen(t, bridge.link, ca, '');
    await eventually(() => bridge.messages.findLast((message) => message.type === 'listeners')?.listeners.length === 2,
      { what: 'both listeners at the relay' });

    // 30 moments of 8 channels, a moment every 10 ms.
    const sent = [];
    for (let moment = 0; moment < 30; ++moment) {
      for (let channel = 0; channel < 8; ++channel) {
        const frame = opusFrame({ channel, position: moment * 480, stamp: moment * 8 + channel + 1 });
        sent.push(frame);
        bridge.socket.send(frame);
      }
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    await eventually(() => batched.frames.length >= sent.length && single.frames.length >= sent.length, { what: 'every frame at both listeners' });
    assert.deepEqual(batched.frames, sent);
    assert.deepEqual(single.frames, sent);
    assert.equal(single.messages, sent.length);
    assert.ok(batched.messages < sent.length, `${batched.messages} messages for ${sent.length} frames`);
  });
});
