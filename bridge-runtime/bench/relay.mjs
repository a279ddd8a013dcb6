// Prints what the public relay delivers: a real relay (serving TLS with a
// throw-away certificate) and a real Bridge (with its uplink) run as their
// own processes on 127.0.0.1; for each listener count, that many WebSocket
// listeners open the public link and the bench sends, in real time, every
// instance's 480-frame packets (one per 10 ms at 48 kHz) to the Bridge over
// UDP. The first sample of each packet carries the wall-clock millisecond
// it was sent at (modulo 10^6, exact in a float), so a listener can tell
// how long it took. Printed per run: frames per second the listeners
// received in all, the loss, the latency from the datagram's send to a
// listener's receipt (median, p95, max over every listener, to the
// millisecond), and the relay's CPU share and RSS. The listeners live in a
// process of their own. Each run is bounded in time.
//   node bench/relay.mjs [--seconds 5] [--instances 4] [--listeners 1,16,64,128]
import { execFile, spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs, promisify } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';
import WebSocket from 'ws';
import { writePacket } from '../bridge/packet.mjs';
import { makeCertificates } from '../lab/certificates.mjs';
import { launchBridge } from '../e2e/bridgeProcess.mjs';
import { stopProcess, until } from '../e2e/processes.mjs';
import { frameHeaderSize } from '../shared/listenWire.js';

const { values: options } = parseArgs({
  options: {
    seconds: { type: 'string', default: '5' },
    instances: { type: 'string', default: '4' },
    listeners: { type: 'string', default: '1,16,64,128' },
    'listener-process': { type: 'boolean', default: false },
  },
});
const seconds = Math.min(60, Math.max(1, Number(options.seconds)));
const instances = Math.min(64, Math.max(1, Number(options.instances)));
const listenerCounts = options.listeners.split(',').map(Number).filter((n) => n >= 1 && n <= 128);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const run = promisify(execFile);
const clockTicksPerSecond = 100;
const packetMs = 10;

const waitFor = (check, what, timeoutMs = 15000) => until(check, { what, timeoutMs, intervalMs: 20 });

