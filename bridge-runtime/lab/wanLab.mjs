// The network lab's conductor, run by scripts/wan-lab.sh once it has made
// the namespaces: it starts the relay, the Bridge and the plug-in's
// processor in the studio, headless Chromium in the listener's namespace,
// and a delay proxy on each of those two sides (with --datagram-port, a UDP
// one beside it for the relay's datagrams); then it measures what the
// listener hears, checks that a note the listener writes reaches the
// producer and the exported markers at the position heard, and how the
// producer and the listener come through an uplink outage and a relay
// restart, while a stranger presents a wrong studio key and guesses links;
// last the producer rotates the link and puts a PIN on it, which the
// listener's place then tries to guess. Prints figures, checks what a
// listener and a producer would expect (exit code 1 when something falls
// short), and ends with one summary line. No key or link is printed.
import { execFile, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs, promisify } from 'node:util';
import { defaults } from '../bridge/config.mjs';
import { spawnBridge } from '../e2e/bridgeProcess.mjs';
import { chromiumPath } from '../e2e/chromiumBrowser.mjs';
import { until as untilDone } from '../e2e/processes.mjs';
import { makeCertificates } from './certificates.mjs';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const runtime = path.resolve(here, '..');
const relayPort = 8443;
const toneDb = -18;
const toneHz = 1000;

