// The listen page in headless Chromium against a real Bridge fed over UDP:
// it shows the channels (the Fader Master first and soloed), plays a tone
// at its frequency and level, and drops a channel whose instance ends. It
// plays the tone in the tier the listener picked, decoding Opus with the
// browser's decoder or, where the browser has none, with the WebAssembly
// one; the pick is kept across visits and asked of the server.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { channelsOf, measureUntil, openListenPage, pageStepMs, startListening, waitForChannels } from '../e2e/listenPage.mjs';
import { streamTone } from '../e2e/toneStream.mjs';
import { keepReporting } from '../e2e/pluginReports.mjs';
import { controlRequest, eventually, instanceId, report, startTestBridge, udpSender } from './support.mjs';
import { noChromium } from './browserSkips.mjs';

// A full test run ("KELVORA_E2E_REQUIRED" = "1") fails without Chromium
// instead of skipping.

// For tests whose subject is the tier the listener picked: the Bridge never
// steps the page down. On a busy machine a page that is held up takes its
// frames late, which the Bridge rightly takes for a slow line; stepping down
// is the slow-line test's subject, with the ladder as it ships.
const ladderHeld = { tierAdapter: { downQueueMs: Infinity } };

// A Bridge streaming a 1 kHz tone at -6 dBFS from one instance ("Voz"),
// and the listen page open at its link (asking for `tier`, if given).
async function toneAndPage(t, n, tier, listenerOptions) {
  const { bridge, token } = await startTestBridge(t, { listenerOptions });
  const id = instanceId(n);
  await keepReporting(t, () => report(bridge, token, id, { name: 'Voz', latencyMs: 80 }));
  const tone = streamTone(await udpSender(t), bridge.ports.udp, { id, frequency: 1000, amplitude: 0.5, name: 'Voz' });
  t.after(() => tone.stop());
  const { link } = await (await controlRequest(bridge, token, '/api/public-status')).json();
  const listen = await openListenPage(link, tier ? { tier } : undefined);
  t.after(() => listen.close());
  return { listen };
}

