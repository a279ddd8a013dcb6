// The Bridge's data channel to the relay on real sockets on 127.0.0.1,
// through the lab's UDP delay proxy, which loses datagrams on their way up
// as a lossy uplink does: at the producer's default target the channel
// gives a lost message up before it could be sent again, and each frame's
// repeats must bring it in order all the same, also when the Bridge takes
// two moments in one turn (a busy machine). Over several lanes each message
// goes on two of them: losses in a row that would cost a frame on one lane
// cost none.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { UplinkDatagrams } from '../bridge/uplinkDatagrams.mjs';
import { freeUdpPort } from '../e2e/freePorts.mjs';
import { startDatagramProxy } from '../lab/datagramProxy.mjs';
import { openDatagramPeer } from '../shared/datagramPeer.mjs';
import { DuplicateFilter } from '../shared/datagramRedundancy.js';
import { forEachFrame, frameView, framePosition } from '../shared/listenWire.js';
import { encodeOpusFrame } from '../shared/tiers/frames.mjs';
import { tierById } from '../shared/tiers/tiers.mjs';
import { eventually } from './support.mjs';

const moments = 300;
const frameOf = (moment, channel = 1) => encodeOpusFrame({ channel, position: moment * 480, packet: Buffer.alloc(320, moment % 251), sampleRate: 48000, frameCount: 480 },
  tierById('opus-256').code);

// A relay's side of each lane on one UDP port, reached through a lossy
// proxy: keeps the first copy of each frame and what an in-order decoder
// (the page's Opus decoder) can play of them. loses(data, large): whether a
// datagram on its way up is lost, large saying it carries frames (the
// acknowledgements' smaller datagrams pass).
async function lossyRelay(t, { lanes, loses, options = {}, onSpare }) {
  const relayPort = await freeUdpPort();
  let lossy = false;
  const proxy = await startDatagramProxy({
    listenHost: '127.0.0.1', listenPort: 0, targetHost: '127.0.0.1', targetPort: relayPort, delayMs: 30, jitterMs: 0,
    loses: (data) => lossy && loses(data),
  });
  t.after(() => proxy.close());
  const duplicates = new DuplicateFilter();
  const played = [];
  const messagesByLane = new Array(lanes).fill(0);
  let arrivedBytes = 0;
  const transports = [];
  let uplink = null;
  const relays = Array.from({ length: lanes }, (_, lane) => openDatagramPeer({
    name: 'relay',
    port: relayPort,
    bindAddress: '127.0.0.1',
    // Its host candidate is where the Bridge reaches it: the proxy.
    onSignal: (signal) => uplink?.signal({
      ...(signal.type === 'candidate'
        ? { ...signal, candidate: signal.candidate.replace(` ${relayPort} typ host`, ` ${proxy.port} typ host`) }
        : { ...signal, sdp: signal.sdp.replaceAll(` ${relayPort} typ host`, ` ${proxy.port} typ host`) }),
      lane,
    }),
    onFrame: (bytes) => {
      ++messagesByLane[lane];
      arrivedBytes += bytes.byteLength;
      forEachFrame(frameView(bytes), (offset, length) => {
        const frame = bytes.subarray(offset, offset + length);
        if (!duplicates.fresh(frame)) return;
        const position = framePosition(frameView(frame)) / 480;
        if (played.length === 0 || position > played.at(-1)) played.push(position);
      });
    },
  }));
  for (const relay of relays) t.after(() => relay.close());
  uplink = new UplinkDatagrams({
    latencyMs: 60,
    lanes,
    options,
    onSpare,
    sendText: (text) => {
      const { signal, lane } = JSON.parse(text);
      relays[lane].signal(signal);
    },
    onTransport: (transport, reason) => transports.push(`${transport} ${reason}`),
  });
  t.after(() => uplink.close());
  await eventually(() => uplink.open, { what: 'the uplink\'s channels to open' });
  lossy = true;
  // What the relay tells the Bridge a few times a second: the bytes that
  // arrived on its channels.
  const told = setInterval(() => uplink.arrived(arrivedBytes, 0, Date.now()), 200);
  t.after(() => clearInterval(told));
  return { uplink, proxy, relays, played, messagesByLane, transports };
}

// One moment every 10 ms; every third turn takes two at once when asked.
// The last few are there to heal the ones before.
function sendMoments(t, uplink, { doubled, channels = 1 }) {
  const sent = moments + 4;
  let moment = 0;
  let turn = 0;
  const sender = setInterval(() => {
    for (let i = doubled && turn++ % 3 === 2 ? 2 : 1; i > 0 && moment < sent; --i, ++moment) {
      for (let channel = 1; channel <= channels; ++channel) uplink.send(frameOf(moment, channel));
    }
    if (moment >= sent) clearInterval(sender);
  }, 10);
  t.after(() => clearInterval(sender));
}