const { values: options } = parseArgs({
  options: {
    seconds: { type: 'string', default: '20' },
    'delay-ms': { type: 'string', default: '40' },
    'jitter-ms': { type: 'string', default: '15' },
    'jitter-step-ms': { type: 'string', default: '20' },
    'target-ms': { type: 'string', default: '500' },
    'uplink-mbit': { type: 'string', default: '10' },
    'loss-percent': { type: 'string', default: '1' },
    faults: { type: 'string', default: '1' },
    'audio-check': { type: 'string', default: '1' },
    tiers: { type: 'string', default: '0' },
    'scenario-seconds': { type: 'string', default: '36' },
    'datagram-port': { type: 'string', default: '0' },
    'block-udp': { type: 'string', default: '0' },
  },
});
const seconds = Number(options.seconds);
const targetMs = Number(options['target-ms']);
// 0: the relay serves no datagrams and the lab is all WSS.
const datagramPort = Number(options['datagram-port']);
if (!Number.isInteger(datagramPort) || datagramPort < 0 || datagramPort > 65535 || datagramPort === defaults.udpPort) {
  // The studio's Bridge takes its own UDP port on the studio's loopback.
  process.stderr.write(`wan-lab: --datagram-port ${options['datagram-port']} is not a UDP port the lab can give the relay\n`);
  process.exit(2);
}
const env = (name) => {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run scripts/wan-lab.sh`);
  return value;
};
const namespaces = {
  studio: env('KELVORA_LAB_STUDIO_NS'),
  relay: env('KELVORA_LAB_RELAY_NS'),
  listener: env('KELVORA_LAB_LISTENER_NS'),
  stranger: env('KELVORA_LAB_STRANGER_NS'),
};
const tiersMode = options.tiers === '1';
if (tiersMode) namespaces.slow = env('KELVORA_LAB_SLOW_NS');
const relayName = env('KELVORA_LAB_RELAY_NAME');
const studioProgram = env('KELVORA_LAB_STUDIO_PROGRAM');

function log(message) {
  process.stdout.write(`wan-lab: ${message}\n`);
}

// The lab's waits: a deadline of 30 s unless told, checked every 100 ms.
const until = (check, what, timeoutMs = 30000) => untilDone(check, { what, timeoutMs, intervalMs: 100 });

// A program inside a namespace; its output is kept (never printed: the
// Bridge's and the studio's hold the link).
const processes = [];
function startIn(namespace, command, args, extraEnv = {}) {
  const child = spawn('ip', ['netns', 'exec', namespace, command, ...args], {
    env: { PATH: process.env.PATH, HOME: process.env.HOME, ...extraEnv },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const proc = { child, output: '', lines: [] };
  child.stdout.on('data', (data) => {
    proc.output += data;
    proc.lines = proc.output.split('\n').filter(Boolean);
  });
  child.stderr.on('data', (data) => { proc.output += data; });
  proc.ended = () => child.exitCode !== null || child.signalCode !== null;
  proc.stop = async () => {
    if (!proc.ended()) child.kill('SIGTERM');
    await until(() => proc.ended(), 'a process to stop', 10000).catch(() => child.kill('SIGKILL'));
  };
  processes.push(proc);
  return proc;
}

// A Bridge inside a namespace, on the standard ports (each namespace has its
// own): the plug-in's processor there finds it as it finds an installed one.
const bridges = [];
async function bridgeIn(namespace, env) {
  const bridge = await spawnBridge({
    command: ['ip', 'netns', 'exec', namespace],
    ports: { udp: defaults.udpPort, control: defaults.controlPort, listen: defaults.listenPort },
    env,
    configDir: env.KELVORA_CONFIG_DIR,
  });
  bridges.push(bridge);
  return bridge;
}

async function readCounter(namespace, device, counter) {
  const { stdout } = await run('ip', ['netns', 'exec', namespace, 'cat', `/sys/class/net/${device}/statistics/${counter}`]);
  return Number(stdout.trim());
}

async function setUplink(open) {
  // Everything leaving the studio is dropped while the uplink is cut.
  const nft = (...args) => run('ip', ['netns', 'exec', namespaces.studio, 'nft', ...args]);
  if (open) {
    await nft('delete', 'table', 'inet', 'outage');
    return;
  }
  await nft('add', 'table', 'inet', 'outage');
  await nft('add', 'chain', 'inet', 'outage', 'cut', '{ type filter hook output priority -10; policy accept; }');
  await nft('add', 'rule', 'inet', 'outage', 'cut', 'oifname', 'wan0', 'drop');
}

// The relay's datagram port as a namespace reaches it: the relay advertises
// 127.0.0.1, which there is this proxy, delaying as the TCP one does.
async function startDatagramProxy(namespace, relayAddress) {
  const port = String(datagramPort);
  const proxy = startIn(namespace, process.execPath, [path.join(here, 'datagramProxy.mjs'), '127.0.0.1', port, relayAddress, port,
    options['delay-ms'], options['jitter-ms'], options['jitter-step-ms']]);
  await until(() => /delaying/.test(proxy.output) || proxy.ended(), 'a UDP delay proxy to start');
  if (proxy.ended()) throw new Error(`a UDP delay proxy did not start: ${proxy.output}`);
  return proxy;
}

const scratch = await fs.mkdtemp(path.join(os.tmpdir(), 'kelvora-wan-lab-'));
let browser;
let exitCode = 0;
try {
  // A throw-away authority; the Bridge trusts it by file, Chromium by the
  // server key's hash.
  const certificates = await makeCertificates(scratch, { names: [relayName] });
  const spki = new crypto.X509Certificate(await fs.readFile(certificates.cert)).publicKey.export({ type: 'spki', format: 'der' });
  const spkiHash = crypto.createHash('sha256').update(spki).digest('base64');

  const dataDir = path.join(scratch, 'relay-data');
  const { stdout: keyText } = await run(process.execPath, [path.join(runtime, 'relay', 'relay.mjs'), 'add-studio', 'lab', '--data-dir', dataDir]);
  const studioKey = keyText.trim();

  const startRelay = async () => {
    const relay = startIn(namespaces.relay, process.execPath, [path.join(runtime, 'relay', 'relay.mjs'), 'serve',
      '--host', '0.0.0.0', '--port', String(relayPort), '--cert', certificates.cert, '--key', certificates.key,
      '--public-url', `https://${relayName}`, '--data-dir', dataDir,
      // Without a port asked for, none: the relay would otherwise take the
      // HTTPS port's number, advertise its own addresses and be reached
      // past the delay proxies.
      ...(datagramPort ? ['--datagram-port', String(datagramPort), '--datagram-address', '127.0.0.1'] : ['--datagram-port', '0'])]);
    await until(() => /serving https/.test(relay.output) || relay.ended(), 'the relay to start');
    if (relay.ended()) throw new Error(`the relay did not start: ${relay.output}`);
    return relay;
  };
  let relay = await startRelay();
  for (const [namespace, relayAddress] of [[namespaces.studio, '10.231.1.2'], [namespaces.listener, '10.231.2.2']]) {
    const proxy = startIn(namespace, process.execPath, [path.join(here, 'delayProxy.mjs'), '127.0.0.1', '443', relayAddress,
      String(relayPort), options['delay-ms'], options['jitter-ms'], options['jitter-step-ms']]);
    await until(() => /delaying/.test(proxy.output) || proxy.ended(), 'a delay proxy to start');
    if (proxy.ended()) throw new Error(`a delay proxy did not start: ${proxy.output}`);
    if (datagramPort) await startDatagramProxy(namespace, relayAddress);
  }
  if (datagramPort) log(`datagrams on UDP port ${datagramPort}, through a delay proxy on each side`);
  const strangerOrigin = `https://${relayName}:${relayPort}`;
  const probe = async (namespace, ...args) => {
    const stranger = startIn(namespace, process.execPath, [path.join(here, 'probe.mjs'), ...args], { KELVORA_RELAY_CA: certificates.ca });
    await until(() => stranger.ended(), 'the stranger\'s requests', 60000);
    if (process.env.KELVORA_LAB_VERBOSE === '1') process.stdout.write(stranger.output);
    return JSON.parse(stranger.lines.at(-1) ?? '[]');
  };

  // The studio: a Bridge that reaches the relay through the impaired uplink,
  // and the plug-in's processor playing silence until the tone is asked for.
  const configDir = path.join(scratch, 'studio-config');
  await fs.mkdir(configDir, { mode: 0o700 });
  const bridge = await bridgeIn(namespaces.studio, {
    KELVORA_CONFIG_DIR: configDir,
    KELVORA_RELAY_URL: `https://${relayName}`,
    KELVORA_RELAY_KEY: studioKey,
    KELVORA_RELAY_CA: certificates.ca,
    KELVORA_RELAY_RETRY_MAX_MS: '2000',
  });
  await bridge.whenReady;
  const studio = startIn(namespaces.studio, studioProgram, ['--name', 'Lab tone', '--level', String(toneDb),
    '--frequency', String(toneHz), '--latency', String(targetMs), '--tone', tiersMode ? 'now' : 'on-signal'], {
    KELVORA_CONFIG_DIR: configDir,
    KELVORA_DISABLE_AUTOSTART: '1',
  });
  const studioState = () => {
    const last = studio.lines.at(-1);
    try { return last ? JSON.parse(last) : {}; } catch { return {}; }
  };
  const publicLink = await until(() => {
    const state = studioState();
    return state.connected && state.link?.startsWith(`https://${relayName}/`) && state.link;
  }, 'the plug-in to show the relay link', 60000);
  log(`the plug-in shows "${studioState().status}" with the relay's link`);

  if (tiersMode) {
    // The tier stages take the place of the page's: the page hears only
    // what it can decode.
    const { runTierStages } = await import('./tierStages.mjs');
    const passed = await runTierStages({
      namespaces, scratch, here, certificates, publicLink, configDir, studioProgram, startIn, until, readCounter, log,
      toneName: 'Lab tone', toneDb, targetMs, relayPort, seconds, scenarioSeconds: Number(options['scenario-seconds']),
      delayMs: Number(options['delay-ms']), jitterMs: Number(options['jitter-ms']),
      jitterStepMs: Number(options['jitter-step-ms']), startDatagramProxy: datagramPort ? startDatagramProxy : null,
    });
    if (!passed && options['audio-check'] === '1') exitCode = 1;
    log(`tier stages: ${passed ? 'every listener clean' : 'NOT every listener clean'}`);
  } else {
    // The listener: Chromium in its own namespace, trusting the lab's key.
    const launcher = path.join(scratch, 'chromium-in-namespace');
    await fs.writeFile(launcher, `#!/bin/sh\nexec ip netns exec ${namespaces.listener} ${chromiumPath} --ignore-certificate-errors-spki-list=${spkiHash} "$@"\n`, { mode: 0o700 });
    process.env.KELVORA_CHROMIUM = launcher;
    const { openRecordedPage, analyse } = await import('../e2e/playoutProbe.mjs');
    const { freshHealth, waitForOnset, waitForQuiet, watchForOnset } = await import('../e2e/listenPage.mjs');
    const listen = await openRecordedPage(publicLink);
    browser = listen;
    await listen.page.waitForFunction(() => window.kelvoraListen.health()?.channels.length === 1, null, { timeout: 30000 });
    await until(() => studioState().listeners === 1, 'the plug-in to count the listener');
    if (datagramPort) {
      // The way the listener's frames take is settled within a few seconds:
      // a data channel, or, with UDP blocked, the WebSocket (the page gives
      // a channel 4 s to open).
      const blocked = options['block-udp'] === '1';
      const note = await until(async () => {
        const latest = await listen.page.evaluate(() => window.kelvoraListen.transportNote());
        return latest?.transport === (blocked ? 'wss' : 'datachannel') && latest;
      }, `the listener's frames on ${blocked ? 'the WebSocket' : 'a data channel'}`, 20000).catch(() => null);
      log(note ? `the listener's frames on ${note.transport} (${note.reason}) ${(note.afterOpenMs / 1000).toFixed(1)} s after its socket opened`
        : `the listener's frames NOT on ${blocked ? 'the WebSocket' : 'a data channel'}`);
      if (!note || (blocked && note.afterOpenMs > 5000)) exitCode = 1;
    }
    log(`the plug-in counts ${studioState().listeners} listener`);
    // The page keeps its output silent for its first second of frames while
    // it settles (playout.worklet.js): a tone sent then is heard only once
    // that is over, which measures the start-up, not the path. The latency
    // is of a page that plays.
    await listen.page.waitForFunction(() => (window.kelvoraListen.health()?.playingSeconds ?? 0) >= 1, null, { timeout: 30000 });

    // Latency: the tone's first block entering the plug-in to its onset at
    // the page's output, watched for from before the tone starts.
    const watchAskedAt = Date.now();
    const onset = await watchForOnset(listen.page, 0.05, 30000);
    // How long the page took to start watching: a tone sent sooner would
    // have been sounding before the watch began.
    const armedAfterMs = Date.now() - watchAskedAt;
    studio.child.kill('SIGUSR1');
    const heardAt = await onset.heard();
    const toneStart = await until(() => studioState().toneStartMs, 'the studio to report the tone');
    const onsetLatencyMs = heardAt - toneStart;
    // The page's own figures as the tone came: a late onset with the lead at
    // the delay came late to the page, one with a larger lead was kept back
    // by it.
    const atOnset = await freshHealth(listen.page);
    log(`latency ${onsetLatencyMs.toFixed(0)} ms from the plug-in to the listener's output (target ${targetMs} ms; the page watched after ${armedAfterMs} ms; `
      + `its delay ${atOnset.delayMs.toFixed(0)} ms, lead ${atOnset.leadMs.toFixed(0)} ms, ${atOnset.waits} waits, ${atOnset.jumps} jumps)`);

    // What the listener hears, and what the relay sends to it meanwhile.
    await listen.page.waitForTimeout(2000);
    const egressBefore = await readCounter(namespaces.relay, 'wanl', 'tx_bytes');
    const egressStart = performance.now();
    const recording = await listen.recorder.record(seconds);
    const egressKbit = ((await readCounter(namespaces.relay, 'wanl', 'tx_bytes')) - egressBefore) * 8 / (performance.now() - egressStart);
    const figures = analyse(recording, { frequency: toneHz, amplitude: 10 ** (toneDb / 20) });
    const health = await listen.page.evaluate(() => window.kelvoraListen.health());
    const heardListeners = studioState().listeners;
    // The way the listener's frames came, and the uplink's, while it was heard.
    const transport = await listen.page.evaluate(() => window.kelvoraListen.frameTransport());
    // The Bridge's own words, its control port being the studio's: the
    // latest of what it logged about its data channel.
    const uplinkTransport = (bridge.output.match(/frames go to the relay as datagrams|frames go over the WebSocket/g) ?? []).at(-1)
      ?.includes('datagrams') ? 'datachannel' : 'wss';
    log(`transport: the listener's frames on ${transport}, the studio's uplink on ${uplinkTransport}`);
    // With a datagram port the frames must take it both ways, or, with UDP
    // blocked, the WebSocket: whatever else is judged.
    const expected = !datagramPort || options['block-udp'] === '1' ? 'wss' : 'datachannel';
    if (transport !== expected || uplinkTransport !== expected) {
      log(`transport NOT as expected (${expected} both ways)`);
      exitCode = 1;
    }
    log(`${figures.seconds.toFixed(1)} s heard: ${figures.departures} departures, peak ${figures.peakDb.toFixed(2)} dBFS (sent ${toneDb}), `
      + `residual ${figures.residualRmsDb.toFixed(1)} dBFS, recorder gaps ${figures.recorderGaps}`);
    // Why the page's delay is what it is: its waits for late frames, the
    // raises the jitter asked for, and what it concealed.
    const tierMessages = await listen.page.evaluate(() => window.kelvoraListen.tierMessages());
    log(`tier messages since the page loaded: ${tierMessages.map((message) => `${message.tier} (${message.reason})`).join(', ') || 'none'}`);
    const sum = (key) => health?.channels.reduce((total, channel) => total + channel[key], 0) ?? 0;
    log(`the page's delay ${health?.delayMs.toFixed(0) ?? '?'} ms (target ${health?.targetMs.toFixed(0) ?? '?'} ms, lead ${health?.leadMs.toFixed(0) ?? '?'} ms): `
      + `${health?.waits ?? '?'} waits (${health?.waitedMs.toFixed(0) ?? '?'} ms), ${health?.raises ?? '?'} raises, ${health?.jumps ?? '?'} jumps, `
      + `${sum('gaps')} gaps (${sum('concealedMs').toFixed(0)} ms concealed), ${sum('late')} late frames, `
      + `worst delivery spread ${health?.worstDeliverySpreadMs.toFixed(0) ?? '?'} ms`);
    if (options['audio-check'] === '1' && (figures.departures > 0 || Math.abs(figures.peakDb - toneDb) > 0.1)) exitCode = 1;

    // The latency again, now that the playout has met the path for the
    // whole recording (its delay raised by what the path asked for): the
    // tone stops, and once the page is quiet, starts anew. The summary
    // gives the larger of the two.
    studio.child.kill('SIGUSR2');
    await waitForQuiet(listen.page, 0.05, 30000);
    const againAskedAt = Date.now();
    const again = await watchForOnset(listen.page, 0.05, 30000);
    const againArmedAfterMs = Date.now() - againAskedAt;
    studio.child.kill('SIGUSR1');
    const heardAgainAt = await again.heard();
    const toneAgain = await until(() => studioState().toneStartMs > toneStart && studioState().toneStartMs, 'the studio to report the tone anew');
    const settledLatencyMs = heardAgainAt - toneAgain;
    log(`latency after the recording ${settledLatencyMs.toFixed(0)} ms (target ${targetMs} ms; the page watched after ${againArmedAfterMs} ms)`);
    const latencyMs = Math.max(onsetLatencyMs, settledLatencyMs);

    // A note written while the song plays reaches the producer through the
    // relay at the position heard, and the exported MIDI file with it.
    const { checkNote, studioReader } = await import('./noteStep.mjs');
    const readStudio = studioReader({ namespace: namespaces.studio, configDir, startIn, until, here });
    if (!await checkNote({ page: listen.page, readStudio, log })) exitCode = 1;

    if (options.faults === '1') {
      // An uplink outage of 5 s: the link stays, the status follows, the audio comes back.
      await setUplink(false);
      const cutAt = Date.now();
      await until(() => !studioState().connected, 'the plug-in to show the relay unavailable', 30000)
        .then(() => log(`uplink cut: the plug-in shows "${studioState().status}" after ${((Date.now() - cutAt) / 1000).toFixed(1)} s`));
      await until(() => Date.now() - cutAt >= 5000, 'five seconds', 10000);
      const silenceAfterCut = listen.page.waitForFunction(() => window.kelvoraListen.health()?.channels.every((c) => c.bufferMs === 0), null, { timeout: 20000 }).catch(() => {});
      await silenceAfterCut;
      const back = waitForOnset(listen.page, 0.05, 60000);
      await setUplink(true);
      const restoredAt = Date.now();
      const resumedAt = await back;
      await until(() => studioState().connected && studioState().link === publicLink, 'the same link after the outage', 60000);
      log(`uplink back: audio again after ${((resumedAt - restoredAt) / 1000).toFixed(1)} s, the same link, "${studioState().status}"`);

      // The relay restarts: the session resumes within its grace, the link survives.
      await relay.stop();
      const stoppedAt = Date.now();
      await until(() => !studioState().connected, 'the plug-in to show the relay unavailable', 30000);
      log(`relay stopped: the plug-in shows "${studioState().status}" after ${((Date.now() - stoppedAt) / 1000).toFixed(1)} s`);
      relay = await startRelay();
      const restartedAt = Date.now();
      await until(() => studioState().connected, 'the plug-in to show the relay again', 60000);
      const sameLink = studioState().link === publicLink;
      log(`relay restarted: the plug-in shows "${studioState().status}" after ${((Date.now() - restartedAt) / 1000).toFixed(1)} s, ${sameLink ? 'the same link' : 'a NEW link'}`);
      if (!sameLink) exitCode = 1;
      const resumed = await until(async () => (await listen.page.evaluate(() => window.kelvoraListen.health()?.channels[0]?.bufferMs ?? 0)) > 0,
        'the page to receive audio again', 60000).then(() => true, () => false);
      log(resumed ? `audio again ${((Date.now() - restartedAt) / 1000).toFixed(1)} s after the relay came back` : 'the page never received audio again');
      if (!resumed) exitCode = 1;
    }

    if (options.faults === '1') {
      // A stranger with a made-up studio key: refused, and nothing relayed.
      const strangerConfig = path.join(scratch, 'stranger-config');
      await fs.mkdir(strangerConfig, { mode: 0o700 });
      const impostor = await bridgeIn(namespaces.stranger, {
        KELVORA_CONFIG_DIR: strangerConfig,
        KELVORA_RELAY_URL: strangerOrigin,
        KELVORA_RELAY_KEY: crypto.randomBytes(32).toString('base64url'),
        KELVORA_RELAY_CA: certificates.ca,
      });
      const refused = await until(() => /refused the studio key/.test(impostor.output), 'the wrong key to be refused', 30000).then(() => true, () => false);
      const impostorConnected = /relay connected/.test(impostor.output);
      await impostor.close();
      log(`wrong studio key: ${refused && !impostorConnected ? 'refused, nothing relayed' : 'NOT refused'}`);
      if (!refused || impostorConnected) exitCode = 1;

      // Guessing links: a few misses, then the stranger's address is slowed
      // down, while the listener (another address) keeps listening.
      const guesses = await probe(namespaces.stranger, 'guess', strangerOrigin, '14');
      const firstSlowed = guesses.indexOf(429);
      const stillPlaying = await listen.page.evaluate(() => window.kelvoraListen.health()?.channels[0]?.bufferMs ?? 0) > 0;
      log(`link guessing: ${guesses.filter((status) => status === 404).length} misses, then ${firstSlowed >= 0 ? `429 from guess ${firstSlowed + 1}` : 'NEVER slowed'}; the listener ${stillPlaying ? 'still hears' : 'hears NOTHING'}`);
      if (firstSlowed < 0 || guesses.some((status) => status !== 404 && status !== 429) || !stillPlaying) exitCode = 1;

      // The producer rotates the link: the open page stops, the plug-in shows
      // the new link, and the old one is gone.
      const rotate = startIn(namespaces.studio, process.execPath, [path.join(runtime, 'bridge', 'launcher.mjs'), 'relay', 'rotate'], { KELVORA_CONFIG_DIR: configDir });
      await until(() => rotate.ended(), 'the rotate command', 30000);
      const stopped = await listen.page.waitForFunction(() => (window.kelvoraListen.health()?.channels.length ?? 0) === 0, null, { timeout: 30000 })
        .then(() => true, () => false);
      const newLink = await until(() => studioState().connected && studioState().link !== publicLink && studioState().link, 'the plug-in to show the new link', 30000)
        .then((link) => link, () => '');
      // Asked from the listener's place: the stranger's address is slowed down by now.
      const oldLinkStatus = (await probe(namespaces.listener, 'get', publicLink))[0];
      log(`rotated link (exit ${rotate.child.exitCode}): the open page ${stopped ? 'stopped' : 'did NOT stop'}, the plug-in shows ${newLink ? 'a new link' : 'NO new link'}, the old link answers ${oldLinkStatus}`);
      if (rotate.child.exitCode !== 0 || !stopped || !newLink || oldLinkStatus !== 410) exitCode = 1;

      // The producer puts a PIN on the new link: guessing it is slowed down
      // as guessing links is (asked from the listener's place, whose page has
      // stopped; the stranger's address is slowed down by now).
      const [pinSet] = await probe(namespaces.studio, 'set-pin', configDir, '482913');
      const asksPin = await until(async () => (await probe(namespaces.listener, 'guess-pin', newLink, '1'))[0] === 403,
        'the new link to ask for the PIN', 30000).then(() => true, () => false);
      const pinGuesses = asksPin ? await probe(namespaces.listener, 'guess-pin', newLink, '14') : [];
      const pinSlowed = pinGuesses.indexOf(429);
      // The first wrong PIN was the one that showed the link asks for a PIN.
      log(`PIN guessing (PIN set: ${pinSet}): ${pinGuesses.filter((status) => status === 403).length + 1} wrong PINs refused, then `
        + `${pinSlowed >= 0 ? `429 from guess ${pinSlowed + 2}` : 'NEVER slowed'}`);
      if (pinSet !== 200 || !asksPin || pinSlowed < 0 || pinGuesses.some((status) => status !== 403 && status !== 429)) exitCode = 1;
    }

    process.stdout.write(`wan-lab: ${heardListeners} listeners, ${figures.departures} departures, latency ${latencyMs.toFixed(0)} ms (target ${targetMs} ms), relay egress ${egressKbit.toFixed(0)} kbit/s, transport ${transport}\n`);
  }
} catch (error) {
  exitCode = 1;
  log(`failed: ${error.message}`);
  // What the listener's page shows and reports, to tell a network fault from a playout one.
  const page = await browser?.page.evaluate(() => ({
    status: document.getElementById('status')?.textContent,
    ended: window.kelvoraListen.ended?.(),
    context: window.kelvoraListen.context?.state,
    stats: window.kelvoraListen.stats,
    health: window.kelvoraListen.health(),
  })).catch(() => null);
  if (page) log(`the page: ${JSON.stringify(page)}`);
} finally {
  await browser?.close().catch(() => {});
  await Promise.all([...processes.map((proc) => proc.stop()), ...bridges.map((bridge) => bridge.close())]);
  if (process.env.KELVORA_LAB_VERBOSE === '1') {
    // Links are the listeners' keys: only their places are shown.
    const outputs = [...processes.map((proc) => [proc.child.spawnargs.slice(3, 5).join(' '), proc.output]),
      ...bridges.map((bridge) => [`the Bridge in ${bridge.child.spawnargs[3]}`, bridge.output])];
    for (const [what, output] of outputs) process.stdout.write(`--- ${what}\n${output.replace(/\/(l|listen)\/[A-Za-z0-9_-]+/g, '/$1/<id>')}\n`);
  }
  await fs.rm(scratch, { recursive: true, force: true });
}
process.exit(exitCode);
