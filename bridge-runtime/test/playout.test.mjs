// Playout: every channel reaches listeners on one timeline (a lost packet
// neither shifts its channel nor another), and the listen page plays it on
// its audio thread: a sine arrives at the level sent, never garbled, every
// break in it a fade the page itself reports; two instances sending
// opposite signals cancel; a page the browser gives no shared memory plays
// the same; and a page on a non-secure origin says why it cannot play
// instead of playing badly. The Bridge lists each listener's playout
// health. How often a listener hears a break depends on how busy the
// machine is, so these tests print it and bench/playout.mjs measures it;
// test/playoutWorklet.test.mjs holds the worklet to no break at all on a
// simulated clock, where every delay is chosen.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { WebSocket } from 'ws';
import { launchBridge } from '../e2e/bridgeProcess.mjs';
import { launchHeadlessChromium } from '../e2e/chromiumBrowser.mjs';
import { freshHealth } from '../e2e/listenPage.mjs';
import { reportedConcealments } from '../e2e/outputFades.mjs';
import { analyse, levels as levelsOf, openRecordedPage, startSine } from '../e2e/playoutProbe.mjs';
import { keepReporting } from '../e2e/pluginReports.mjs';
import { frameChannel, frameCountOf, framePosition, frameView } from '../shared/listenWire.js';
import { controlRequest, eventually, instanceId, makePacket, report, startTestBridge, udpSender } from './support.mjs';
import { noChromium } from './browserSkips.mjs';

const amplitude = 10 ** (-18 / 20);
// The playout is measured sample for sample against what was sent: the
// listener picks the lossless float tier, so no codec stands between them.
const tier = 'pcm-32f';
// The peak as sent, within what the tier heard allows: PCM plays every
// sample as sent; Opus keeps a tone's level within 0.5 dB (docs/tiers.md),
// and on a busy machine the Bridge may step a page that falls behind down
// to it, as it would a slow line.
const pcmLevelDb = 0.1;
const opusLevelDb = 0.5;
// A guard, not a measure: a page plays about a second and a half after the
// click on a quiet machine (it settles for a second first), and tens of
// seconds later with every core busy and other suites beside it.
const playingMs = 60000;

// A Bridge in a process of its own, as the autostart runs it: this
// process's driving of the browser never holds its audio up.
async function launchTestBridge(t) {
  const bridge = await launchBridge();
  t.after(() => bridge.close());
  return { bridge, token: bridge.token };
}

async function linkOf(bridge, token) {
  return (await (await controlRequest(bridge, token, '/api/public-status')).json()).link;
}

function reportEvery(t, bridge, token, instances) {
  return keepReporting(t, () => Promise.all(instances.map(({ id, name }) => report(bridge, token, id, { name }))));
}

// What the page shows and knows, for a failure to say.
function pageState(page) {
  return page.evaluate(() => {
    const listen = window.kelvoraListen;
    return {
      status: document.getElementById('status').textContent, context: listen.context?.state, transport: listen.transport(),
      receiving: listen.receiving(), tiers: listen.tierMessages(), channels: listen.channels(), stats: listen.stats, health: listen.health(),
    };
  });
}

// The tiers the page heard since it loaded, by the server's word.
function heardTiers(page) {
  return page.evaluate(() => [...new Set([window.kelvoraListen.tier()?.picked, ...window.kelvoraListen.tierMessages().map(({ tier }) => tier)])]);
}

