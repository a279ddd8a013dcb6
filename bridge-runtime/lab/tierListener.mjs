// A listener for the network lab's tier stages: it opens a link's socket
// the way the listen page does (the link's Origin, the PIN cookie if the
// link asks for one, "?tier=", an acknowledgement of the bytes received five
// times a second), and records what comes: every binary frame with its
// arrival time, and every text message. Runs for a bounded time, then
// writes the recording and prints one JSON line of counts. Never prints the
// link. Trusts the certificate authority named by KELVORA_RELAY_CA.
//
//   node lab/tierListener.mjs relay <link> <tier> <seconds> <output file>
//   node lab/tierListener.mjs local <configuration directory> <tier> <seconds> <output file>
//
// "local" asks the Bridge beside it (through its control API, as the studio
// page does) for its own link, and listens there. A PIN for the link may be
// given in KELVORA_LAB_PIN. With KELVORA_LAB_ACKS=0 it sends no
// acknowledgements (a reference listener: judged by the server's send queue
// alone, so the far side's lag never moves it off its tier). With
// KELVORA_LAB_CYCLE="<tier>,<tier>,..." it picks those in turn, one every
// KELVORA_LAB_CYCLE_MS (1000) from KELVORA_LAB_CYCLE_AFTER_MS (0) on, as a
// page whose listener keeps changing the quality would.
import fs from 'node:fs';
import { WebSocket } from 'ws';
import { readToken } from '../e2e/bridgeProcess.mjs';
import { isPadding } from '../shared/tiers/frames.mjs';
import { writeRecording } from './tierRecording.mjs';

const ca = process.env.KELVORA_RELAY_CA ? fs.readFileSync(process.env.KELVORA_RELAY_CA) : undefined;
const ackIntervalMs = 200;
const connectTimeoutMs = 15000;

// The Bridge's own link: a ticket from the control API, exchanged for a
// studio page's session, whose first update names the link.
async function localLink(configDir) {
  const token = await readToken(configDir);
  const control = `http://127.0.0.1:${process.env.KELVORA_CONTROL_PORT ?? 49161}`;
  const granted = await fetch(`${control}/api/studio/ticket`, { method: 'POST', headers: { Authorization: `Bearer ${token}` } });
  const ticket = new URL((await granted.json()).url).hash.slice(1);
  const redeemed = await fetch(`${control}/studio/session`, {
    method: 'POST',
    headers: { Origin: control, 'Content-Type': 'application/json' },
    body: JSON.stringify({ ticket }),
  });
  const session = redeemed.ok ? (await redeemed.json()).session : undefined;
  if (typeof session !== 'string') throw new Error(`the ticket was not taken (${redeemed.status})`);
  const events = await fetch(`${control}/studio/events`, { headers: { 'X-Kelvora-Session': session }, signal: AbortSignal.timeout(10000) });
  const reader = events.body.getReader();
  let text = '';
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) throw new Error('the studio updates ended before naming the link');
      text += Buffer.from(value).toString('utf8');
      const data = /^data: (.*)$/m.exec(text);
      if (data) return JSON.parse(data[1]).localLink;
    }
  } finally {
    reader.cancel().catch(() => {});
  }
}

// The cookie the link's PIN form sets.
async function pinCookie(link, pin) {
  const { default: https } = await import('node:https');
  return new Promise((resolve, reject) => {
    const body = `pin=${encodeURIComponent(pin)}`;
    const request = https.request(`${link}pin`, {
      ca, agent: false, method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': Buffer.byteLength(body) },
    }, (response) => {
      response.resume();
      const cookie = [response.headers['set-cookie'] ?? []].flat()[0]?.split(';')[0];
      if (cookie) resolve(cookie);
      else reject(new Error(`the PIN was not taken (${response.statusCode})`));
    });
    request.setTimeout(10000, () => request.destroy(new Error('the PIN form did not answer')));
    request.on('error', reject);
    request.end(body);
  });
}

const [where, target, tier, secondsText, output] = process.argv.slice(2);
const seconds = Number(secondsText);
if (!['relay', 'local'].includes(where) || !target || !tier || !(seconds > 0 && seconds <= 600) || !output) {
  process.stderr.write('usage: tierListener.mjs relay|local <link|config dir> <tier> <seconds 1-600> <output file>\n');
  process.exit(2);
}

const link = where === 'local' ? await localLink(target) : target;
const headers = process.env.KELVORA_LAB_PIN ? { Cookie: await pinCookie(link, process.env.KELVORA_LAB_PIN) } : {};
const now = () => performance.timeOrigin + performance.now();
const frames = [];
const messages = [];
let received = 0;
let padding = 0;

const socket = new WebSocket(`${link.replace(/^http/, 'ws')}ws?tier=${encodeURIComponent(tier)}`, {
  origin: new URL(link).origin, ca, headers, perMessageDeflate: false, handshakeTimeout: connectTimeoutMs,
});
socket.on('message', (data, binary) => {
  const at = now();
  if (binary) {
    // Padding (a probe of a richer tier) is acknowledged as a page does, and
    // counted, but is no frame.
    received += data.length;
    if (isPadding(data)) padding += data.length;
    else frames.push({ at, data });
    return;
  }
  try {
    messages.push({ at, ...JSON.parse(data.toString('utf8')) });
  } catch {
    messages.push({ at, type: 'unreadable' });
  }
});
const opened = await new Promise((resolve) => {
  socket.once('open', () => resolve(true));
  socket.once('error', (error) => {
    process.stderr.write(`${error.message}\n`);
    resolve(false);
  });
});
if (!opened) process.exit(1);
const startedAt = now();
const acks = process.env.KELVORA_LAB_ACKS === '0' ? null
  : setInterval(() => socket.send(JSON.stringify({ type: 'ack', bytes: received })), ackIntervalMs);
const cycle = (process.env.KELVORA_LAB_CYCLE ?? '').split(',').filter(Boolean);
let picks = null;
if (cycle.length > 0) {
  let next = 0;
  const pick = () => socket.send(JSON.stringify({ type: 'tier', tier: cycle[next++ % cycle.length] }));
  const start = setTimeout(() => {
    pick();
    picks = setInterval(pick, Number(process.env.KELVORA_LAB_CYCLE_MS ?? 1000));
  }, Number(process.env.KELVORA_LAB_CYCLE_AFTER_MS ?? 0));
  socket.on('close', () => clearTimeout(start));
}
let closed = false;
socket.on('close', () => { closed = true; });
await new Promise((resolve) => {
  const timer = setTimeout(resolve, seconds * 1000);
  socket.on('close', () => { clearTimeout(timer); resolve(); });
});
clearInterval(acks);
clearInterval(picks);
const endedAt = now();
socket.terminate();
writeRecording(output, { where, tier, startedAt, endedAt, closedEarly: closed, padding, messages, frames });
process.stdout.write(`${JSON.stringify({ frames: frames.length, bytes: received, padding, closedEarly: closed })}\n`);
process.exit(0);
