// The listen page in headless Chromium against a real Bridge fed over UDP:
// it shows the channels (the Fader Master first and soloed), plays a tone
// at its frequency and level, and drops a channel whose instance ends.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromiumPath, channelsOf, measureUntil, openListenPage, waitForChannels } from '../e2e/listenPage.mjs';
import { controlRequest, instanceId, makePacket, report, startTestBridge, udpSender } from './support.mjs';

// A full test run ("KELVORA_E2E_REQUIRED" = "1") fails without Chromium
// instead of skipping.
const noBrowser = !fs.existsSync(chromiumPath) && process.env.KELVORA_E2E_REQUIRED !== '1' && `no Chromium at ${chromiumPath}`;

// Sends a sine (or silence) in 480-frame packets at the real-time pace of
// 48 kHz, until stopped or for a minute at most.
function streamTone(send, port, { id, frequency, amplitude, name }) {
  const maxPackets = 6000;
  let sequence = 0;
  let stopped = false;
  const started = performance.now();
  const done = (async () => {
    while (!stopped && sequence < maxPackets) {
      const first = sequence * 480;
      await send(port, makePacket({
        id,
        sequence,
        name,
        sample: (i) => amplitude * Math.sin((2 * Math.PI * frequency * (first + (i >> 1))) / 48000),
      }));
      ++sequence;
      const due = started + sequence * 10;
      await sleep(Math.max(0, due - performance.now()));
    }
  })();
  return { stop: () => { stopped = true; return done; } };
}

describe('listen page in Chromium', { skip: noBrowser }, () => {
  it('plays each instance as a channel, the Fader Master pinned first and soloed', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    const send = await udpSender(t);
    const master = instanceId(0xa);
    const other = instanceId(0xb);
    await report(bridge, token, other, { name: 'Baixo', latencyMs: 80 });
    await report(bridge, token, master, { name: 'Voz', latencyMs: 80, faderMaster: true });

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

    // The master's instance ends: its channel leaves the page.
    await controlRequest(bridge, token, `/api/plugin/${master}`, { method: 'POST', body: '{"enabled":false,"present":false,"latencyMs":0}' });
    const left = await waitForChannels(listen.page, (list) => list.length === 1);
    assert.equal(left[0].name, 'Baixo');
    assert.deepEqual(await channelsOf(listen.page), left);
  });
});
