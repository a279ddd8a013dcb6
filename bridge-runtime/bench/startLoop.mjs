// Opens the listen page and clicks "Ouvir" again and again, in a fresh
// browser each time, as a listener would, and prints how long each run
// took from the click to the tone on the audio device, and whether the
// page's scripts kept answering meanwhile. Made to catch a start that
// hangs now and then, which one run in a test would miss.
//
//   node bench/startLoop.mjs [--browser firefox] [--runs 15] [--tier opus-256] [--click '#start']
import { parseArgs } from 'node:util';
import { startAudioDevice } from '../e2e/audioDevice.mjs';
import { launchBridge } from '../e2e/bridgeProcess.mjs';
import { launchBrowser } from '../e2e/browsers.mjs';
import { startSine } from '../e2e/playoutProbe.mjs';
import { instanceId, report } from '../test/support.mjs';

const { values } = parseArgs({
  options: {
    browser: { type: 'string', default: 'firefox' },
    runs: { type: 'string', default: '15' },
    tier: { type: 'string', default: 'opus-256' },
    // What the listener clicks.
    click: { type: 'string', default: '#start' },
  },
});
const runs = Number(values.runs);
// A page whose scripts do not answer within this is counted as frozen.
const answerMs = 5000;
const soundMs = 20000;

const bridge = await launchBridge();
const id = instanceId(0x5a);
const reportAll = () => report(bridge, bridge.token, id, { name: 'Voz', latencyMs: 80 }).catch(() => {});
await reportAll();
const reporting = setInterval(reportAll, 1000);
const sine = await startSine({ port: bridge.ports.udp, instances: [{ id }], amplitude: 0.25, maxSeconds: 60 * 60 });
const { link } = await (await fetch(`http://127.0.0.1:${bridge.ports.control}/api/public-status`, { headers: { Authorization: `Bearer ${bridge.token}` } })).json();
const audio = await startAudioDevice();

const withDeadline = (promise, ms, what) => Promise.race([
  promise,
  new Promise((_, reject) => {
    setTimeout(() => reject(new Error(`${what}: no answer in ${ms} ms`)), ms).unref();
  }),
]);

const results = [];
try {
  for (let run = 1; run <= runs; ++run) {
    const recorder = audio.record();
    const browser = await launchBrowser(values.browser, { audio });
    const outcome = { run };
    try {
      await browser.open(link);
      if (values.tier !== 'opus-256') {
        await browser.evaluate((tier) => { localStorage.setItem('kelvora.tier', tier); location.reload(); }, values.tier);
      }
      await browser.waitFor(() => window.kelvoraListen?.receiving() != null, { timeoutMs: soundMs });
      const clickedAt = recorder.position;
      const started = performance.now();
      await withDeadline(browser.click(values.click), answerMs, 'the click');
      // The page must keep answering while the audio starts.
      const slowest = { ms: 0 };
      let over = false;
      const watch = (async () => {
        while (!outcome.soundMs && !over) {
          const asked = performance.now();
          await withDeadline(browser.evaluate(() => document.getElementById('status').textContent), answerMs, 'the page');
          slowest.ms = Math.max(slowest.ms, performance.now() - asked);
        }
      })();
      // A page that stops answering ends the run as surely as no sound.
      const onset = await Promise.race([
        recorder.onset({ from: clickedAt, thresholdDb: -30, timeoutMs: soundMs }),
        watch.then(() => new Promise(() => {})),
      ]).finally(() => { over = true; });
      outcome.soundMs = Math.round(performance.now() - started);
      outcome.onsetAfterClickMs = Math.round((1000 * (onset - clickedAt)) / audio.sampleRate);
      await watch;
      outcome.slowestAnswerMs = Math.round(slowest.ms);
    } catch (error) {
      outcome.error = error.message;
    } finally {
      await withDeadline(browser.close(), 10000, 'closing the browser').catch((error) => { outcome.closeError = error.message; });
      await recorder.stop();
    }
    results.push(outcome);
    process.stdout.write(`${JSON.stringify(outcome)}\n`);
  }
} finally {
  clearInterval(reporting);
  await sine.stop();
  await audio.stop();
  await bridge.close();
}
const failed = results.filter((outcome) => outcome.error);
const times = results.filter((outcome) => outcome.soundMs).map((outcome) => outcome.soundMs).sort((a, b) => a - b);
process.stdout.write(`${values.browser}: ${runs - failed.length}/${runs} runs heard the tone; click to sound median ${times[times.length >> 1] ?? '-'} ms, worst ${times.at(-1) ?? '-'} ms\n`);
process.exitCode = failed.length ? 1 : 0;
