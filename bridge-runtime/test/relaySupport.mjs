// What the relay's suites share: a throw-away certificate authority
// and a certificate for 127.0.0.1 and localhost made with the openssl
// command, the relay and the Bridge launched as their own processes (the
// Bridge trusting that authority through KELVORA_RELAY_CA), and listener
// sockets that come from the page's origin as a browser would.
import { execFile, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import WebSocket from 'ws';
import { launchHeadlessChromium } from '../e2e/chromiumBrowser.mjs';
import { keepReporting } from '../e2e/pluginReports.mjs';
import { opened } from '../e2e/relayClients.mjs';
import { streamTone } from '../e2e/toneStream.mjs';
import { makeCertificates } from '../lab/certificates.mjs';
import { eventually, launchTestBridge, temporaryDirectory, udpSender } from './support.mjs';

const run = promisify(execFile);
const packageRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const relayPath = path.join(packageRoot, 'relay', 'relay.mjs');
export { launcherPath } from '../e2e/bridgeProcess.mjs';

// A place for one test's relay: its certificates and data directory.
// Removed when the test ends, once the relays started there have stopped
// (a relay still running would write its files into it meanwhile).
export async function relayPlace(t) {
  const dir = await temporaryDirectory();
  const relays = new Set();
  t.after(async () => {
    for (const child of relays) {
      if (child.exitCode !== null || child.signalCode !== null) continue;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGKILL');
      await exited;
    }
    await fs.rm(dir, { recursive: true, force: true, maxRetries: 5 });
  });
  const certificates = await makeCertificates(dir);
  return { dir, dataDir: path.join(dir, 'relay-data'), certificates, relays };
}

export async function relayCommand(dataDir, ...args) {
  const { stdout } = await run(process.execPath, [relayPath, ...args, '--data-dir', dataDir]);
  return stdout;
}

export async function addStudio(place, name = 'studio') {
  return (await relayCommand(place.dataDir, 'add-studio', name)).trim();
}

function track(t, child, what, pattern) {
  const proc = { child, output: '' };
  child.stdout.on('data', (data) => { proc.output += data; });
  child.stderr.on('data', (data) => { proc.output += data; });
  proc.ended = () => child.exitCode !== null || child.signalCode !== null;
  proc.stop = async (signal = 'SIGTERM') => {
    if (!proc.ended()) {
      child.kill(signal);
      await eventually(() => proc.ended(), { timeoutMs: 10000, what: `${what} to stop` });
    }
  };
  t.after(() => { if (!proc.ended()) child.kill('SIGKILL'); });
  return eventually(() => proc.ended() || pattern.test(proc.output), { timeoutMs: 15000, what: `${what} to start` }).then(() => proc);
}

// `relay.mjs serve` over TLS on 127.0.0.1; port 0 lets the system choose.
export async function startRelay(t, place, { port = 0, args = [] } = {}) {
  const { cert, key } = place.certificates;
  const child = spawn(process.execPath, [relayPath, 'serve', '--cert', cert, '--key', key, '--port', String(port),
    '--data-dir', place.dataDir, ...args], { stdio: ['ignore', 'pipe', 'pipe'], env: { PATH: process.env.PATH, HOME: process.env.HOME } });
  place.relays?.add(child);
  const relay = await track(t, child, 'the relay', /serving https on 127\.0\.0\.1:\d+/);
  const match = /serving https on 127\.0\.0\.1:(\d+)/.exec(relay.output);
  if (!match) throw new Error(`the relay did not start: ${relay.output}`);
  relay.port = Number(match[1]);
  relay.origin = `https://127.0.0.1:${relay.port}`;
  return relay;
}

// The launcher as the autostart runs it, with a relay configured through
// the environment and a short back-off cap, so reconnections come quickly;
// without a relay, the Bridge alone. Closed when the test ends.
export function launchBridge(t, { relay, key, place, env = {} }) {
  const relayEnv = relay ? { KELVORA_RELAY_URL: relay.origin, KELVORA_RELAY_KEY: key, KELVORA_RELAY_CA: place.certificates.ca } : {};
  return launchTestBridge(t, { env: { ...relayEnv, KELVORA_RELAY_RETRY_MAX_MS: '400', ...env } });
}

export function connectedStatus(bridge) {
  return eventually(async () => {
    const status = await bridge.status();
    return status.state === 'connected' && status;
  }, { timeoutMs: 15000, what: 'the Bridge to be connected to the relay' });
}

// A listener socket at a relay link; records what it receives and how it
// closed (each tier notice with the number of frames that came before it;
// the notes' messages apart).
// Resolves once open, or with the refusal's status code.
// Float frames unless another tier is asked for.
// query: more of the socket's query ("&datagrams=1").
export function openRelayListener(t, link, { ca, origin = new URL(link).origin, headers = {}, tier = 'pcm-32f', localAddress, query = '' } = {}) {
  const socket = new WebSocket(`${link.replace(/^http/, 'ws')}ws?tier=${tier}${query}`, { origin, ca, headers, localAddress });
  // arrivals: when each of `frames` came (performance.now()).
  const listener = { socket, channels: [], notices: [], notes: [], tiers: [], frames: [], arrivals: [], closeCode: null, status: null };
  socket.on('message', (data, isBinary) => {
    if (isBinary) {
      listener.arrivals.push(performance.now());
      return listener.frames.push(data);
    }
    const message = JSON.parse(data.toString());
    if (message.type === 'channels') listener.channels.push(message);
    // With the count of frames before it.
    else if (message.type === 'tier') listener.tiers.push({ ...message, after: listener.frames.length });
    else if (['note', 'notes', 'noteRefused'].includes(message.type)) listener.notes.push(message);
    else listener.notices.push(message);
  });
  socket.on('close', (code) => { listener.closeCode = code; });
  t.after(() => socket.terminate());
  return opened(socket, listener);
}

// A GET (or other request) over HTTPS trusting the test authority, from
// another loopback address when localAddress says so.
export function httpsRequest(url, { ca, method = 'GET', headers = {}, body, localAddress } = {}) {
  return import('node:https').then(({ default: https }) => new Promise((resolve, reject) => {
    const request = https.request(url, { method, ca, headers, localAddress }, (response) => {
      const parts = [];
      response.on('data', (part) => parts.push(part));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(parts).toString('utf8') }));
      response.on('error', reject);
    });
    request.on('error', reject);
    request.end(body);
  }));
}

