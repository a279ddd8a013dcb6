// The Bridge's data channel to the relay on real sockets on 127.0.0.1,
// through the lab's UDP delay proxy, which loses datagrams on their way up
// as a lossy uplink does: at the producer's default target the channel
// gives a lost message up before it could be sent again, and each frame's
// repeats must bring it in order all the same, also when the Bridge takes
// two moments in one turn (a busy machine).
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

describe('the Bridge\'s frames on a lossy data channel', { timeout: 60000 }, () => {
  it('arrive every one, in order, at a 60 ms target, when one message in five is lost and some turns carry two moments', async (t) => {
    const relayPort = await freeUdpPort();
    // Once the channel is open, every fifth message of a moment's size is
    // lost; the acknowledgements' smaller datagrams pass.
    let lossy = false;
    let large = 0;
    const proxy = await startDatagramProxy({
      listenHost: '127.0.0.1', listenPort: 0, targetHost: '127.0.0.1', targetPort: relayPort, delayMs: 30, jitterMs: 0,
      loses: (data) => lossy && data.length > 1000 && ++large % 5 === 0,
    });
    t.after(() => proxy.close());

    // The relay's side: keeps the first copy of each frame, and what an
    // in-order decoder (the page's Opus decoder) can play of them.
    const duplicates = new DuplicateFilter();
    const played = [];
    let uplink = null;
    const relay = openDatagramPeer({
      name: 'relay',
      port: relayPort,
      bindAddress: '127.0.0.1',
      // Its host candidate is where the Bridge reaches it: the proxy.
      onSignal: (signal) => uplink?.signal(signal.type === 'candidate'
        ? { ...signal, candidate: signal.candidate.replace(` ${relayPort} typ host`, ` ${proxy.port} typ host`) }
        : { ...signal, sdp: signal.sdp.replaceAll(` ${relayPort} typ host`, ` ${proxy.port} typ host`) }),
      onFrame: (bytes) => forEachFrame(frameView(bytes), (offset, length) => {
        const frame = bytes.subarray(offset, offset + length);
        if (!duplicates.fresh(frame)) return;
        const position = framePosition(frameView(frame)) / 480;
        if (played.length === 0 || position > played.at(-1)) played.push(position);
      }),
    });
    t.after(() => relay.close());
    const transports = [];
    uplink = new UplinkDatagrams({
      latencyMs: 60,
      sendText: (text) => relay.signal(JSON.parse(text).signal),
      onTransport: (transport) => transports.push(transport),
    });
    t.after(() => uplink.close());
    await eventually(() => uplink.open, { what: 'the uplink\'s channel to open' });
    lossy = true;

    const frame = (moment) => encodeOpusFrame({ channel: 1, position: moment * 480, packet: Buffer.alloc(320, moment % 251), sampleRate: 48000, frameCount: 480 },
      tierById('opus-256').code);
    // One moment every 10 ms; every third turn takes two at once. The last
    // few are there to heal the ones before.
    const sent = moments + 3;
    let moment = 0;
    let turn = 0;
    const sender = setInterval(() => {
      for (let i = turn++ % 3 === 2 ? 2 : 1; i > 0 && moment < sent; --i) uplink.send(frame(moment++));
      if (moment >= sent) clearInterval(sender);
    }, 10);
    t.after(() => clearInterval(sender));
    await eventually(() => played.at(-1) >= moments - 1, { what: 'the last frame', timeoutMs: 20000 });

    assert.deepEqual(played.slice(0, moments), Array.from({ length: moments }, (_, i) => i), 'every frame played, in order');
    assert.ok(proxy.counts.lost >= moments / 8, `${proxy.counts.lost} messages lost`);
    assert.deepEqual(transports, ['datachannel']);
  });
});
