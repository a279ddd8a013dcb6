// Prints how a launched Bridge holds up while 1,000 slow clients hold
// connections: the time the plug-in's control pass takes (a status request
// and a report, each on a fresh connection, as the plug-in makes them) with
// no one else around and then while the slow clients sit on the listen port
// and on the control port; how many of 128 WebSocket listeners stay
// connected meanwhile and what the 129th gets; and the Bridge's RSS.
// A slow client sends half a request and then a header line a second, and
// comes back a second after the Bridge drops it; the slow clients run in a
// process of their own, so that the measuring one only measures. Every phase
// is bounded in time and every client count is fixed.
//   node bench/connections.mjs
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import WebSocket from 'ws';
import { launchBridge } from '../e2e/bridgeProcess.mjs';

const slowClients = 1000;
const listeners = 128;
const phaseMs = 8000;
const sampleEveryMs = 50;
const baselineSamples = 100;
const reconnectDelayMs = 1000;
const neededDescriptors = slowClients + listeners + 200;

const slowClientsRole = '--slow-clients';

// Node raises its own soft descriptor limit to the hard one at start-up,
// and a shell it starts inherits that: what the shell reports is what this
// process (and the Bridge it launches) may open.
function descriptorLimit() {
  const text = spawnSync('sh', ['-c', 'ulimit -n'], { encoding: 'utf8' }).stdout.trim();
  return text === 'unlimited' ? Infinity : Number(text);
}
if (descriptorLimit() < neededDescriptors) {
  console.error(`needs ${neededDescriptors} descriptors, the hard limit allows ${descriptorLimit()}: raise it (ulimit -Hn) and run again`);
  process.exit(1);
}

async function rssMiB(pid) {
  try {
    const status = await fs.readFile(`/proc/${pid}/status`, 'utf8');
    return (Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]) / 1024).toFixed(1);
  } catch {
    return 'n/a';
  }
}

// One request on a fresh connection; resolves with its duration in ms, or
// with the error's code.
function timedRequest(port, token, method, pathname, body) {
  const started = performance.now();
  return new Promise((resolve) => {
    const request = http.request({
      host: '127.0.0.1',
      port,
      method,
      path: pathname,
      agent: false,
      timeout: 5000,
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
    }, (response) => {
      response.resume();
      response.on('end', () => resolve(response.statusCode === 200 ? performance.now() - started : `HTTP ${response.statusCode}`));
    });
    request.on('timeout', () => request.destroy(new Error('timeout')));
    request.on('error', (error) => resolve(error.code ?? error.message));
    request.end(body);
  });
}

// The plug-in's pass: the status, then the report.
async function controlPass(bridge) {
  const report = JSON.stringify({ enabled: true, present: true, latencyMs: 60, faderMaster: false, name: 'Bench' });
  const status = await timedRequest(bridge.ports.control, bridge.token, 'GET', '/api/public-status');
  const posted = await timedRequest(bridge.ports.control, bridge.token, 'POST', `/api/plugin/${'0'.repeat(31)}1`, report);
  return [status, posted];
}

function summary(samples) {
  const times = samples.filter((value) => typeof value === 'number').sort((a, b) => a - b);
  const failed = samples.filter((value) => typeof value !== 'number');
  const failures = failed.length ? `${failed.length} (${[...new Set(failed)].join(', ')})` : '0';
  const at = (q) => (times.length ? times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(1) : '-');
  return `${samples.length} requests: median ${at(0.5)} ms, p95 ${at(0.95)} ms, max ${times.length ? times.at(-1).toFixed(1) : '-'} ms, failed ${failures}`;
}

function slowClient(port, state) {
  if (!state.running) return;
  const socket = net.connect({ port, host: '127.0.0.1' });
  let dribble;
  socket.on('connect', () => {
    state.open.add(socket);
    socket.write(`GET /listen/slow HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n`);
    dribble = setInterval(() => socket.write('X-Slow: 1\r\n'), 1000);
  });
  socket.on('error', () => {});
  socket.on('close', () => {
    clearInterval(dribble);
    if (!state.open.delete(socket) || !state.running) return;
    ++state.dropped;
    setTimeout(() => slowClient(port, state), reconnectDelayMs);
  });
}