// A playing page's output against the sine sent, three seconds at a time:
// every departure from the sine a fade to silence that the page counted as
// a wait, a jump or a gap; and, once a recording holds enough of the sine
// (ten 100 ms windows over both sides), its rate and level. On a busy
// machine the page may spend a recording mostly waiting for late frames;
// the next one is taken then, up to maxRecordings. How many breaks there
// were is printed.
const maxRecordings = 5;
async function assertPlaysTheSine(t, listen, label) {
  await listen.page.waitForFunction(() => window.kelvoraListen.health()?.playingSeconds >= 1, null, { timeout: playingMs })
    .catch(async (error) => assert.fail(`${error.message}; the page: ${JSON.stringify(await pageState(listen.page))}`));
  for (let recordings = 1; ; ++recordings) {
    const before = await freshHealth(listen.page);
    const recording = await listen.recorder.record(3);
    const after = await freshHealth(listen.page);
    const figures = analyse(recording, { frequency: 1000, amplitude });
    const reported = reportedConcealments(before, after);
    const heard = await heardTiers(listen.page);
    t.diagnostic(`${label}: ${JSON.stringify({ ...figures, reported, heard, delayMs: after.delayMs, worstDeliverySpreadMs: after.worstDeliverySpreadMs })}`);
    // Never garbled: where the output departs from the sine, it fades to
    // silence and back (a sample lost, doubled or wrong at level would not,
    // nor would a cut to silence, heard as a click).
    assert.equal(figures.unconcealed, 0, `departures with no fade: ${figures.unconcealed}`);
    assert.equal(figures.cuts, 0, `silences cut into at level: ${figures.cuts}`);
    // And never silent without the page knowing: each fade is one it counted.
    assert.ok(figures.quiet <= reported, `${figures.quiet} fades heard, ${reported} counted by the page`);
    if (figures.windows < 10) {
      assert.ok(recordings < maxRecordings, `under half a second of the sine in each of ${recordings} recordings: windows ${figures.windows}`);
      continue;
    }
    // One continuous stream at the stream's rate, converted once: no
    // junctions to double or drop samples, so the peak is what was sent.
    assert.equal(figures.sampleRate, 48000);
    const levelDb = heard.some((id) => id.startsWith('opus')) ? opusLevelDb : pcmLevelDb;
    assert.ok(Math.abs(figures.peakDb - -18) < levelDb, `peak ${figures.peakDb} dBFS, tiers heard ${heard}`);
    return;
  }
}

describe('one timeline for every channel', () => {
  it('keeps a channel that lost a packet aligned with the others', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    const send = await udpSender(t);
    const ids = [instanceId(0x21), instanceId(0x22)];
    await reportEvery(t, bridge, token, ids.map((id, n) => ({ id, name: `Stem ${n}` })));
    const link = await linkOf(bridge, token);
    const listener = new WebSocket(`${link.replace(/^http/, 'ws')}ws?tier=pcm-32f`, { origin: new URL(link).origin });
    t.after(() => listener.terminate());
    const positions = new Map(); // channel -> [[position, frameCount]]
    listener.on('message', (data, binary) => {
      if (!binary) return;
      const view = frameView(data);
      const entry = [framePosition(view), frameCountOf(view)];
      const channel = frameChannel(view);
      if (!positions.has(channel)) positions.set(channel, []);
      positions.get(channel).push(entry);
    });
    await new Promise((resolve, reject) => { listener.once('open', resolve); listener.once('error', reject); });

    // Blocks of 480 + 32 frames; the second instance starts three blocks
    // later, and the first loses the short packet of block 5.
    const blocks = 16;
    const sequences = [0, 0];
    let sent = 0;
    for (let block = 0; block < blocks; ++block) {
      // One block at a time, as a plug-in sends them: a burst of them all
      // would overflow the socket's receive buffer.
      await eventually(() => bridge.audio.counts.received >= sent, { what: 'the previous block to arrive' });
      for (const frameCount of [480, 32]) {
        for (const [n, id] of ids.entries()) {
          if (n === 1 && block < 3) continue;
          const sequence = sequences[n]++;
          if (n === 0 && block === 5 && frameCount === 32) continue;
          await send(bridge.ports.udp, makePacket({ id, sequence, frameCount, name: `Stem ${n}` }));
          ++sent;
        }
      }
    }
    const ends = () => [...positions.values()].map((list) => list.length > 0 && list.at(-1)[0] + list.at(-1)[1]);
    await eventually(() => positions.size === 2 && ends().every((end) => end !== false && end === ends()[0]), {
      what: 'both channels to end at one timeline position', timeoutMs: 5000,
    }).catch(() => assert.fail(`channel ends ${JSON.stringify(ends())}, frames ${JSON.stringify([...positions.values()].map((list) => list.slice(-4)))}`));
    // Each channel is contiguous on the timeline once on its block grid: a
    // new channel's place is the one its first five blocks' arrival times
    // give most often (bridge/timeline.mjs), so until then it may move, as
    // it does on a busy machine, whose stalls put some of them off.
    const placingChunks = 2 * 5;
    for (const list of positions.values()) {
      for (let i = placingChunks; i < list.length; ++i) assert.equal(list[i][0], (list[i - 1][0] + list[i - 1][1]) >>> 0, JSON.stringify(list));
    }
  });
});