function startProcess(args, env) {
  const child = spawn(process.execPath, args, { env: { PATH: process.env.PATH, HOME: process.env.HOME, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = { child, output: '' };
  child.stdout.on('data', (data) => { proc.output += data; });
  child.stderr.on('data', (data) => { proc.output += data; });
  return proc;
}

async function cpuTicks(pid) {
  const fields = (await fs.readFile(`/proc/${pid}/stat`, 'utf8')).split(') ')[1].split(' ');
  return Number(fields[11]) + Number(fields[12]);
}

async function rssMiB(pid) {
  const match = /VmRSS:\s+(\d+) kB/.exec(await fs.readFile(`/proc/${pid}/status`, 'utf8'));
  return Number(match[1]) / 1024;
}

function percentile(sorted, p) {
  return sorted.length === 0 ? NaN : sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
}

async function main() {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'kelvora-relay-bench-'));
  const certificates = await makeCertificates(dir);
  const dataDir = path.join(dir, 'data');
  const key = (await run(process.execPath, [path.join(root, 'relay', 'relay.mjs'), 'add-studio', 'bench', '--data-dir', dataDir])).stdout.trim();
  const relay = startProcess([path.join(root, 'relay', 'relay.mjs'), 'serve', '--cert', certificates.cert, '--key', certificates.key,
    '--port', '0', '--data-dir', dataDir], {});
  const relayPort = Number((await waitFor(() => /serving https on 127\.0\.0\.1:(\d+)/.exec(relay.output), 'the relay'))[1]);
  const bridge = await launchBridge({
    env: { KELVORA_RELAY_URL: `https://127.0.0.1:${relayPort}`, KELVORA_RELAY_KEY: key, KELVORA_RELAY_CA: certificates.ca },
  });
  const udpPort = bridge.ports.udp;
  const control = async (pathname, body) => (await bridge.request(pathname, body && { method: 'POST', body })).json();
  const ids = Array.from({ length: instances }, (_, n) => (n + 1).toString(16).padStart(32, '0'));
  const report = () => Promise.all(ids.map((id, n) => control(`/api/plugin/${id}`, { enabled: true, present: true, latencyMs: 60, name: `Track ${n + 1}` })));
  await report();
  const { link } = await waitFor(async () => {
    const status = await control('/api/public-status');
    return status.state === 'connected' && status;
  }, 'the relay broadcast');

  const sender = dgram.createSocket('udp4');
  await new Promise((resolve) => sender.bind(0, '127.0.0.1', resolve));
  let sequence = 0;

  console.log(`${instances} instances, ${seconds} s per run, 480-frame packets every ${packetMs} ms per instance; load average ${os.loadavg()[0].toFixed(1)}`);
  console.log('listeners  frames/s received  loss %  latency ms median  p95     max   relay CPU %  relay RSS MiB');
  for (const count of listenerCounts) {
    const child = spawn(process.execPath, [fileURLToPath(import.meta.url), '--listener-process'], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
    const fromChild = [];
    child.on('message', (message) => fromChild.push(message));
    child.send({ link, count, ca: certificates.caText });
    await waitFor(() => fromChild.some((message) => message.type === 'open'), `${count} listeners to open`, 30000);
    await waitFor(async () => (await control('/api/public-status')).listeners === count, `${count} listeners at the Bridge`);

    child.send({ type: 'count' });
    const cpuBefore = await cpuTicks(relay.child.pid);
    const started = performance.now();
    const packets = Math.round((seconds * 1000) / packetMs);
    let lastReport = Date.now();
    for (let p = 0; p < packets; ++p) {
      const seq = sequence++;
      const stamp = Date.now() % 1e6;
      for (const id of ids) {
        const datagram = writePacket({ instanceId: id, sampleRate: 48000, sequence: seq, frameCount: 480, channelName: 'Track', sample: (i) => (i === 0 ? stamp : 0) });
        sender.send(datagram, udpPort, '127.0.0.1');
      }
      if (Date.now() - lastReport >= 1000) {
        lastReport = Date.now();
        report();
      }
      await sleep(Math.max(0, started + (p + 1) * packetMs - performance.now()));
    }
    const expected = packets * instances;
    let done = null;
    await waitFor(async () => {
      child.send({ type: 'progress' });
      await sleep(100);
      done = fromChild.findLast((message) => message.type === 'progress') ?? null;
      return (done && done.frames >= expected * count) || performance.now() - started > seconds * 1000 + 3000;
    }, 'the last frames', 10000);
    child.send({ type: 'report' });
    done = await waitFor(() => fromChild.find((message) => message.type === 'report'), 'the listeners\' report');
    const elapsed = (performance.now() - started) / 1000;
    const cpu = ((await cpuTicks(relay.child.pid)) - cpuBefore) / clockTicksPerSecond / elapsed * 100;
    const received = done.frames;
    const latencies = done.latencies;
    const loss = 100 * (1 - received / (expected * count));
    console.log(`${String(count).padStart(9)}  ${String(Math.round(received / (seconds))).padStart(17)}  ${loss.toFixed(2).padStart(6)}`
      + `  ${percentile(latencies, 0.5).toFixed(1).padStart(17)}  ${percentile(latencies, 0.95).toFixed(1).padStart(6)}`
      + `  ${latencies.at(-1)?.toFixed(1).padStart(6)}  ${cpu.toFixed(1).padStart(11)}  ${(await rssMiB(relay.child.pid)).toFixed(1).padStart(13)}`);
    child.kill('SIGTERM');
    await waitFor(async () => (await control('/api/public-status')).listeners === 0, 'the listeners to leave');
  }
  sender.close();
  await bridge.close();
  await stopProcess(relay.child);
  await fs.rm(dir, { recursive: true, force: true });
}

// The listeners' process: opens them, counts frames and latencies from
// the moment it is told to, and reports when asked.
function listenerProcess() {
  const state = { counting: false, frames: 0, latencies: [] };
  process.on('message', async (message) => {
    if (message.link) {
      const { link, count, ca } = message;
      for (let i = 0; i < count; ++i) {
        // Float frames: the first sample carries the send time.
        const socket = new WebSocket(`${link.replace(/^http/, 'ws')}ws?tier=pcm-32f`, { origin: new URL(link).origin, ca });
        socket.on('message', (data, binary) => {
          if (!binary || !state.counting) return;
          ++state.frames;
          state.latencies.push((Date.now() % 1e6 - data.readFloatLE(frameHeaderSize) + 1e6) % 1e6);
        });
        socket.on('error', () => {});
        await new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); });
      }
      process.send({ type: 'open' });
    } else if (message.type === 'count') {
      state.counting = true;
    } else if (message.type === 'progress') {
      process.send({ type: 'progress', frames: state.frames });
    } else if (message.type === 'report') {
      process.send({ type: 'report', frames: state.frames, latencies: [...state.latencies].sort((a, b) => a - b) });
    }
  });
}

if (options['listener-process']) listenerProcess();
else main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
