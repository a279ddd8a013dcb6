// Chromium, Firefox and WebKit, each with its own default autoplay policy,
// playing to a private PulseAudio null sink that the test records: a page's
// attempt to play at load stays suspended and silent, and a trusted click
// on its button starts a 440 Hz tone that reaches the device at its level,
// at its pitch and without gaps.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startAudioDevice } from '../e2e/audioDevice.mjs';
import { browserNames, launchBrowser } from '../e2e/browsers.mjs';
import { servePages } from '../e2e/pageServer.mjs';
import { until } from '../e2e/processes.mjs';
import { measureTone } from '../e2e/toneAnalysis.mjs';
import { noBrowserWithAudio } from './browserSkips.mjs';

const gain = 0.25;
const frequency = 440;
// A guard, not a measure: with a busy loop per core, Chromium's output had
// gaps of 15 to 60 ms in most seconds and over 100 ms in about one in ten.
const cleanSecondMs = 30000;

// At load the page tries to play (a 660 Hz tone wired to a context asked to
// resume) with no user gesture; the button plays the 440 Hz tone in a
// context of its own, made in the click, and closes the first one.
const tonePage = `<!doctype html>
<meta charset="utf-8">
<title>Tocar</title>
<button id="tocar" style="font-size: 2em">Tocar</button>
<script>
  const early = new AudioContext();
  const earlyStates = [early.state];
  early.onstatechange = () => earlyStates.push(early.state);
  const earlyTone = new OscillatorNode(early, { frequency: 660 });
  earlyTone.connect(new GainNode(early, { gain: ${gain} })).connect(early.destination);
  earlyTone.start();
  early.resume().catch(() => {});
  window.probe = { early, earlyStates, context: null };

  document.getElementById('tocar').addEventListener('click', () => {
    const context = new AudioContext();
    early.close();
    const tone = new OscillatorNode(context, { frequency: ${frequency} });
    tone.connect(new GainNode(context, { gain: ${gain} })).connect(context.destination);
    tone.start();
    context.resume();
    window.probe.context = context;
  });
</script>`;


describe('browsers with their default autoplay policy, heard on an audio device', { timeout: 120000 }, () => {
  let pages;
  before(async () => { pages = await servePages({ '/': { body: tonePage } }); });
  after(() => pages?.close());

  for (const name of browserNames) {
    it(`${name}: silent until a trusted click, then the click's tone reaches the device`, { skip: noBrowserWithAudio(name) }, async (t) => {
      const audio = await startAudioDevice();
      let browser;
      try {
        const recorder = audio.record();
        browser = await launchBrowser(name, { audio });
        await browser.open(pages.url('/'));

        // Half a second of what the device plays once the page has loaded:
        // nothing, and the page's context still suspended, never run.
        const afterLoad = await recorder.take(0.5);
        const early = await browser.evaluate(() => ({ state: window.probe.early.state, states: window.probe.earlyStates }));
        assert.equal(early.state, 'suspended', `${name} let the page's context start without a gesture`);
        assert.deepEqual(early.states.filter((state) => state === 'running'), []);
        for (const channel of afterLoad) assert.ok(measureTone(channel, audio.sampleRate).peakDb < -60, `${name} played before the click`);

        const clickedAt = recorder.position;
        await browser.click('#tocar');
        await browser.waitFor(() => window.probe.context?.state === 'running');
        const onset = await recorder.onset({ from: clickedAt, thresholdDb: -40 });
        // A second of the tone at its level and pitch, without a gap. On a
        // busy machine the browser's own audio thread now and then misses
        // the device's deadline, which then plays silence (up to about a
        // tenth of a second with a busy loop per core): a second with such a
        // gap says nothing of the page, so seconds are taken one after
        // another from the onset until one is clean.
        const expectedPeakDb = 20 * Math.log10(gain);
        const clean = (measured) => Math.abs(measured.peakDb - expectedPeakDb) <= 1
          && Math.abs(measured.frequency - frequency) <= 1 && measured.longestSilenceMs <= 100;
        let from = onset;
        let measured = [];
        await until(async () => {
          const stretch = await recorder.take(1, { from });
          from += audio.sampleRate;
          measured = stretch.map((channel) => measureTone(channel, audio.sampleRate));
          return measured.every(clean);
        }, { timeoutMs: cleanSecondMs, what: `${name}: a clean second of the tone` })
          .catch((error) => assert.fail(`${error.message}; the last: ${JSON.stringify(measured)}`));
        for (const [index, channel] of measured.entries()) t.diagnostic(`${browser.version} channel ${index}: ${JSON.stringify(channel)}`);
      } finally {
        await browser?.close();
        await audio.stop();
      }
    });
  }
});
