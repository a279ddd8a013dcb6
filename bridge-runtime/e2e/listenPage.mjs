// Drives a listen page in headless Chromium and measures what it plays:
// the channels it shows, the loudest frequency and the level of its output,
// and the moment a sound first reaches its output. The browser keeps its
// default autoplay policy: the page plays once the listener clicks its
// start control, as a listener would.
import { launchHeadlessChromium } from './chromiumBrowser.mjs';
import { until } from './processes.mjs';

// A guard for one step of a page under test (a click taking effect, its
// audio running, a channel list or a tone arriving), not a measure: well
// under a second on a quiet machine, several seconds with a busy loop per
// core and other suites beside it (a load of 20 on two cores).
export const pageStepMs = 30000;

// The page as a listener opens it; `tier` is a pick this browser kept from
// an earlier visit.
export async function openListenPage(link, { tier } = {}) {
  const browser = await launchHeadlessChromium({ args: ['--mute-audio'] });
  try {
    const page = await browser.newPage({ viewport: { width: 720, height: 480 } });
    if (tier) await keepTierPick(page, tier);
    await page.goto(link);
    await startListening(page);
    return { browser, page, close: () => browser.close() };
  } catch (error) {
    await browser.close();
    throw error;
  }
}

// Clicks "Ouvir" and waits until the page's audio runs.
export async function startListening(page, timeoutMs = pageStepMs) {
  await page.click('#start', { timeout: timeoutMs });
  await page.waitForFunction(() => window.kelvoraListen?.context?.state === 'running', null, { timeout: timeoutMs });
}

// Before the page's scripts run, as a pick made on an earlier visit.
export function keepTierPick(page, tier) {
  return page.addInitScript((id) => localStorage.setItem('kelvora.tier', id), tier);
}

export function channelsOf(page) {
  return page.evaluate(() => window.kelvoraListen.channels());
}

// Whether until() gave up (rather than the page failing under it).
const timedOut = (error) => /did not happen within/.test(error.message);

export async function waitForChannels(page, predicate, timeoutMs = pageStepMs) {
  let channels;
  try {
    return await until(async () => {
      channels = await channelsOf(page);
      return predicate(channels) && channels;
    }, { timeoutMs, intervalMs: 50 });
  } catch (error) {
    if (!timedOut(error)) throw error;
    throw new Error(`the page's channels never matched: ${JSON.stringify(channels)}`);
  }
}

// The output's strongest frequency (Hz, interpolated between bins) and its
// level over the analyser's window (the last 8192 samples): the peak, which a
// playout gap in the window (a busy machine) leaves as it is, and the RMS.
export function measureOutput(page) {
  return page.evaluate(() => {
    const { analyser, context } = window.kelvoraListen;
    const spectrum = new Float32Array(analyser.frequencyBinCount);
    analyser.getFloatFrequencyData(spectrum);
    let peak = 1;
    for (let i = 2; i < spectrum.length - 1; ++i) if (spectrum[i] > spectrum[peak]) peak = i;
    const [a, b, c] = [spectrum[peak - 1], spectrum[peak], spectrum[peak + 1]];
    const offset = 0.5 * (a - c) / (a - 2 * b + c);
    const frequency = (peak + offset) * context.sampleRate / analyser.fftSize;

    const wave = new Float32Array(analyser.fftSize);
    analyser.getFloatTimeDomainData(wave);
    const rms = Math.sqrt(wave.reduce((sum, value) => sum + value * value, 0) / wave.length);
    const loudest = wave.reduce((most, value) => Math.max(most, Math.abs(value)), 0);
    return { frequency, peakDb: 20 * Math.log10(loudest), rmsDb: 20 * Math.log10(rms), stats: { ...window.kelvoraListen.stats } };
  });
}

// Measures the output until accept(measurement) holds and returns that
// measurement; after timeoutMs it throws with the last one. Playout settles
// on its own time (the target latency, a busy machine), so a test waits for
// the sound it expects rather than for a fixed while.
export async function measureUntil(page, accept, { timeoutMs = pageStepMs, what = 'the output' } = {}) {
  let measured;
  try {
    return await until(async () => {
      measured = await measureOutput(page);
      return accept(measured) && measured;
    }, { timeoutMs, intervalMs: 50 });
  } catch (error) {
    if (!timedOut(error)) throw error;
    throw new Error(`${what} never came: last measured ${JSON.stringify(measured)}`);
  }
}

// Resolves with the wall-clock time (ms since the epoch) at which the page's
// output first carries a sample above threshold, corrected by the
// context's reported output latency. Polls the analyser every millisecond.
export function waitForOnset(page, threshold = 0.05, timeoutMs = 10000) {
  return page.evaluate(watchOutput, { sounding: true, threshold, timeoutMs, quietFirst: false });
}

// The same for the output's falling quiet: no sample above threshold in
// the analyser's whole window (170 ms at 48 kHz).
export function waitForQuiet(page, threshold = 0.05, timeoutMs = 10000) {
  return page.evaluate(watchOutput, { sounding: false, threshold, timeoutMs, quietFirst: false });
}

// Starts watching for the output's onset, and resolves once the watch runs
// and has seen the output quiet: a sound started after that is timed from
// its own start. (A watch asked for just before a sound starts may begin
// late on a busy page, and would take the sound already under way for its
// onset, late by as much.) heard() then resolves as waitForOnset does.
export async function watchForOnset(page, threshold = 0.05, timeoutMs = 10000) {
  await page.evaluate(watchOutput, { sounding: true, threshold, timeoutMs, quietFirst: true });
  return { heard: () => page.evaluate(() => window.kelvoraOutputWatch) };
}

// On the page: polls the analyser every millisecond until the output is
// sounding (a sample above threshold in its window) or quiet, as asked,
// and resolves with the wall-clock time, corrected by the context's output
// latency. With quietFirst, only once it has been seen quiet; the watch is
// then kept as window.kelvoraOutputWatch, and this resolves once armed.
function watchOutput({ sounding, threshold, timeoutMs, quietFirst }) {
  const { analyser, context } = window.kelvoraListen;
  const wave = new Float32Array(analyser.fftSize);
  const started = Date.now();
  let armed = !quietFirst;
  let onArmed;
  const ready = new Promise((resolve) => { onArmed = resolve; });
  const watch = new Promise((resolve, reject) => {
    const timer = setInterval(() => {
      analyser.getFloatTimeDomainData(wave);
      const now = wave.some((value) => Math.abs(value) > threshold);
      if (!armed) {
        armed = !now;
        if (armed) onArmed();
      } else if (now === sounding) {
        clearInterval(timer);
        resolve(Date.now() + 1000 * (context.outputLatency || 0));
        return;
      }
      if (Date.now() - started > timeoutMs) {
        clearInterval(timer);
        reject(new Error(!armed ? 'the output never fell quiet to be watched' : sounding ? 'no sound reached the output' : 'the output never fell quiet'));
      }
    }, 1);
  });
  if (!quietFirst) return watch;
  window.kelvoraOutputWatch = watch;
  watch.catch(() => {});
  return Promise.race([ready, watch]).then(() => true);
}

// The playout's report as of now, asked of its worklet (the page's own copy
// is up to a second old): its waits, jumps and each channel's gaps so far.
export function freshHealth(page) {
  return page.evaluate(() => new Promise((resolve) => {
    const { port } = window.kelvoraListen.playout;
    const take = ({ data }) => {
      if (data.type !== 'health') return;
      port.removeEventListener('message', take);
      resolve(data);
    };
    port.addEventListener('message', take);
    port.postMessage({ type: 'health' });
  }));
}