describe('listen page in Chromium', { skip: noChromium }, () => {
  it('plays each instance as a channel, the Fader Master pinned first and soloed', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    const send = await udpSender(t);
    const master = instanceId(0xa);
    const other = instanceId(0xb);
    await keepReporting(t, () => report(bridge, token, other, { name: 'Baixo', latencyMs: 80 }));
    const masterReports = await keepReporting(t, () => report(bridge, token, master, { name: 'Voz', latencyMs: 80, faderMaster: true }));

    const voice = streamTone(send, bridge.ports.udp, { id: master, frequency: 1000, amplitude: 0.5, name: 'Voz' });
    const bass = streamTone(send, bridge.ports.udp, { id: other, frequency: 220, amplitude: 0.5, name: 'Baixo' });
    t.after(() => Promise.all([voice.stop(), bass.stop()]));

    const { link } = await (await controlRequest(bridge, token, '/api/public-status')).json();
    const listen = await openListenPage(link);
    t.after(() => listen.close());

    const channels = await waitForChannels(listen.page, (list) => list.length === 2);
    assert.deepEqual(channels.map(({ name, master: isMaster, soloed }) => ({ name, isMaster, soloed })), [
      { name: 'Voz', isMaster: true, soloed: true },
      { name: 'Baixo', isMaster: false, soloed: false },
    ]);
    assert.equal((await (await controlRequest(bridge, token, '/api/public-status')).json()).listeners, 1);

    // Soloed master only: a 1 kHz sine of amplitude 0.5, peak -6.02 dBFS.
    const solo = await measureUntil(listen.page, ({ frequency, peakDb }) => Math.abs(frequency - 1000) < 5 && Math.abs(peakDb - -6.02) < 0.5,
      { what: 'the soloed 1 kHz tone at -6.02 dBFS' });

    // Solo off: both play, louder together.
    await listen.page.click('li.channel.master .solo');
    await measureUntil(listen.page, ({ peakDb }) => peakDb > solo.peakDb + 2, { what: `both channels, louder than ${solo.peakDb} dBFS` });

    // Fader of the master all the way down: only the bass is left.
    await listen.page.locator('li.channel.master .fader').fill('0');
    await measureUntil(listen.page, ({ frequency }) => Math.abs(frequency - 220) < 5, { what: 'the 220 Hz bass alone' });

    if (process.env.KELVORA_LISTEN_SCREENSHOT) await listen.page.screenshot({ path: process.env.KELVORA_LISTEN_SCREENSHOT });

    // A phone 320 px wide: nothing runs off the side, and every control is
    // at least 44 px tall, a fingertip's size.
    await listen.page.setViewportSize({ width: 320, height: 640 });
    const layout = await listen.page.evaluate(() => ({
      width: document.documentElement.scrollWidth,
      small: [...document.querySelectorAll('button:not([hidden]), select, input')]
        .map((element) => [element.className || element.id, element.getBoundingClientRect()])
        .filter(([, box]) => box.height < 44 || box.right > 320).map(([name, box]) => `${name} ${box.width}x${box.height} at ${box.left}`),
    }));
    assert.deepEqual(layout, { width: 320, small: [] });
    if (process.env.KELVORA_LISTEN_PHONE_SCREENSHOT) await listen.page.screenshot({ path: process.env.KELVORA_LISTEN_PHONE_SCREENSHOT });

    // The master's instance ends: its channel leaves the page.
    await masterReports.stop();
    await controlRequest(bridge, token, `/api/plugin/${master}`, { method: 'POST', body: '{"enabled":false,"present":false,"latencyMs":0}' });
    const left = await waitForChannels(listen.page, (list) => list.length === 1);
    assert.equal(left[0].name, 'Baixo');
    assert.deepEqual(await channelsOf(listen.page), left);
  });

  // The tone at each tier the page decodes its own way.
  const tierCases = [
    { name: 'Opus 256 kbps, the default, with WebCodecs', pick: undefined, tier: 'opus-256', decoder: 'webcodecs', heard: 'Opus 256 kbps' },
    { name: 'PCM 24-bit', pick: 'pcm-24', tier: 'pcm-24', decoder: null, heard: 'PCM 24-bit · 2.304 kbit/s' },
  ];
  for (const { name, pick, tier, decoder, heard } of tierCases) {
    it(`plays a tone in ${name}`, async (t) => {
      const { listen } = await toneAndPage(t, 0xc, pick, ladderHeld);

      await waitForChannels(listen.page, (list) => list.length === 1);
      await measureUntil(listen.page, ({ frequency, peakDb }) => Math.abs(frequency - 1000) < 5 && Math.abs(peakDb - -6.02) < 0.5,
        { what: `the 1 kHz tone at -6.02 dBFS in ${tier}` });
      const state = await listen.page.evaluate(() => ({
        tier: window.kelvoraListen.tier(), receiving: window.kelvoraListen.receiving(), decoder: window.kelvoraListen.decoder(),
      }));
      assert.deepEqual({ ...state.tier, label: undefined, bitrate: undefined }, { type: 'tier', tier, picked: tier, reason: 'picked', label: undefined, bitrate: undefined });
      // The frames' own tier byte, and their rate: Opus is always 48 kHz.
      assert.deepEqual(state.receiving, { tier, sampleRate: 48000 });
      assert.equal(state.decoder, decoder);
      assert.equal(await listen.page.textContent('#tier-heard'), heard);
      assert.equal(await listen.page.inputValue('#tier-pick'), tier);
    });
  }

  // The browser's own throttling (its network conditions, which WebSockets
  // follow too) makes a 1 Mbit/s line: the page that picked float PCM is
  // stepped down until its tier fits, says so, and plays on.
  it('is stepped down on a slow line, says so, and plays on', async (t) => {
    const { listen } = await toneAndPage(t, 0xf, 'pcm-32f');
    await waitForChannels(listen.page, (list) => list.length === 1);
    const network = await listen.page.context().newCDPSession(listen.page);
    await network.send('Network.enable');
    await network.send('Network.emulateNetworkConditions', { offline: false, latency: 20, downloadThroughput: 125000, uploadThroughput: 125000 });
    await eventually(async () => (await listen.page.evaluate(() => window.kelvoraListen.tier()))?.tier.startsWith('opus'),
      { timeoutMs: 30000, what: 'an Opus tier the line can carry' });
    assert.match(await listen.page.textContent('#tier-note'), /^Conexão lenta: qualidade reduzida para Opus \d+ kbps$/);
    assert.equal(await listen.page.inputValue('#tier-pick'), 'pcm-32f', 'the pick stays');
    await measureUntil(listen.page, ({ frequency, peakDb }) => Math.abs(frequency - 1000) < 5 && Math.abs(peakDb - -6.02) < 0.5,
      { timeoutMs: 20000, what: 'the 1 kHz tone at -6.02 dBFS in Opus' });
  });

  // Chromium decodes Opus itself, so the page's fallback for browsers that
  // cannot is run here on its own: the page's decoding module, told to use
  // the WebAssembly decoder, loads it from the link under the page's policy
  // and decodes the Bridge's Opus frames from a socket of the page's origin.
  it('decodes Opus with the WebAssembly decoder where the browser has none', async (t) => {
    const { listen } = await toneAndPage(t, 0xe);

    const wanted = 100; // a second
    // Frames come every 10 ms, once the library is loaded and compiled
    // (about a second of a core; several on a busy machine). Neither is
    // timed: the wait fails only once nothing has been decoded for far
    // longer than that.
    const stallMs = 20000;
    const taken = await listen.page.evaluate(({ count, stallMs }) => new Promise((resolve, reject) => {
      const base = location.href;
      const served = ['frameDecoder.js', 'tiers.js', 'listenWire.js'].map((name) => import(new URL(name, base)));
      Promise.all(served).then(([{ FrameDecoder }, { tierByCode }, { frameHeaderSize, frameView, readFrameHeader }]) => {
        const received = [];
        const frames = [];
        let kind = null;
        const socket = new WebSocket(`${base.replace(/^http/, 'ws')}ws?tier=opus-256`);
        socket.binaryType = 'arraybuffer';
        const stalled = () => { socket.close(); reject(new Error(`${frames.length} frames decoded, by ${kind}, then none for ${stallMs} ms`)); };
        let timer = setTimeout(stalled, stallMs);
        // The last `count` frames one after another on the timeline: past
        // the start, where packets that come while the decoder is made may
        // be let go.
        const inARow = () => frames.length >= count
          && frames.slice(-count).every(({ position }, i, run) => i === 0 || position === ((run[i - 1].position + 480) >>> 0));
        const decoder = new FrameDecoder({
          tierByCode,
          chooseOpus: async () => 'wasm',
          loadOpusLibrary: () => import(new URL('opus/index.js', base)),
          onOpusDecoder: (chosen) => { kind = chosen; },
          emit: (frame) => {
            const { tier, sampleRate, position, frameCount } = readFrameHeader(frameView(frame));
            const samples = new Float32Array(frame.buffer, frame.byteOffset + frameHeaderSize, frameCount * 2);
            frames.push({ tier, sampleRate, position, left: [...samples.filter((_, i) => i % 2 === 0)] });
            clearTimeout(timer);
            timer = setTimeout(stalled, stallMs);
            if (inARow()) {
              clearTimeout(timer);
              socket.close();
              resolve({ kind, frames, received });
            } else if (frames.length >= 4 * count) {
              // Holes past the start: the decoder loses packets.
              clearTimeout(timer);
              socket.close();
              reject(new Error(`no ${count} frames in a row among ${frames.length}: ${frames.map(({ position }) => position).join(' ')}`));
            }
          },
        });
        socket.onmessage = ({ data }) => {
          if (typeof data === 'string') return;
          received.push(readFrameHeader(frameView(data)).position);
          decoder.push(data, Date.now());
        };
      }, reject);
    }), { count: wanted, stallMs });

    assert.equal(taken.kind, 'wasm');
    const frames = taken.frames.slice(-wanted);
    assert.deepEqual(new Set(taken.frames.map(({ tier, sampleRate, left }) => `${tier} ${sampleRate} ${left.length}`)), new Set(['0 48000 480']));
    // Every frame decoded is a packet received, at its position and in its
    // order; once decoding runs, no packet received is left out.
    const decodedPositions = taken.frames.map(({ position }) => position);
    let at = -1;
    for (const position of decodedPositions) {
      at = taken.received.indexOf(position, at + 1);
      assert.ok(at >= 0, `frame at ${position} decoded out of order or never received`);
    }
    const from = taken.received.indexOf(frames[0].position);
    assert.deepEqual(taken.received.slice(from, from + wanted), frames.map(({ position }) => position), 'every packet once decoding runs');
    // The last half second, past the decoder's start: the tone, its level
    // and its frequency by the count of rising zero crossings.
    const wave = frames.slice(-50).flatMap(({ left }) => left);
    const peakDb = 20 * Math.log10(Math.max(...wave.map(Math.abs)));
    assert.ok(Math.abs(peakDb - -6.02) < 0.5, `peak ${peakDb} dBFS`);
    let rising = 0;
    for (let i = 1; i < wave.length; ++i) if (wave[i - 1] < 0 && wave[i] >= 0) ++rising;
    assert.ok(Math.abs(rising - 500) <= 2, `${rising} cycles in half a second`);
  });

  it('keeps the listener\'s pick across visits and asks the server for it', async (t) => {
    const { listen } = await toneAndPage(t, 0xd, undefined, ladderHeld);
    const { page } = listen;
    const state = () => page.evaluate(() => ({ messages: window.kelvoraListen.tierMessages(), receiving: window.kelvoraListen.receiving() }));

    assert.deepEqual(await page.$$eval('#tier-pick option', (options) => options.map((option) => option.textContent)),
      ['Opus 128 kbps', 'Opus 256 kbps', 'Opus 510 kbps', 'PCM 24-bit', 'PCM 32-bit float']);
    await eventually(async () => (await state()).receiving?.tier === 'opus-256', { what: 'Opus frames by default' });

    await page.selectOption('#tier-pick', 'pcm-24');
    const changed = await eventually(async () => {
      const now = await state();
      return now.receiving?.tier === 'pcm-24' && now;
    }, { what: 'frames of the picked tier' });
    assert.deepEqual(changed.messages.map(({ tier, picked, reason }) => ({ tier, picked, reason })), [
      { tier: 'opus-256', picked: 'opus-256', reason: 'picked' },
      { tier: 'pcm-24', picked: 'pcm-24', reason: 'picked' },
    ]);

    // A new visit asks for the kept pick as it connects: the server's first
    // word is that tier, and no frame of another comes first.
    await page.reload();
    await page.waitForFunction(() => window.kelvoraListen?.receiving() !== null, null, { timeout: pageStepMs });
    // Frames come, but nothing plays before the click: the start control is
    // on screen and the status says what to do, not "Ao vivo".
    assert.equal(await page.isVisible('#start'), true);
    assert.equal(await page.textContent('#status'), 'Toque em Ouvir para começar.');
    assert.equal(await page.evaluate(() => window.kelvoraListen.context), null);
    await startListening(page);
    await page.waitForFunction(() => document.getElementById('status').textContent === 'Ao vivo', null, { timeout: pageStepMs });
    assert.equal(await page.isVisible('#start'), false);
    assert.equal(await page.inputValue('#tier-pick'), 'pcm-24');
    const again = await state();
    assert.equal(again.receiving.tier, 'pcm-24');
    assert.deepEqual(again.messages.map(({ tier, picked, reason }) => ({ tier, picked, reason })), [{ tier: 'pcm-24', picked: 'pcm-24', reason: 'picked' }]);
    await measureUntil(page, ({ frequency, peakDb }) => Math.abs(frequency - 1000) < 5 && Math.abs(peakDb - -6.02) < 0.5,
      { what: 'the tone after the reload' });
  });
});