// Run as `connections.mjs --slow-clients <port> <ms>`: holds the slow
// clients for that long, then prints what it saw as JSON.
async function runSlowClients(port, durationMs) {
  const state = { running: true, dropped: 0, open: new Set() };
  for (let i = 0; i < slowClients; ++i) slowClient(port, state);
  const heldCounts = [];
  const end = Date.now() + durationMs;
  while (Date.now() < end) {
    await sleep(100);
    heldCounts.push(state.open.size);
  }
  state.running = false;
  for (const socket of state.open) socket.destroy();
  const held = heldCounts.sort((a, b) => a - b)[Math.floor(heldCounts.length / 2)];
  process.stdout.write(JSON.stringify({ dropped: state.dropped, held }));
}

async function underSlowClients(bridge, port) {
  const clients = spawn(process.execPath, [fileURLToPath(import.meta.url), slowClientsRole, String(port), String(phaseMs + 1000)], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const stopClients = () => clients.kill('SIGTERM');
  process.on('exit', stopClients);
  let report = '';
  clients.stdout.on('data', (data) => { report += data; });
  const exited = new Promise((resolve) => clients.once('exit', resolve)).then(() => process.off('exit', stopClients));
  await sleep(1000); // let them arrive before measuring
  const samples = [];
  const end = Date.now() + phaseMs;
  while (Date.now() < end) {
    samples.push(...await controlPass(bridge));
    await sleep(sampleEveryMs);
  }
  await exited;
  return { samples, ...JSON.parse(report) };
}

function openListeners(bridge, link, count) {
  const url = `${link.replace(/^http/, 'ws')}ws`;
  const origin = new URL(link).origin;
  return Promise.all(Array.from({ length: count }, () => new Promise((resolve) => {
    const socket = new WebSocket(url, { origin });
    socket.once('open', () => resolve({ socket, result: 'open' }));
    socket.once('unexpected-response', (request, response) => resolve({ socket, result: response.statusCode }));
    socket.once('error', (error) => resolve({ socket, result: error.code ?? error.message }));
  })));
}

if (process.argv[2] === slowClientsRole) {
  await runSlowClients(Number(process.argv[3]), Number(process.argv[4]));
  process.exit(0);
}

// Interrupted, the script still ends its Bridge on the way out; should it
// die outright, the Bridge ends itself soon after.
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => process.exit(1));
const bridge = await launchBridge({ env: { KELVORA_BRIDGE_IDLE_EXIT_S: '30' } });
try {
  console.log(`machine: ${os.cpus().length} cores, node ${process.version}, descriptor limit ${descriptorLimit()}`);
  console.log(`Bridge RSS at start: ${await rssMiB(bridge.pid)} MiB`);

  const baseline = [];
  for (let i = 0; i < baselineSamples / 2; ++i) baseline.push(...await controlPass(bridge));
  console.log(`control pass, nobody else connected:         ${summary(baseline)}`);

  const link = await bridge.link();
  const opened = await openListeners(bridge, link, listeners);
  const extra = await openListeners(bridge, link, 1);
  console.log(`listeners: ${opened.filter(({ result }) => result === 'open').length} of ${listeners} connected; the ${listeners + 1}th got ${extra[0].result}`);

  for (const [where, port] of [['listen', bridge.ports.listen], ['control', bridge.ports.control]]) {
    const { samples, dropped, held } = await underSlowClients(bridge, port);
    const stillOpen = opened.filter(({ socket }) => socket.readyState === WebSocket.OPEN).length;
    console.log(`control pass, ${slowClients} slow clients on the ${where} port: ${summary(samples)}`);
    console.log(`  slow clients connected (median; accepted or still in the accept queue): ${held}, dropped by the Bridge: ${dropped}; listeners still connected: ${stillOpen} of ${listeners}`);
    console.log(`  Bridge RSS: ${await rssMiB(bridge.pid)} MiB`);
  }
  for (const { socket } of [...opened, ...extra]) socket.terminate();
} finally {
  await bridge.close();
}