const everyFrame = Array.from({ length: moments }, (_, i) => i);

describe('the Bridge\'s frames on a lossy data channel', { timeout: 60000 }, () => {
  it('arrive every one, in order, at a 60 ms target, when one message in five is lost and some turns carry two moments', async (t) => {
    let large = 0;
    const { uplink, proxy, played, transports } = await lossyRelay(t, { lanes: 1, loses: (data) => data.length > 1000 && ++large % 5 === 0 });
    sendMoments(t, uplink, { doubled: true });
    await eventually(() => played.at(-1) >= moments - 1, { what: 'the last frame', timeoutMs: 20000 });

    assert.deepEqual(played.slice(0, moments), everyFrame, 'every frame played, in order');
    assert.ok(proxy.counts.lost >= moments / 8, `${proxy.counts.lost} messages lost`);
    assert.deepEqual(transports, ['datachannel open']);
  });

  it('arrive every one, in order, over three lanes that each carry a share, when three messages in a row are lost in every eight', async (t) => {
    // On one lane, three messages in a row lost take a frame with them.
    let carrying = 0;
    const { uplink, proxy, played, messagesByLane, transports } = await lossyRelay(t, {
      lanes: 3,
      // A line that loses this much would lose the spare copies too.
      options: { minDeliveredShare: 0 },
      loses: (data) => data.length > 300 && ++carrying % 8 < 3,
    });
    sendMoments(t, uplink, { doubled: false });
    await eventually(() => played.at(-1) >= moments - 1, { what: 'the last frame', timeoutMs: 20000 });

    assert.deepEqual(played.slice(0, moments), everyFrame, 'every frame played, in order');
    assert.ok(proxy.counts.lost >= moments / 2, `${proxy.counts.lost} messages lost`);
    for (const [lane, messages] of messagesByLane.entries()) assert.ok(messages >= moments / 3, `lane ${lane}: ${messages} messages`);
    assert.deepEqual(transports, ['datachannel open']);
  });

  it('go on one lane each, for a while, where a sixth of what leaves does not arrive, and keep both where 3 % does not', async (t) => {
    const options = { deliveryWindowMs: 1000, spareHoldMs: 60000 };
    for (const { every, givenUp } of [{ every: 33, givenUp: false }, { every: 3, givenUp: true }]) {
      const spares = [];
      let carrying = 0;
      const { uplink, played } = await lossyRelay(t, {
        lanes: 3, options, onSpare: (on) => spares.push(on), loses: (data) => data.length > 300 && ++carrying % every === 0,
      });
      sendMoments(t, uplink, { doubled: false });
      if (givenUp) await eventually(() => spares.length > 0, { what: 'the spare copies to be given up', timeoutMs: 20000 });
      else await eventually(() => played.at(-1) >= moments - 1, { what: 'the last frame', timeoutMs: 20000 });
      assert.deepEqual(spares, givenUp ? [false] : [], `one message in ${every} lost`);
      assert.equal(uplink.sparing(), !givenUp);
    }
  });

  it('go once, all on the first lane, where a turn carries more than one channel\'s frames', async (t) => {
    const channels = 4;
    const { uplink, played, messagesByLane } = await lossyRelay(t, { lanes: 3, loses: () => false });
    sendMoments(t, uplink, { doubled: false, channels });
    await eventually(() => played.at(-1) >= moments - 1, { what: 'the last frame', timeoutMs: 20000 });
    const messages = messagesByLane.reduce((sum, count) => sum + count, 0);
    assert.ok(messages <= 1.1 * (moments + 4) * channels, `${messages} messages for ${(moments + 4) * channels} frames`);
    assert.ok(messagesByLane[0] >= 0.95 * messages, `lanes: ${messagesByLane}`);
  });

  it('go back to the WebSocket together when one lane\'s channel closes', async (t) => {
    const { uplink, relays, transports } = await lossyRelay(t, { lanes: 3, loses: () => false });
    relays[1].close();
    await eventually(() => transports.length === 2, { what: 'the uplink to leave its channels' });
    assert.deepEqual(transports, ['datachannel open', 'wss closed']);
    assert.equal(uplink.open, false);
    await eventually(() => relays.every((relay) => relay.state === 'closed'), { what: 'every lane to close' });
  });
});
