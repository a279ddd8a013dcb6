// Prints what floods cost a relay and its bystanders: a real relay (its own
// process, TLS with a throw-away certificate) with two studios. In a
// process of its own, a bystander studio streams 8 Opus channels (a frame
// per channel every 10 ms) to one listener, which measures the longest
// silence between two of its frames. Then, one after the other, each flood
// runs for --seconds while the bystander listens:
//   pings      4 pages that never read send pings and unsolicited pongs as
//              fast as they can
//   repings    the same, each re-opened as soon as it is cut off (a flood
//              of connections too, which the connection caps bound)
//   lists      a studio key holder sends 62 KB channel lists, 250 a second,
//              to its own 4 pages that never read
//   rotates    a key holder rotates its link as fast as it can (coming back
//              with its resume secret when closed)
//   bytes      a key holder sends the largest Opus frames as fast as it can
//              to its own pages (coming back when closed)
// Printed per phase: the bystander's frames, its longest gap and how many
// gaps passed 100 ms, the latest a frame came after its send and how many
// came more than 100 ms late (a gap its own sender made, kept waiting by a
// busy machine, shows in the gaps but not in the lateness), the relay's RSS (at the start, the most, at the end;
// sampled every 100 ms), its CPU share, and how often the flooder was cut
// off. The floods run at a lower priority than the relay and the
// bystander, as if from another machine. Every loop is bounded in count
// and time.
//   node bench/relayFloods.mjs [--seconds 10]
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs, promisify } from 'node:util';
import { makeCertificates } from '../lab/certificates.mjs';
import { stopProcess, until } from '../e2e/processes.mjs';
import {
  channelList, cpuSeconds, deafListener, frameStamp, openListener, opusFrame, rawBridge, rssMiB, streamFrames,
} from '../e2e/relayClients.mjs';
import { maxListenChannels } from '../shared/listenWire.js';

const { values: options } = parseArgs({
  options: {
    seconds: { type: 'string', default: '10' },
    bystander: { type: 'boolean', default: false },
  },
});
const seconds = Math.min(60, Math.max(2, Number(options.seconds)));
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const relayScript = path.join(root, 'relay', 'relay.mjs');
const run = promisify(execFile);
const gapBoundMs = 100;
const yieldNow = () => new Promise((resolve) => setImmediate(resolve));
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The bystander's process: its studio's Bridge streams, its listener counts
// and measures; phase boundaries come from the parent.
async function bystander() {
  const { port, key, ca } = await new Promise((resolve) => process.once('message', resolve));
  const bridge = await rawBridge({ port, key, ca });
  const stream = streamFrames(bridge, { channels: 8 });
  const listener = await openListener(bridge.link, { ca });
  await until(() => listener.frames > 100, { what: 'the bystander to hear its studio' });
  process.send({ type: 'ready' });
  process.on('message', (message) => {
    if (message.type === 'start') {
      listener.frames = 0;
      listener.longestGapMs = 0;
      listener.watching = true;
      listener.over = 0;
      listener.latest = 0;
      listener.late = 0;
    } else if (message.type === 'stop') {
      listener.watching = false;
      process.send({ type: 'phase', frames: listener.frames, longestGapMs: listener.longestGapMs, over: listener.over, latest: listener.latest, late: listener.late });
    } else if (message.type === 'end') {
      stream.stop();
      listener.socket.terminate();
      bridge.socket.terminate();
      process.exit(0);
    }
  });
  // Gaps over the bound, each counted once.
  let last = 0;
  listener.socket.on('message', (data, binary) => {
    if (!binary) return;
    const now = performance.now();
    if (listener.watching && last > 0 && now - last > gapBoundMs) ++listener.over;
    last = now;
    // How long after its send a frame came: a gap the sender made (its
    // process kept waiting by a busy machine) is no delay of the relay's.
    if (!listener.watching) return;
    const latency = Date.now() - frameStamp(data);
    listener.latest = Math.max(listener.latest, latency);
    if (latency > gapBoundMs) ++listener.late;
  });
}

function startRelay(certificates, dataDir) {
  const child = spawn(process.execPath, [relayScript, 'serve', '--cert', certificates.cert, '--key', certificates.key,
    '--port', '0', '--data-dir', dataDir], { env: { PATH: process.env.PATH, HOME: process.env.HOME }, stdio: ['ignore', 'pipe', 'pipe'] });
  const relay = { child, output: '' };
  child.stdout.on('data', (data) => { relay.output += data; });
  child.stderr.on('data', (data) => { relay.output += data; });
  return relay;
}