// Carries what `from` sends to `to` at most bitsPerSecond (a token bucket
// refilled by the clock), holding `from` back while more than a quarter of
// a second's worth waits, as a thin line's queue backs up into the sender's
// socket. The bucket holds a quarter of a second too, so a busy machine that
// runs the timer late still gets the rate, not less. The line's clock is the
// wall's, or one the test keeps (the audio it has sent, say), so that a test
// falling behind real time slows the line with it.
function throttled(from, to, bitsPerSecond, clock = () => performance.now()) {
  const bytesPerMs = bitsPerSecond / 8000;
  const burst = Math.max(4096, bytesPerMs * 250);
  const highWater = burst;
  const waiting = [];
  let queued = 0;
  // Full at the start: a handshake goes through before the line's clock runs.
  let credit = burst;
  let last = clock();
  from.on('data', (chunk) => {
    waiting.push(chunk);
    queued += chunk.length;
    if (queued > highWater) from.pause();
  });
  const timer = setInterval(() => {
    const now = clock();
    credit = Math.min(burst, credit + (now - last) * bytesPerMs);
    last = now;
    while (waiting.length > 0 && credit >= 1) {
      const chunk = waiting[0];
      const part = chunk.subarray(0, Math.floor(credit));
      if (part.length === chunk.length) waiting.shift();
      else waiting[0] = chunk.subarray(part.length);
      credit -= part.length;
      queued -= part.length;
      to.write(part);
    }
    if (queued <= highWater && from.isPaused()) from.resume();
  }, 5);
  const stop = () => clearInterval(timer);
  from.once('close', stop);
  to.once('close', stop);
}