describe('listen page playout in Chromium', { skip: noChromium }, () => {
  it('plays a steady sine at the level it was sent', async (t) => {
    const { bridge, token } = await launchTestBridge(t);
    const id = instanceId(0x31);
    await reportEvery(t, bridge, token, [{ id, name: 'Sine' }]);
    const sine = await startSine({ port: bridge.ports.udp, instances: [{ id }], amplitude, maxSeconds: 120 });
    t.after(() => sine.stop());
    const listen = await openRecordedPage(await linkOf(bridge, token), { contextRate: 44100, tier });
    t.after(() => listen.close());
    assert.equal(await listen.page.evaluate(() => window.crossOriginIsolated), true);
    // Once playing: the page's first moments (its load, the settling
    // second) are the benchmark's to count.
    await assertPlaysTheSine(t, listen, 'playout');

    // The page reports how its playout fares, and the producer's API lists it.
    const [health] = await eventually(async () => {
      const { listeners } = await (await controlRequest(bridge, token, '/api/listeners')).json();
      return listeners?.[0]?.bufferMs > 0 && listeners;
    }, { what: "the listener's health at the Bridge", timeoutMs: 10000 });
    assert.deepEqual(Object.keys(health).sort(), ['bufferMs', 'concealedMs', 'delayMs', 'driftPpm', 'gaps', 'late', 'lostFrames', 'targetMs', 'tier', 'transport']);
    // The Bridge's own listeners take their frames on the socket, where none is lost.
    assert.equal(health.transport, 'wss');
    assert.equal(health.lostFrames, 0);
    assert.equal(health.targetMs, 60);
    // The tier the page hears: the one it picked, unless the Bridge has
    // since stepped it down (and told it so).
    const listed = await eventually(async () => {
      const [now] = (await (await controlRequest(bridge, token, '/api/listeners')).json()).listeners ?? [];
      const told = await listen.page.evaluate(() => window.kelvoraListen.tier());
      return now?.tier === told.tier && told;
    }, { what: 'the listed tier to be the one the page was told', timeoutMs: 10000 });
    assert.equal(listed.picked, tier, 'the tier the page picked');
  });

  it('cancels two instances that send opposite signals', async (t) => {
    const { bridge, token } = await launchTestBridge(t);
    const instances = [{ id: instanceId(0x41), name: 'A', gain: 1 }, { id: instanceId(0x42), name: 'B', gain: -1, startBlock: 29 }];
    await reportEvery(t, bridge, token, instances);
    const sine = await startSine({ port: bridge.ports.udp, instances, amplitude, maxSeconds: 120 });
    t.after(() => sine.stop());
    const listen = await openRecordedPage(await linkOf(bridge, token), { tier });
    t.after(() => listen.close());
    await listen.page.waitForFunction(() => window.kelvoraListen.health()?.channels.every((channel) => channel.bufferMs > 0)
      && window.kelvoraListen.health()?.channels.length === 2, null, { timeout: playingMs });

    // Two seconds in one tier. Should the Bridge step the page down meanwhile
    // (a busy machine), each channel changes over at a frame of its own, so
    // for a moment one is heard in the new tier and the other in the old:
    // such a recording says nothing of alignment, and is taken again.
    let recording;
    for (let attempt = 1; ; ++attempt) {
      const tiersBefore = (await listen.page.evaluate(() => window.kelvoraListen.tierMessages())).length;
      recording = await listen.recorder.record(2);
      const steps = (await listen.page.evaluate(() => window.kelvoraListen.tierMessages())).length - tiersBefore;
      if (steps === 0) break;
      t.diagnostic(`the page changed tier during recording ${attempt}; recording again`);
      assert.ok(attempt < 5, 'the page changed tier during every recording');
    }
    // Per 100 ms window; the median ignores a stretch one channel had to
    // conceal on a busy machine, while any misalignment shows in every window.
    const windowFrames = recording.sampleRate / 10;
    const levels = [];
    for (let at = 0; at + windowFrames <= recording.left.length; at += windowFrames) {
      let squares = 0;
      for (let i = at; i < at + windowFrames; ++i) squares += recording.left[i] ** 2;
      levels.push(10 * Math.log10(squares / windowFrames + 1e-30));
    }
    levels.sort((a, b) => a - b);
    const median = levels[levels.length >> 1];
    t.diagnostic(`residual per window (dBFS RMS): median ${median.toFixed(1)}, worst ${levels.at(-1).toFixed(1)}`);
    assert.ok(levels.length >= 10);
    assert.ok(median < -80, `median residual ${median} dBFS`);
    // The whole run too: when one channel's frames are late, the mix waits
    // for them or fades both, never playing the other alone.
    const whole = levelsOf(recording, 0);
    assert.ok(whole.peakDb < -80, `residual peak over the run ${whole.peakDb} dBFS`);
    // Not silence for want of audio: one channel soloed is the sine.
    await listen.page.click('li.channel .solo');
    const solo = levelsOf(await listen.recorder.record(1), 0.2);
    assert.ok(Math.abs(solo.peakDb - -18) < 0.5, `soloed peak ${solo.peakDb} dBFS`);
  });

  // Without isolation the browser grants no SharedArrayBuffer (WebKitGTK
  // grants none even to an isolated page): the worker hands the frames to
  // the worklet over a message port, and the playout is the same.
  it('plays the same without shared memory, the frames handed over by message port', async (t) => {
    const { bridge, token } = await launchTestBridge(t);
    const id = instanceId(0x33);
    await reportEvery(t, bridge, token, [{ id, name: 'Sine' }]);
    const sine = await startSine({ port: bridge.ports.udp, instances: [{ id }], amplitude, maxSeconds: 120 });
    t.after(() => sine.stop());
    const listen = await openRecordedPage(await linkOf(bridge, token), { tier, isolated: false });
    t.after(() => listen.close());
    assert.deepEqual(await listen.page.evaluate(() => ({ isolated: window.crossOriginIsolated, transport: window.kelvoraListen.transport() })),
      { isolated: false, transport: 'port' });
    await assertPlaysTheSine(t, listen, 'playout by message port');
    const stats = await listen.page.evaluate(() => window.kelvoraListen.stats);
    assert.ok(stats.frames > 100 && stats.dropped === 0, JSON.stringify(stats));
  });

  it('says why it cannot play on a non-secure origin', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    const link = new URL(await linkOf(bridge, token));
    // A name other than loopback's makes the origin non-secure; the name
    // still resolves to 127.0.0.1.
    const browser = await launchHeadlessChromium({ args: ['--mute-audio', '--host-resolver-rules=MAP listener.kelvora.test 127.0.0.1'] });
    t.after(() => browser.close());
    const page = await browser.newPage();
    await page.goto(`http://listener.kelvora.test:${link.port}${link.pathname}`);
    const status = await page.waitForFunction(() => /seguro/.test(document.getElementById('status').textContent), null, { timeout: 10000 });
    assert.match(await status.evaluate(() => document.getElementById('status').textContent), /https/);
    assert.equal(await page.evaluate(() => window.isSecureContext), false);
  });
});
