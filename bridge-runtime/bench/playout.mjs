// What a listener hears, measured: a Bridge (its own process) on loopback,
// a steady sine sent over UDP as the plug-in sends it, the listen page in
// headless Chromium recorded on its audio thread, one line of figures per
// scenario.
//   node bench/playout.mjs [seconds] [scenario ...]
// Scenarios: rate48k, rate44k, fast200, slow200, stalls, hog, aligned (the
// default set), and drift10m (the producer 200 ppm fast for 10 minutes,
// whatever the seconds given; only when named).
import { fork } from 'node:child_process';
import os from 'node:os';
import { launchBridge } from '../e2e/bridgeProcess.mjs';
import { analyse, levels, openRecordedPage, startSine } from '../e2e/playoutProbe.mjs';

const defaultSeconds = Math.min(900, Number(process.argv[2] ?? 20));
const chosen = process.argv.slice(3);
const frequency = 1000;
const playingBeforeSeconds = 2;
const amplitude = 10 ** (-18 / 20);

const scenarios = {
  rate48k: { contextRate: 48000 },
  rate44k: { contextRate: 44100 },
  fast200: { contextRate: 44100, ppm: 200 },
  slow200: { contextRate: 44100, ppm: -200 },
  stalls: { contextRate: 44100, stallEvery: 5, stallMs: 50 },
  hog: { contextRate: 44100, hog: true },
  aligned: { contextRate: 44100, aligned: true },
  drift10m: { contextRate: 44100, ppm: 200, seconds: 600, onlyWhenNamed: true },
};

const id = (n) => n.toString(16).padStart(32, '0');

// A CPU hog per core, each stopping by itself after `limitSeconds`.
function startHogs(limitSeconds) {
  const source = `const end = Date.now() + ${limitSeconds * 1000}; let x = 0; while (Date.now() < end) x += Math.sqrt(x + 1); process.exit(0);`;
  return os.cpus().map(() => fork('-e', [], { execArgv: ['-e', source], stdio: 'ignore' }));
}

async function report(bridge, token, instance, fields) {
  await fetch(`http://127.0.0.1:${bridge.ports.control}/api/plugin/${instance}`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify({ enabled: true, present: true, latencyMs: 60, faderMaster: false, ...fields }),
  });
}

async function run(name, scenario) {
  const seconds = scenario.seconds ?? defaultSeconds;
  const load = os.loadavg()[0];
  const bridge = await launchBridge();
  const { token } = bridge;
  const instances = scenario.aligned
    ? [{ id: id(1), name: 'A', gain: 1 }, { id: id(2), name: 'B', gain: -1, startBlock: 37 }]
    : [{ id: id(1), name: 'Sine' }];
  // As the plug-in does: once a second, or the Bridge forgets the instance.
  const reportAll = () => Promise.all(instances.map((instance) => report(bridge, token, instance.id, { name: instance.name })));
  await reportAll();
  const reporter = setInterval(reportAll, 1000);
  const stalls = [];
  if (scenario.stallEvery) for (let at = 3; at < seconds + 5; at += scenario.stallEvery) stalls.push({ at, ms: scenario.stallMs });
  const sine = await startSine({ port: bridge.ports.udp, instances, frequency, amplitude, ppm: scenario.ppm ?? 0, stalls, maxSeconds: seconds + 30 });
  const hogs = scenario.hog ? startHogs(seconds + 20) : [];
  const { link } = await (await fetch(`http://127.0.0.1:${bridge.ports.control}/api/public-status`, { headers: { Authorization: `Bearer ${token}` } })).json();
  const listen = await openRecordedPage(link, { contextRate: scenario.contextRate });
  try {
    await listen.page.waitForFunction(() => window.kelvoraListen.channels().length > 0, null, { timeout: 10000 });
    // What a listener hears once playing: the page's first seconds (its
    // load, the settling second) are counted apart, in the page's waits.
    await listen.page.waitForFunction((wanted) => window.kelvoraListen.health()?.playingSeconds >= wanted, playingBeforeSeconds, { timeout: 30000 });
    const before = await listen.page.evaluate(() => window.kelvoraListen.health());
    // The context's clock against the page's wall clock over the run: a
    // device that falls behind under load loses time the playout must make up.
    const clockAt = () => listen.page.evaluate(() => window.kelvoraListen.context.getOutputTimestamp());
    const clockBefore = await clockAt();
    const recording = await listen.recorder.record(seconds);
    const clockAfter = await clockAt();
    const contextClockPpm = ((clockAfter.contextTime - clockBefore.contextTime) * 1000 / (clockAfter.performanceTime - clockBefore.performanceTime) - 1) * 1e6;
    const health = await listen.page.evaluate(() => window.kelvoraListen.health?.() ?? window.kelvoraListen.stats);
    const figures = scenario.aligned ? { ...levels(recording, 2), sampleRate: recording.sampleRate } : analyse(recording, { frequency, amplitude });
    const rounded = Object.fromEntries(Object.entries(figures).map(([key, value]) => [key, typeof value === 'number' ? Math.round(value * 100) / 100 : value]));
    console.log(JSON.stringify({ scenario: name, seconds, load, ...rounded, contextClockPpm: Math.round(contextClockPpm), page: health }));
    console.log(summary(name, load, figures, health, contextClockPpm, before));
  } finally {
    clearInterval(reporter);
    for (const hog of hogs) hog.kill();
    await listen.close();
    await sine.stop();
    await bridge.close();
  }
}

// One line per scenario, as the notes table it.
function summary(name, load, figures, health, contextClockPpm, before) {
  const fixed = (value, digits = 0) => (Number.isFinite(value) ? value.toFixed(digits) : '-');
  const page = health?.channels ? health : { channels: [] };
  const sum = (key) => page.channels.reduce((total, channel) => total + (channel[key] ?? 0), 0);
  const common = `load ${fixed(load, 1)}  delivery spread ${fixed(page.worstDeliverySpreadMs)} ms  render spread ${fixed(page.renderSpreadMs)} ms  delay ${fixed(page.delayMs)} ms  drift ${fixed(page.driftPpm)} ppm  context clock ${fixed(contextClockPpm)} ppm`
    + `  waits ${page.waits ?? '-'} (${fixed(page.waitedMs)} ms; ${before?.waits ?? '-'} before the recording)  jumps ${page.jumps ?? '-'}  gaps ${sum('gaps')}  late ${sum('late')}`;
  if (figures.departures === undefined) {
    return `${name.padEnd(9)} residual peak ${fixed(figures.peakDb, 1)} dBFS, RMS ${fixed(figures.rmsDb, 1)} dBFS  ${common}`;
  }
  // Departures that were no fade to silence (unconcealed) and silences cut
  // into at level would be faults at any load; the render's worst lateness
  // says how far the browser's audio thread itself fell behind.
  return `${name.padEnd(9)} ${fixed(figures.seconds)} s  departures ${figures.departures} (${fixed(figures.departuresPerSecond, 2)}/s, unconcealed ${figures.unconcealed}, cuts ${figures.cuts})`
    + `  peak ${fixed(figures.peakDb, 2)} dBFS  residual ${fixed(figures.residualRmsDb, 1)} dBFS  render late ${fixed(figures.renderLateMs)} ms  ${common}`;
}

const named = chosen.length > 0 ? chosen : Object.keys(scenarios).filter((name) => !scenarios[name].onlyWhenNamed);
for (const name of named) {
  if (!scenarios[name]) throw new Error(`unknown scenario ${name}`);
  await run(name, scenarios[name]);
}
