// The relay under floods, as its own process over TLS on 127.0.0.1: pages
// that ping and never read, a studio key holder that floods its own pages
// with channel lists, rotates without end or sends more than any Bridge
// does, pages that report health no playout can have. Each flood is bounded
// in count and time; what is held to is what no load excuses: the relay's
// resident memory stays under a bound, the flooding socket is cut off (or
// what it floods is coalesced), and a listener of another studio keeps
// receiving its frames. How long that listener's gaps are, and the relay's
// memory over time, are measured by bench/relayFloods.mjs.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { positionIntervalMs, positionMessage } from '../shared/playhead.js';
import { startRelay as startRelayHere } from '../relay/server.mjs';
import { readRelaySettings } from '../relay/settings.mjs';
import { maxListenChannels } from '../shared/listenWire.js';
import {
  channelList, deafListener, openListener, opusFrame, rawBridge, rssMiB, streamFrames,
} from '../e2e/relayClients.mjs';
import { freeUdpPort } from '../e2e/freePorts.mjs';
import { eventually, launchTestBridge } from './support.mjs';
import { addStudio, relayPlace, startRelay } from './relaySupport.mjs';

const rssBoundMiB = 256;

// Samples a process's resident memory every 100 ms until stop(); the
// largest seen.
function watchRss(pid) {
  const watch = { maxMiB: 0 };
  const timer = setInterval(async () => {
    try {
      watch.maxMiB = Math.max(watch.maxMiB, await rssMiB(pid));
    } catch {
      // Gone: the test says so elsewhere.
    }
  }, 100);
  watch.stop = async () => {
    clearInterval(timer);
    watch.maxMiB = Math.max(watch.maxMiB, await rssMiB(pid));
    return watch.maxMiB;
  };
  return watch;
}

// A relay with two studios: a bystander studio streaming to one listener,
// and the studio whose key or link the test abuses.
async function relayWithBystander(t) {
  const place = await relayPlace(t);
  const ca = place.certificates.caText;
  const [bystanderKey, key] = [await addStudio(place, 'bystander'), await addStudio(place, 'target')];
  const relay = await startRelay(t, place);
  const bystanderBridge = await rawBridge({ port: relay.port, key: bystanderKey, ca });
  t.after(() => bystanderBridge.socket.terminate());
  const stream = streamFrames(bystanderBridge, { channels: 2 });
  t.after(() => stream.stop());
  const bystander = await openListener(bystanderBridge.link, { ca });
  t.after(() => bystander.socket.terminate());
  assert.equal(bystander.status, null);
  await eventually(() => bystander.frames > 0, { what: 'the bystander to receive frames' });
  const target = () => rawBridge({ port: relay.port, key, ca }).then((bridge) => {
    t.after(() => bridge.socket.terminate());
    return bridge;
  });
  return { place, ca, relay, key, bystander, target };
}

// The bystander keeps receiving: frames arrive after the flood as before.
async function stillHears(bystander) {
  const before = bystander.frames;
  await eventually(() => bystander.frames >= before + 50, { what: 'the bystander to receive frames after the flood' });
}