// The floods: each runs until `until` (a time), bounded in count as well,
// and returns how often the relay cut its flooder off.
async function pingFlood({ link, ca, deadline }, reopen) {
  const payload = Buffer.alloc(125, 7);
  let cut = 0;
  let flooders = [];
  for (let i = 0; i < 4; ++i) flooders.push(await deafListener(link, { ca }));
  for (let round = 0; round < 100000 && Date.now() < deadline; ++round) {
    flooders = flooders.filter((flooder) => flooder.closeCode === null || (++cut, false));
    if (reopen) {
      while (flooders.length < 4) flooders.push(await deafListener(link, { ca }));
    } else if (flooders.length === 0) break;
    for (const flooder of flooders) {
      if (flooder.socket.readyState !== flooder.socket.OPEN) continue;
      for (let i = 0; i < 50; ++i) {
        flooder.socket.ping(payload);
        flooder.socket.pong(payload);
      }
    }
    await yieldNow();
  }
  for (const flooder of flooders) flooder.socket.terminate();
  return cut;
}

const floods = {
  pings: (context) => pingFlood(context, false),
  repings: (context) => pingFlood(context, true),

  async lists({ port, key, ca, deadline }) {
    const bridge = await rawBridge({ port, key, ca });
    const deaf = [];
    for (let i = 0; i < 4; ++i) deaf.push(await deafListener(bridge.link, { ca }));
    const lists = Array.from({ length: 8 }, (_, tag) => channelList(maxListenChannels, 62000, tag));
    const started = Date.now();
    let sent = 0;
    for (; sent < 100000 && Date.now() < deadline && bridge.closeCode === null; ++sent) {
      bridge.socket.send(lists[sent % lists.length]);
      await pause(Math.max(0, started + (sent + 1) * 4 - Date.now()));
    }
    const cut = deaf.filter((listener) => listener.closeCode !== null).length + (bridge.closeCode === null ? 0 : 1);
    for (const listener of deaf) listener.socket.terminate();
    bridge.socket.terminate();
    return cut;
  },

  async rotates({ port, key, ca, deadline }) {
    let bridge = await rawBridge({ port, key, ca });
    const resume = { link: bridge.welcome.linkId, secret: bridge.welcome.resumeSecret };
    let cut = 0;
    for (let round = 0; round < 100000 && Date.now() < deadline; ++round) {
      if (bridge.closeCode !== null) {
        ++cut;
        // Back to the same broadcast, at the link it rotated to last.
        resume.link = bridge.messages.findLast((message) => message.type === 'link')?.linkId ?? resume.link;
        bridge = await rawBridge({ port, key, ca, resume }).catch(() => null);
        if (!bridge) break;
      }
      for (let i = 0; i < 100 && bridge.socket.readyState === bridge.socket.OPEN; ++i) bridge.socket.send('{"type":"rotate"}');
      await pause(1);
    }
    bridge?.socket.terminate();
    return cut;
  },

  async bytes({ port, key, ca, deadline }) {
    let bridge = null;
    let listeners = [];
    let cut = 0;
    const frame = opusFrame({ channel: 0, position: 0, packetBytes: 1275 });
    for (let round = 0; round < 1000000 && Date.now() < deadline; ++round) {
      if (bridge?.closeCode !== null) {
        if (bridge) ++cut;
        for (const listener of listeners) listener.socket.terminate();
        bridge = await rawBridge({ port, key, ca });
        listeners = [await openListener(bridge.link, { ca }), await deafListener(bridge.link, { ca })];
      }
      for (let i = 0; i < 64 && bridge.socket.readyState === bridge.socket.OPEN; ++i) bridge.socket.send(frame);
      await yieldNow();
    }
    for (const listener of listeners) listener.socket.terminate();
    bridge?.socket.terminate();
    return cut;
  },
};

// The processes main() started, stopped when it fails so that a failed
// run ends instead of waiting on them.
const children = [];