// The network path between a Bridge and its relay (or a listener and its
// server), on loopback: a TCP forwarder that counts what goes up it, can
// carry each way at a limited rate (up: from the connecting side), and can
// go silent (a cut cable, a NAT that forgot the connection: nothing
// arrives, nothing is closed) and come back.
export async function networkPath(t, targetPort, { upBitsPerSecond = 0, downBitsPerSecond = 0, clock } = {}) {
  const { default: net } = await import('node:net');
  const path = { silent: false, pairs: new Set(), held: new Set(), bytesUp: 0 };
  const server = net.createServer((client) => {
    client.on('error', () => {});
    if (path.silent) {
      path.held.add(client);
      client.pause();
      return;
    }
    const upstream = net.connect(targetPort, '127.0.0.1');
    upstream.on('error', () => {});
    const pair = { client, upstream };
    path.pairs.add(pair);
    client.on('data', (chunk) => { path.bytesUp += chunk.length; });
    if (upBitsPerSecond > 0) throttled(client, upstream, upBitsPerSecond, clock);
    else client.pipe(upstream);
    if (downBitsPerSecond > 0) throttled(upstream, client, downBitsPerSecond, clock);
    else upstream.pipe(client);
    const end = () => {
      path.pairs.delete(pair);
      client.destroy();
      upstream.destroy();
    };
    client.once('close', end);
    upstream.once('close', end);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  path.port = server.address().port;
  path.cut = () => {
    path.silent = true;
    for (const { client, upstream } of path.pairs) {
      client.unpipe(upstream);
      upstream.unpipe(client);
      client.pause();
      upstream.pause();
    }
  };
  // The path is back: what was held never got through.
  path.restore = () => {
    path.silent = false;
    for (const client of path.held) client.destroy();
    path.held.clear();
    for (const pair of path.pairs) {
      pair.client.destroy();
      pair.upstream.destroy();
    }
  };
  t.after(() => {
    path.restore();
    server.close();
  });
  return path;
}

// Chromium's argument that has it trust the place's server certificate by
// its public key.
export async function trustArgument(place) {
  const pem = await fs.readFile(place.certificates.cert, 'utf8');
  const spki = new crypto.X509Certificate(pem).publicKey.export({ type: 'spki', format: 'der' });
  return `--ignore-certificate-errors-spki-list=${crypto.createHash('sha256').update(spki).digest('base64')}`;
}

// Headless Chromium, muted, trusting the place's server certificate by its
// public key alone (as a browser trusts a real one); closed when the test
// ends.
export async function relayBrowser(t, place) {
  const browser = await launchHeadlessChromium({ args: ['--mute-audio', await trustArgument(place)] });
  t.after(() => browser.close());
  return browser;
}

// A relay, a Bridge connected to it, and one instance reporting "Voz" at
// 80 ms that streams a -6 dBFS 1 kHz tone to it: what a listener at the
// public link hears. Returns { place, relay, bridge, link }.
export async function toneThroughRelay(t, { id, relayArgs = [], bridgeEnv = {} }) {
  const place = await relayPlace(t);
  const key = await addStudio(place);
  const relay = await startRelay(t, place, { args: relayArgs });
  const bridge = await launchBridge(t, { relay, key, place, env: bridgeEnv });
  const { link } = await connectedStatus(bridge);
  await keepReporting(t, async () => {
    const reported = await bridge.request(`/api/plugin/${id}`, { method: 'POST', body: { enabled: true, present: true, latencyMs: 80, name: 'Voz' } });
    if (reported.status !== 200) throw new Error(`the report was answered ${reported.status}`);
  });
  const tone = streamTone(await udpSender(t), bridge.ports.udp, { id });
  t.after(() => tone.stop());
  return { place, relay, bridge, link };
}