describe('relay floods', { timeout: 180000 }, () => {
  it('cuts off pages that flood pings and unsolicited pongs and never read, holding its memory', async (t) => {
    const { relay, ca, bystander, target } = await relayWithBystander(t);
    const victim = await target();
    const stream = streamFrames(victim, { channels: 2 });
    t.after(() => stream.stop());
    const flooders = [];
    for (let i = 0; i < 4; ++i) {
      const flooder = await deafListener(victim.link, { ca });
      t.after(() => flooder.socket.terminate());
      flooders.push(flooder);
    }
    const rss = watchRss(relay.child.pid);
    const payload = Buffer.alloc(125, 7);
    const started = Date.now();
    // At most 4 x 40,000 pings and as many pongs, for at most 15 s.
    for (let round = 0; round < 400 && Date.now() - started < 15000; ++round) {
      const open = flooders.filter((flooder) => flooder.socket.readyState === flooder.socket.OPEN);
      if (open.length === 0) break;
      for (const flooder of open) {
        for (let i = 0; i < 100; ++i) {
          flooder.socket.ping(payload);
          flooder.socket.pong(payload);
        }
      }
      await new Promise((resolve) => setImmediate(resolve));
    }
    await eventually(() => flooders.every((flooder) => flooder.closeCode !== null), { timeoutMs: 15000, what: 'every ping flooder to be cut off' });
    assert.ok(await rss.stop() < rssBoundMiB, `the relay held ${rss.maxMiB.toFixed(0)} MiB`);
    await stillHears(bystander);
  });

  it('coalesces a key holder\'s channel lists to the latest and closes one that sends more text than a Bridge does', async (t) => {
    const { relay, ca, bystander, target } = await relayWithBystander(t);
    const flooder = await target();
    for (let i = 0; i < 4; ++i) {
      const deaf = await deafListener(flooder.link, { ca });
      t.after(() => deaf.socket.terminate());
    }
    const witness = await openListener(flooder.link, { ca });
    t.after(() => witness.socket.terminate());
    await eventually(() => witness.texts.some((text) => text.type === 'channels'), { what: 'the first channel list' });
    const listsBefore = witness.texts.filter((text) => text.type === 'channels').length;

    // 2 KB lists, 200 a second (within a Bridge's text budget): 600 of
    // them, for at most 10 s.
    const count = 600;
    const started = Date.now();
    for (let i = 0; i < count && Date.now() - started < 10000 && flooder.closeCode === null; ++i) {
      flooder.socket.send(channelList(8, 2000, i));
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    const seconds = (Date.now() - started) / 1000;
    assert.equal(flooder.closeCode, null, 'a Bridge within its budget is not cut off for changing its list');
    const latest = JSON.parse(channelList(8, 2000, count - 1));
    await eventually(() => witness.texts.at(-1)?.type === 'channels' && witness.texts.at(-1).channels[0].name === latest.channels[0].name,
      { what: 'the latest list to reach the page' });
    const lists = witness.texts.filter((text) => text.type === 'channels').length - listsBefore;
    assert.ok(lists <= 2 + 4 * (seconds + 1), `${lists} channel lists in ${seconds.toFixed(1)} s reached the page`);

    // 62 KB lists as fast as they go, at most 1500 of them.
    const rss = watchRss(relay.child.pid);
    const big = channelList(maxListenChannels, 62000);
    for (let i = 0; i < 1500 && flooder.socket.readyState === flooder.socket.OPEN; ++i) {
      flooder.socket.send(big);
      if (i % 20 === 19) await new Promise((resolve) => setImmediate(resolve));
    }
    await eventually(() => flooder.closeCode !== null, { what: 'the Bridge sending too much text to be closed' });
    assert.equal(flooder.closeCode, 1008);
    assert.ok(await rss.stop() < rssBoundMiB, `the relay held ${rss.maxMiB.toFixed(0)} MiB`);
    await stillHears(bystander);
  });

  it('passes a key holder\'s song positions on as they came, coalesced to the latest, and closes one that sends a bogus one', async (t) => {
    const { ca, bystander, target } = await relayWithBystander(t);
    const bridge = await target();
    const witness = await openListener(bridge.link, { ca });
    t.after(() => witness.socket.terminate());
    const anchor = (jumps) => ({
      source: 1, frame: 4800, rate: 48000, playing: true, looping: false, seconds: jumps, ppq: null, barStartPpq: null, bar: null,
      bpm: null, numerator: null, denominator: null, loopStartPpq: null, loopEndPpq: null, jumps,
    });
    const positionsOf = () => witness.texts.filter((text) => text.type === 'position');
    // 500 positions, 200 a second: the page gets a few a second, the latest
    // last, each byte for byte as sent.
    const count = 500;
    const started = Date.now();
    for (let i = 0; i < count && Date.now() - started < 10000 && bridge.closeCode === null; ++i) {
      bridge.socket.send(positionMessage(anchor(i)));
      await new Promise((resolve) => setTimeout(resolve, 5));
    }
    const seconds = (Date.now() - started) / 1000;
    await eventually(() => positionsOf().at(-1)?.anchor.jumps === count - 1, { what: 'the latest position to reach the page' });
    assert.ok(positionsOf().length <= 2 + (seconds + 1) * (1000 / positionIntervalMs), `${positionsOf().length} positions in ${seconds.toFixed(1)} s`);
    assert.equal(JSON.stringify(positionsOf().at(-1)), positionMessage(anchor(count - 1)));
    assert.equal(bridge.closeCode, null);

    // One key, one Bridge at a time: each bogus one connects once the last is gone.
    bridge.socket.terminate();
    const bogus = [{ ...anchor(1), seconds: 'NaN' }, { ...anchor(1), frame: 2 ** 40 }, { ...anchor(1), bpm: 1e300 }, 'anchor'];
    for (const value of bogus) {
      const other = await eventually(() => target().catch(() => null), { what: 'the studio\'s Bridge to connect again' });
      other.socket.send(JSON.stringify({ type: 'position', anchor: value }));
      await eventually(() => other.closeCode !== null, { what: `a bogus position (${JSON.stringify(value).slice(0, 40)}) to close its Bridge` });
      assert.equal(other.closeCode, 1008);
    }
    await stillHears(bystander);
  });

  it('closes a Bridge that rotates without end, answering and logging only its budget', async (t) => {
    const { relay, bystander, target } = await relayWithBystander(t);
    const flooder = await target();
    const logged = relay.output.length;
    // At most 3000 rotations, sent at once.
    for (let i = 0; i < 3000 && flooder.socket.readyState === flooder.socket.OPEN; ++i) flooder.socket.send('{"type":"rotate"}');
    await eventually(() => flooder.closeCode !== null, { what: 'the rotating Bridge to be closed' });
    assert.equal(flooder.closeCode, 1008);
    const links = flooder.messages.filter((message) => message.type === 'link').length;
    assert.ok(links >= 1 && links <= 10, `${links} rotations answered`);
    assert.ok(relay.output.length - logged < 1000, `${relay.output.length - logged} characters logged`);
    await stillHears(bystander);
  });

  it('takes a Bridge\'s data channels on the lanes it named, and closes one that offers on another or without end', async (t) => {
    const place = await relayPlace(t);
    const ca = place.certificates.caText;
    const key = await addStudio(place);
    const relay = await startRelay(t, place, { args: ['--datagram-port', String(await freeUdpPort())] });
    const offer = (lane) => JSON.stringify({ type: 'signal', signal: { type: 'offer', sdp: 'v=0' }, lane });
    for (const lane of [3, -1, 1.5, '1']) {
      const bridge = await eventually(() => rawBridge({ port: relay.port, key, ca }).catch(() => null), { what: 'the Bridge to connect' });
      t.after(() => bridge.socket.terminate());
      assert.equal(bridge.welcome.lanes, 3);
      bridge.socket.send(offer(lane));
      await eventually(() => bridge.closeCode !== null, { what: `an offer on lane ${JSON.stringify(lane)} to close its Bridge` });
      assert.equal(bridge.closeCode, 1008);
    }
    // Every lane offered again and again, at most 200 offers at once: the
    // burst of each lane is taken, the rest is no Bridge.
    const flooder = await eventually(() => rawBridge({ port: relay.port, key, ca }).catch(() => null), { what: 'the Bridge to connect' });
    t.after(() => flooder.socket.terminate());
    for (let i = 0; i < 200 && flooder.socket.readyState === flooder.socket.OPEN; ++i) flooder.socket.send(offer(i % 3));
    await eventually(() => flooder.closeCode !== null, { what: 'the Bridge offering without end to be closed' });
    assert.equal(flooder.closeCode, 1008);
    assert.match(relay.output, /offering data channels without end/);
  });

  it('drops a Bridge\'s frames beyond its byte budget and closes one that keeps sending twice as much', async (t) => {
    const place = await relayPlace(t);
    const ca = place.certificates.caText;
    const key = await addStudio(place);
    const { cert, key: tlsKey } = place.certificates;
    const settings = readRelaySettings(['--cert', cert, '--key', tlsKey, '--port', '0', '--data-dir', place.dataDir]);
    const budget = 256 * 1024;
    const relay = await startRelayHere(settings, { bridgeOptions: { maxBytesPerSecond: budget } });
    t.after(() => relay.close());
    const flooder = await rawBridge({ port: relay.port, key, ca });
    t.after(() => flooder.socket.terminate());
    const listener = await openListener(flooder.link, { ca });
    t.after(() => listener.socket.terminate());
    let received = 0;
    listener.socket.on('message', (data, binary) => { if (binary) received += data.length; });

    // 8 MB of well-formed frames as fast as they go: at most 6,200.
    const started = Date.now();
    for (let i = 0; i < 6200 && flooder.socket.readyState === flooder.socket.OPEN; ++i) {
      flooder.socket.send(opusFrame({ channel: 0, position: i * 480, packetBytes: 1275 }));
      if (i % 100 === 99) await new Promise((resolve) => setImmediate(resolve));
    }
    await eventually(() => flooder.closeCode !== null, { timeoutMs: 15000, what: 'the flooding Bridge to be closed' });
    const seconds = (Date.now() - started) / 1000;
    assert.equal(flooder.closeCode, 1008);
    assert.ok(received <= budget * (seconds + 1), `${received} bytes forwarded in ${seconds.toFixed(1)} s`);
  });

  it('shows the producer only health a page can have had', async (t) => {
    const { ca, target } = await relayWithBystander(t);
    const bridge = await target();
    bridge.socket.send(channelList(2));
    const listener = await openListener(bridge.link, { ca });
    t.after(() => listener.socket.terminate());
    const opened = Date.now();
    listener.socket.send(JSON.stringify({
      type: 'health', bufferMs: 1e9, targetMs: -5, delayMs: 250, driftPpm: -1e9, concealedMs: 999999, late: -3, gaps: 12.7,
    }));
    const reported = await eventually(() => bridge.messages.findLast((message) => message.type === 'listeners' && message.listeners[0]),
      { what: 'the report to reach the Bridge' });
    const [health] = reported.listeners;
    const connectedMs = Date.now() - opened + 1000;
    assert.ok(health.concealedMs >= 0 && health.concealedMs <= 2 * connectedMs, `concealed ${health.concealedMs} ms`);
    assert.ok(health.bufferMs >= 0 && health.bufferMs <= 60000, `buffer ${health.bufferMs} ms`);
    assert.equal(health.targetMs, 0);
    assert.equal(health.delayMs, 250);
    assert.ok(Math.abs(health.driftPpm) <= 10000, `drift ${health.driftPpm} ppm`);
    assert.equal(health.late, 0);
    assert.ok(Number.isInteger(health.gaps) && health.gaps >= 0 && health.gaps <= 13, `gaps ${health.gaps}`);
  });

  it('cuts off a ping flood at the Bridge\'s own listen socket too, and clamps its pages\' health', async (t) => {
    const bridge = await launchTestBridge(t);
    const link = await bridge.link();
    const flooder = await deafListener(link);
    t.after(() => flooder.socket.terminate());
    const payload = Buffer.alloc(125, 7);
    for (let round = 0; round < 400 && flooder.socket.readyState === flooder.socket.OPEN; ++round) {
      for (let i = 0; i < 100; ++i) flooder.socket.ping(payload);
      await new Promise((resolve) => setImmediate(resolve));
    }
    await eventually(() => flooder.closeCode !== null, { what: 'the ping flooder to be cut off' });

    const page = await openListener(link);
    t.after(() => page.socket.terminate());
    const opened = Date.now();
    page.socket.send(JSON.stringify({ type: 'health', concealedMs: 999999, late: 5, gaps: -1 }));
    const { listeners } = await eventually(async () => {
      const listed = await (await bridge.request('/api/listeners')).json();
      return listed.listeners[0] && listed;
    }, { what: 'the page\'s health at the Bridge' });
    assert.ok(listeners[0].concealedMs <= 2 * (Date.now() - opened + 1000), `concealed ${listeners[0].concealedMs} ms`);
    assert.equal(listeners[0].gaps, 0);
  });
});