async function main() {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'kelvora-relay-floods-'));
  const certificates = await makeCertificates(dir);
  const dataDir = path.join(dir, 'data');
  const addStudio = async (name) => (await run(process.execPath, [relayScript, 'add-studio', name, '--data-dir', dataDir])).stdout.trim();
  const bystanderKey = await addStudio('bystander');
  const key = await addStudio('target');
  // The key floods come from a studio of their own: a second Bridge with
  // the target's key would be refused while the target's broadcast lives.
  const flooderKey = await addStudio('flooder');
  const relay = startRelay(certificates, dataDir);
  children.push(relay.child);
  const port = Number((await until(() => /serving https on 127\.0\.0\.1:(\d+)/.exec(relay.output), { what: 'the relay' }))[1]);
  const ca = certificates.caText;
  const pid = relay.child.pid;

  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), '--bystander'], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  children.push(child);
  const fromChild = [];
  child.on('message', (message) => fromChild.push(message));
  child.send({ port, key: bystanderKey, ca });
  await until(() => fromChild.some((message) => message.type === 'ready'), { what: 'the bystander', timeoutMs: 20000 });
  // The floods come from this process: on a real relay they come from
  // another machine, so here they yield the processors to the relay and
  // the bystander, which started at the bench's own priority.
  os.setPriority(Math.min(19, os.getPriority() + 10));
  // A listener at the target's link before the floods, for the pings.
  const target = await rawBridge({ port, key, ca });
  const targetStream = streamFrames(target, { channels: 2 });

  console.log(`relay floods, ${seconds} s each; bystander: 8 Opus channels, 1 listener; load average ${os.loadavg()[0].toFixed(1)}`);
  console.log('phase     bystander frames  longest gap ms  gaps >100 ms  latest ms  frames >100 ms late  RSS MiB start   max   end  relay CPU %  flooder cut');
  for (const phase of ['quiet', ...Object.keys(floods)]) {
    const rss = { start: await rssMiB(pid), max: 0 };
    rss.max = rss.start;
    const sampler = setInterval(() => rssMiB(pid).then((value) => { rss.max = Math.max(rss.max, value); }, () => {}), 100);
    const cpuBefore = await cpuSeconds(pid);
    const started = performance.now();
    child.send({ type: 'start' });
    const deadline = Date.now() + seconds * 1000;
    const cut = phase === 'quiet' ? 0 : await floods[phase]({ port, key: flooderKey, ca, link: target.link, deadline });
    await pause(Math.max(0, deadline - Date.now()));
    child.send({ type: 'stop' });
    const result = await until(() => fromChild.find((message) => message.type === 'phase'), { what: 'the bystander\'s figures' });
    fromChild.splice(fromChild.indexOf(result), 1);
    clearInterval(sampler);
    const elapsed = (performance.now() - started) / 1000;
    const cpu = ((await cpuSeconds(pid)) - cpuBefore) / elapsed * 100;
    const end = await rssMiB(pid);
    console.log(`${phase.padEnd(9)} ${String(result.frames).padStart(16)}  ${result.longestGapMs.toFixed(1).padStart(14)}  ${String(result.over).padStart(12)}`
      + `  ${String(result.latest).padStart(9)}  ${String(result.late).padStart(19)}`
      + `  ${rss.start.toFixed(0).padStart(13)}  ${Math.max(rss.max, end).toFixed(0).padStart(4)}  ${end.toFixed(0).padStart(4)}`
      + `  ${cpu.toFixed(1).padStart(11)}  ${String(cut).padStart(11)}`);
    // A moment for what the flood left to close before the next phase.
    await pause(1000);
  }
  targetStream.stop();
  target.socket.terminate();
  child.send({ type: 'end' });
  await stopProcess(child);
  await stopProcess(relay.child);
  // The relay's log, its lines grouped with their numbers left out.
  const lines = relay.output.split('\n').filter(Boolean);
  const kinds = new Map();
  for (const line of lines) {
    const kind = line.replace(/\d+/g, 'N');
    kinds.set(kind, (kinds.get(kind) ?? 0) + 1);
  }
  console.log(`relay log: ${lines.length} lines, ${relay.output.length} characters in all; the most frequent:`);
  for (const [kind, count] of [...kinds].sort((a, b) => b[1] - a[1]).slice(0, 5)) console.log(`  ${String(count).padStart(5)}  ${kind.slice(0, 110)}`);
  await fs.rm(dir, { recursive: true, force: true });
}

if (options.bystander) bystander().catch((error) => {
  console.error(error);
  process.exit(1);
});
else main().catch((error) => {
  console.error(error);
  for (const child of children) child.kill('SIGKILL');
  process.exit(1);
});
