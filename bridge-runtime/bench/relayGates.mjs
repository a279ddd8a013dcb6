// Prints how the relay's gates hold up, against a real relay process (TLS
// with a throw-away certificate, its connection cap as small as its flags
// make it: 259) on loopback, strangers spread over loopback addresses:
//  - PIN guessing from many addresses at one link: how many wrong PINs the
//    relay checked and how many it refused unread in --seconds, and what
//    the lock-out schedule leaves a guesser per day;
//  - newcomers while strangers hold the cap with half-open TLS handshakes
//    and PIN bodies they never finish: how long a newcomer's /healthz
//    takes, and how long the relay lets a stranger's handshake linger.
// Every loop is bounded in count and in time.
//   node bench/relayGates.mjs [--seconds 5] [--addresses 273]
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';
import { parseArgs, promisify } from 'node:util';
import WebSocket from 'ws';
import { makeCertificates } from '../lab/certificates.mjs';
import { stopProcess, until } from '../e2e/processes.mjs';
import { pinBudgetDefaults } from '../relay/rateLimit.mjs';

const { values: options } = parseArgs({ options: { seconds: { type: 'string', default: '5' }, addresses: { type: 'string', default: '273' } } });
const seconds = Math.min(60, Math.max(1, Number(options.seconds)));
const addressCount = Math.min(1000, Math.max(1, Number(options.addresses)));
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const run = promisify(execFile);
const cap = 259;
const address = (i) => `127.0.${10 + Math.floor(i / 200)}.${1 + (i % 200)}`;

function request(port, ca, pathname, { method = 'GET', body, localAddress } = {}) {
  return new Promise((resolve) => {
    const started = performance.now();
    const req = https.request({ host: '127.0.0.1', port, path: pathname, method, ca, localAddress, agent: false, timeout: 15000,
      headers: body ? { 'Content-Type': 'application/x-www-form-urlencoded' } : {} }, (response) => {
      response.resume();
      response.on('end', () => resolve({ status: response.statusCode, ms: performance.now() - started }));
    });
    req.on('timeout', () => req.destroy());
    req.on('error', () => resolve({ status: null, ms: performance.now() - started }));
    req.end(body);
  });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'kelvora-gates-bench-'));
  const certificates = await makeCertificates(dir);
  const ca = await fs.readFile(certificates.ca);
  const dataDir = path.join(dir, 'data');
  const relayPath = path.join(root, 'relay', 'relay.mjs');
  const key = (await run(process.execPath, [relayPath, 'add-studio', 'bench', '--data-dir', dataDir])).stdout.trim();
  const relay = spawn(process.execPath, [relayPath, 'serve', '--cert', certificates.cert, '--key', certificates.key, '--port', '0',
    '--data-dir', dataDir, '--max-listeners', '1', '--max-listeners-per-broadcast', '1', '--max-broadcasts', '1'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  relay.stdout.on('data', (data) => { output += data; });
  const port = Number((await until(() => /serving https on 127\.0\.0\.1:(\d+)/.exec(output), { what: 'the relay', timeoutMs: 15000 }))[1]);
  const held = [];
  try {
    const bridge = new WebSocket(`wss://127.0.0.1:${port}/bridge`, { ca, headers: { Authorization: `Bearer ${key}` } });
    const welcome = new Promise((resolve) => bridge.once('message', (data) => resolve(JSON.parse(data))));
    await new Promise((resolve) => bridge.once('open', resolve));
    bridge.send(JSON.stringify({ type: 'hello', version: 1, pin: '482913' }));
    const { linkId } = await welcome;

    // PIN guessing, 8 at a time, each from the next address.
    const counts = { 403: 0, 429: 0, other: 0 };
    const deadline = Date.now() + seconds * 1000;
    let next = 0;
    const guesser = async () => {
      for (let i = 0; i < 100000 && Date.now() < deadline; ++i) {
        const n = next++;
        const { status } = await request(port, ca, `/l/${linkId}/pin`, { method: 'POST', body: `pin=${100000 + n}`, localAddress: address(n % addressCount) });
        counts[status === 403 || status === 429 ? status : 'other'] += 1;
      }
    };
    await Promise.all(Array.from({ length: 8 }, guesser));
    const { free, baseLockMs, maxLockMs } = pinBudgetDefaults;
    let perDay = free;
    for (let spent = 0, lock = baseLockMs; spent < 86400000; spent += lock, lock = Math.min(maxLockMs, lock * 2)) ++perDay;
    console.log(`PIN guessing, ${seconds} s from ${addressCount} addresses: ${next} tries, ${counts[403]} wrong PINs checked, `
      + `${counts[429]} refused unread (429), ${counts.other} other`);
    console.log(`lock-out schedule: at most ${perDay} wrong PINs checked per link and day; half of the 6-digit PINs take `
      + `${(500000 / perDay / 365).toFixed(1)} years`);

    // Strangers hold the cap: PIN bodies never finished, then handshakes never begun.
    const strangers = [];
    for (let i = 0; i < cap; ++i) {
      const socket = tls.connect({ port, host: '127.0.0.1', ca, localAddress: address(i) });
      socket.on('error', () => {});
      socket.once('secureConnect', () => socket.write(`POST /l/${linkId}/pin HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\npin=`));
      strangers.push(socket);
    }
    const silentClosedAfter = [];
    for (let i = 0; i < 2 * cap + 2; ++i) {
      const opened = performance.now();
      const socket = net.connect({ port, host: '127.0.0.1', localAddress: address(cap + i) });
      socket.on('error', () => {});
      socket.once('close', () => silentClosedAfter.push(performance.now() - opened));
      strangers.push(socket);
    }
    held.push(...strangers);
    const newcomers = [];
    for (let i = 0; i < 10; ++i) newcomers.push(await request(port, ca, '/healthz', { localAddress: '127.0.0.2' }));
    const answered = newcomers.filter((answer) => answer.status === 200);
    await until(() => silentClosedAfter.length >= cap, { what: 'the silent strangers to be let go', timeoutMs: 30000 }).catch(() => {});
    console.log(`newcomers at a cap held by ${cap} PIN bodies and ${2 * cap + 2} silent handshakes: ${answered.length}/10 answered, `
      + `median ${median(newcomers.map((answer) => answer.ms)).toFixed(0)} ms, max ${Math.max(...newcomers.map((answer) => answer.ms)).toFixed(0)} ms`);
    console.log(`a silent stranger's connection ends after: median ${median(silentClosedAfter).toFixed(0)} ms, `
      + `max ${Math.max(...silentClosedAfter).toFixed(0)} ms (the first ${silentClosedAfter.length} of ${2 * cap + 2} to end); load average ${os.loadavg()[0].toFixed(1)}`);
    bridge.terminate();
  } finally {
    for (const socket of held) socket.destroy();
    await stopProcess(relay, { graceMs: 3000 });
    await fs.rm(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
