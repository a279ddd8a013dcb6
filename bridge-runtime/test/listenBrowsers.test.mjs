// The listen page as a client opens it, in Chromium, Firefox and WebKit,
// each with its default autoplay policy (WebKit asking for a gesture, as
// Safari does), its sound recorded from a PulseAudio null sink: nothing
// plays and the start control is on screen until the listener clicks it;
// then the tone a 44.1 kHz host sends reaches the device at its level and
// pitch in every tier, one after the other, in the one AudioContext the
// click made. Opus comes at 48 kHz and PCM at the host's 44.1, so every
// change between them is a change of stream rate, which must never need a
// second click. WebKitGTK gives the page no SharedArrayBuffer: it plays
// through the message port.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { startAudioDevice } from '../e2e/audioDevice.mjs';
import { launchBridge } from '../e2e/bridgeProcess.mjs';
import { browserNames, launchBrowser } from '../e2e/browsers.mjs';
import { startSine } from '../e2e/playoutProbe.mjs';
import { measureCleanTone, measureTone } from '../e2e/toneAnalysis.mjs';
import { controlRequest, eventually, instanceId, report } from './support.mjs';
import { noBrowserWithAudio } from './browserSkips.mjs';

const amplitude = 10 ** (-12 / 20);
const frequency = 1000;
// The default first, then each other tier the listener may pick.
const tierOrder = ['opus-256', 'pcm-24', 'pcm-32f', 'opus-128', 'opus-510'];


// The listener's view of the page, read in the page.
function pageState() {
  const listen = window.kelvoraListen;
  const start = document.getElementById('start');
  return {
    status: document.getElementById('status').textContent,
    startShown: !start.hidden && start.getBoundingClientRect().height >= 44,
    state: listen.context?.state ?? null,
    contextsMade: listen.contextsMade(),
    transport: listen.transport(),
    receiving: listen.receiving(),
    playingSeconds: listen.health()?.playingSeconds ?? 0,
  };
}

// Guards, not measures: each step (the page connected, its audio running,
// a tier's frames and its tone arriving) takes a few seconds on a quiet
// machine, and has taken over 20 with every core busy and other suites
// beside (a load of 27 on two cores); a browser's whole run, a minute on a
// quiet machine. Its recording keeps all of it.
const stepMs = 40000;
const runSeconds = 300;
// How much of a second's take must be the clean tone: on a busy machine the
// browser's audio thread and the page's playout break the sound now and
// then (gaps of tens of milliseconds, most seconds, with a busy loop per
// core), which says nothing of the tier's level or pitch.
const cleanMs = 250;

describe('the listen page in three browsers, heard on an audio device', () => {
  for (const name of browserNames) {
    it(`${name}: starts with one click and plays every tier from a 44.1 kHz host`, { skip: noBrowserWithAudio(name), timeout: runSeconds * 1000 }, async (t) => {
      const bridge = await launchBridge();
      t.after(() => bridge.close());
      const id = instanceId(0x19);
      await report(bridge, bridge.token, id, { name: 'Voz', latencyMs: 80 });
      const reporting = setInterval(() => report(bridge, bridge.token, id, { name: 'Voz', latencyMs: 80 }).catch(() => {}), 1000);
      t.after(() => clearInterval(reporting));
      const sine = await startSine({
        port: bridge.ports.udp, instances: [{ id }], frequency, amplitude, sampleRate: 44100, blockFrames: 441, maxSeconds: 120,
      });
      t.after(() => sine.stop());
      const { link } = await (await controlRequest(bridge, bridge.token, '/api/public-status')).json();

      const audio = await startAudioDevice();
      t.after(() => audio.stop());
      const recorder = audio.record({ maxSeconds: runSeconds });
      const browser = await launchBrowser(name, { audio });
      t.after(() => browser.close());
      await browser.open(link);

      // Connected and receiving, but silent: the control is there and the
      // page says what to do, not "Ao vivo".
      await browser.waitFor(() => window.kelvoraListen?.receiving() != null, { timeoutMs: stepMs });
      const before = await browser.evaluate(pageState);
      assert.deepEqual({ status: before.status, startShown: before.startShown, state: before.state },
        { status: 'Toque em Ouvir para começar.', startShown: true, state: null });
      const quiet = await recorder.take(0.5);
      for (const channel of quiet) assert.ok(measureTone(channel, audio.sampleRate).peakDb < -60, `${name} played before the click`);

      await browser.click('#start');
      await browser.waitFor(() => window.kelvoraListen.context?.state === 'running' && document.getElementById('status').textContent === 'Ao vivo',
        { timeoutMs: stepMs }).catch(async (error) => {
        // What the page says of its playout (delay, buffer, drift, late frames) tells a page that never started from one that started late.
        const page = await browser.evaluate(() => ({
          status: document.getElementById('status').textContent, context: window.kelvoraListen.context?.state ?? null,
          playout: document.getElementById('latency').textContent,
        })).catch(() => null);
        throw new Error(`${error.message}; the page: ${JSON.stringify(page)}`);
      });

      const heard = [];
      for (const tier of tierOrder) {
        if (tier !== tierOrder[0]) {
          // A pick is no gesture: nothing but the first click is ever needed.
          await browser.evaluate((id) => {
            const picker = document.getElementById('tier-pick');
            picker.value = id;
            picker.dispatchEvent(new Event('change'));
          }, tier);
        }
        const sampleRate = tier.startsWith('opus') ? 48000 : 44100;
        await browser.waitFor((id, rate) => {
          const receiving = window.kelvoraListen.receiving();
          return receiving?.tier === id && receiving.sampleRate === rate;
        }, { timeoutMs: stepMs, args: [tier, sampleRate] });
        // The tone at its level and pitch, once the switch has played out.
        const measured = await eventually(async () => {
          const [left] = await recorder.take(1);
          const tone = measureCleanTone(left, audio.sampleRate, frequency);
          return tone.cleanMs >= cleanMs && Math.abs(tone.peakDb - -12) < 0.5 && Math.abs(tone.frequency - frequency) < 1 && tone;
        }, { timeoutMs: stepMs, what: `${name}: the 1 kHz tone at -12 dBFS in ${tier}` });
        heard.push(`${tier} ${measured.peakDb.toFixed(2)} dBFS ${measured.frequency.toFixed(2)} Hz`);
      }
      t.diagnostic(`${browser.version}: ${heard.join('; ')}`);

      const after = await browser.evaluate(pageState);
      assert.equal(after.state, 'running');
      assert.equal(after.contextsMade, 1, 'one AudioContext for the page\'s life');
      assert.equal(after.startShown, false);
      t.diagnostic(`${name}: frames reach the worklet by ${after.transport === 'port' ? 'message port' : 'shared memory'}`);
      if (name === 'webkit') assert.equal(after.transport, 'port', 'WebKitGTK gives the page no shared memory');
    });
  }
});
