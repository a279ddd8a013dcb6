// Prints what the public relay delivers: a real relay (serving TLS with a
// throw-away certificate) in its own process on 127.0.0.1, fed in real time
// (a packet or frame per channel every 10 ms) from one of two sources:
//   - by default a real Bridge (its own process, with its uplink), which
//     takes every instance's 480-frame packets over UDP and sends float PCM;
//     the first sample of each packet carries the wall-clock millisecond it
//     was sent at (modulo 10^6, exact in a float);
//   - with --direct, a Bridge connection of the bench's own that speaks the
//     relay protocol and sends frames of --tier (the default tier, Opus
//     256 kbit/s: a 320-byte packet per channel and 10 ms) for --channels
//     channels, each carrying the millisecond it was sent at in its first
//     8 payload bytes (the relay never decodes a payload): the relay alone.
// For each listener count, that many WebSocket listeners open the public
// link, spread over processes of their own (--per-process sockets each),
// asking for batches as the page does (--no-batch: a message per frame).
// With --datagrams the relay serves data channels (on a UDP port of its
// own) and every listener asks for one as the page does ("datagrams=1"),
// answers the relay's offer over its socket and takes its frames on the
// channel once it opens; each run says how many listeners' frames ended
// on a data channel and what share of the frames came that way.
// Printed per run: frames per second the listeners received in all, the
// loss, the latency from the send to a listener's receipt (median, p95,
// max over every listener, to the millisecond), the relay's CPU share over
// the run and its CPU time per second of stream ("relay cores": what it
// needs to keep up, however busy the machine kept it waiting), its RSS, and
// the listeners' processes' CPU share. Frames that carry no stamp
// (silence a Bridge put in for a packet that came late or not at all) are
// counted apart, not timed. Each run is bounded in time.
//   node bench/relay.mjs [--seconds 5] [--instances 4] [--listeners 1,16,64,128]
//   node bench/relay.mjs --direct [--tier opus-256] [--channels 8] [--listeners 16,64,128] [--per-process 16] [--no-batch] [--datagrams]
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
import { freeUdpPort } from '../e2e/freePorts.mjs';
import { stopProcess, until } from '../e2e/processes.mjs';
import { cpuSeconds, opusFrame, rawBridge, rssMiB } from '../e2e/relayClients.mjs';
import {
  forEachFrame, frameChannel, frameHeaderSize, frameKind, frameKindOf, framePosition, frameView, writeFrameHeader,
} from '../shared/listenWire.js';
import { tierById } from '../shared/tiers/tiers.mjs';

const { values: options } = parseArgs({
  options: {
    seconds: { type: 'string', default: '5' },
    instances: { type: 'string', default: '4' },
    listeners: { type: 'string', default: '1,16,64,128' },
    direct: { type: 'boolean', default: false },
    tier: { type: 'string', default: 'opus-256' },
    channels: { type: 'string', default: '8' },
    'per-process': { type: 'string', default: '16' },
    // Listeners read frames one message each, as before batches.
    'no-batch': { type: 'boolean', default: false },
    // Listeners take their frames on data channels.
    datagrams: { type: 'boolean', default: false },
    'listener-process': { type: 'boolean', default: false },
  },
});
const seconds = Math.min(60, Math.max(1, Number(options.seconds)));
const direct = options.direct;
const tier = tierById(direct ? options.tier : 'pcm-32f');
const streams = direct ? Math.min(64, Math.max(1, Number(options.channels))) : Math.min(64, Math.max(1, Number(options.instances)));
const perProcess = Math.min(128, Math.max(1, Number(options['per-process'])));
const listenerCounts = options.listeners.split(',').map(Number).filter((n) => n >= 1 && n <= 128);
const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const run = promisify(execFile);
const packetMs = 10;
// Latencies are kept as a histogram of whole milliseconds.
const histogramMs = 10000;
// A listener's frames arrive out of order on a data channel: a moment of a
// channel is known as counted for this many moments after it.
const seenMoments = 256;
// How long a listener waits to be told which way its frames take (the
// relay gives up on a channel that has not opened within 4 s).
const transportWaitMs = 10000;

const waitFor = (check, what, timeoutMs = 15000) => until(check, { what, timeoutMs, intervalMs: 20 });

function startProcess(args, env) {
  const child = spawn(process.execPath, args, { env: { PATH: process.env.PATH, HOME: process.env.HOME, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = { child, output: '' };
  child.stdout.on('data', (data) => { proc.output += data; });
  child.stderr.on('data', (data) => { proc.output += data; });
  return proc;
}

function percentile(histogram, total, p) {
  if (total === 0) return NaN;
  const rank = Math.min(total - 1, Math.floor(p * total));
  let seen = 0;
  for (let ms = 0; ms < histogram.length; ++ms) {
    seen += histogram[ms];
    if (seen > rank) return ms;
  }
  return histogram.length;
}

// A frame of a tier for the direct source, stamped in its first 8 payload
// bytes: an Opus packet as long as the tier's bitrate makes 10 ms.
function stampedFrame(sent, channel, position, stamp) {
  if (sent.format === 'opus') return opusFrame({ channel, position, stamp, tier: sent.id, packetBytes: Math.round(sent.bitrate / 800) });
  const frame = Buffer.alloc(frameHeaderSize + (sent.format === 'f32' ? 480 * 8 : 480 * 6));
  writeFrameHeader(frameView(frame), { channel, kind: frameKind.audio, tier: sent.code, sampleRate: 48000, frameCount: 480, position });
  frame.writeDoubleLE(stamp, frameHeaderSize);
  return frame;
}

// The source: a real Bridge fed over UDP, or the bench's own Bridge
// connection. tick(stamp) sends one packet or frame per stream;
// listeners() is how many listeners the relay says it has.
async function startSource(relayPort, key, certificates) {
  if (direct) {
    const bridge = await rawBridge({ port: relayPort, key, ca: certificates.caText });
    let position = 0;
    return {
      link: bridge.link,
      // Every tier the relay asks for, as a Bridge sends them: a listener
      // the relay moved to a leaner tier gets that one.
      tick(stamp) {
        const wanted = bridge.messages.findLast((message) => message.type === 'tiers')?.tiers ?? [tier.id];
        for (const id of wanted) {
          for (let channel = 0; channel < streams; ++channel) bridge.socket.send(stampedFrame(tierById(id), channel, position, stamp));
        }
        position += 480;
      },
      listeners: () => bridge.messages.findLast((message) => message.type === 'listeners')?.listeners.length ?? 0,
      close: () => bridge.socket.close(),
    };
  }
  const bridge = await launchBridge({
    env: { KELVORA_RELAY_URL: `https://127.0.0.1:${relayPort}`, KELVORA_RELAY_KEY: key, KELVORA_RELAY_CA: certificates.ca },
  });
  const control = async (pathname, body) => (await bridge.request(pathname, body && { method: 'POST', body })).json();
  const ids = Array.from({ length: streams }, (_, n) => (n + 1).toString(16).padStart(32, '0'));
  const report = () => Promise.all(ids.map((id, n) => control(`/api/plugin/${id}`, { enabled: true, present: true, latencyMs: 60, name: `Track ${n + 1}` })));
  await report();
  const { link } = await waitFor(async () => {
    const status = await control('/api/public-status');
    return status.state === 'connected' && status;
  }, 'the relay broadcast');
  const sender = dgram.createSocket('udp4');
  await new Promise((resolve) => sender.bind(0, '127.0.0.1', resolve));
  let sequence = 0;
  let lastReport = Date.now();
  let count = 0;
  const poll = setInterval(async () => { count = (await control('/api/public-status')).listeners; }, 100);
  return {
    link,
    tick(stamp) {
      const seq = sequence++;
      for (const id of ids) {
        const datagram = writePacket({ instanceId: id, sampleRate: 48000, sequence: seq, frameCount: 480, channelName: 'Track', sample: (i) => (i === 0 ? stamp % 1e6 : 0) });
        sender.send(datagram, bridge.ports.udp, '127.0.0.1');
      }
      if (Date.now() - lastReport >= 1000) {
        lastReport = Date.now();
        report();
      }
    },
    listeners: () => count,
    async close() {
      clearInterval(poll);
      sender.close();
      await bridge.close();
    },
  };
}

async function main() {
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'kelvora-relay-bench-'));
  const certificates = await makeCertificates(dir);
  const dataDir = path.join(dir, 'data');
  const key = (await run(process.execPath, [path.join(root, 'relay', 'relay.mjs'), 'add-studio', 'bench', '--data-dir', dataDir])).stdout.trim();
  const datagramPort = options.datagrams ? await freeUdpPort() : null;
  const relay = startProcess([path.join(root, 'relay', 'relay.mjs'), 'serve', '--cert', certificates.cert, '--key', certificates.key,
    // Every listener here comes from loopback, one address.
    '--port', '0', '--data-dir', dataDir, '--max-listeners-per-address', '128',
    ...(datagramPort ? ['--datagram-port', String(datagramPort)] : [])], {});
  const relayPort = Number((await waitFor(() => /serving https on 127\.0\.0\.1:(\d+)/.exec(relay.output), 'the relay'))[1]);
  const source = await startSource(relayPort, key, certificates);

  const way = datagramPort ? `; frames on data channels (UDP port ${datagramPort})` : '';
  console.log(direct
    ? `the relay alone: ${streams} channels of ${tier.id}, a frame per channel every ${packetMs} ms; ${seconds} s per run, ${perProcess} listeners a process, ${options['no-batch'] ? 'a message per frame' : 'batches'}${way}; load average ${os.loadavg()[0].toFixed(1)}`
    : `a Bridge and the relay: ${streams} instances, 480-frame packets every ${packetMs} ms per instance (float PCM); ${seconds} s per run, ${perProcess} listeners a process${way}; load average ${os.loadavg()[0].toFixed(1)}`);
  console.log('listeners  frames/s received  loss %  latency ms median  p95     max   relay CPU %  relay cores  relay RSS MiB  listeners CPU %  unstamped'
    + (datagramPort ? '  on data channels  frames by channel %' : ''));
  for (const count of listenerCounts) {
    const children = [];
    for (let opened = 0; opened < count; opened += perProcess) {
      const child = spawn(process.execPath, [fileURLToPath(import.meta.url), '--listener-process'], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
      const proc = { child, messages: [] };
      child.on('message', (message) => proc.messages.push(message));
      child.send({ link: source.link, count: Math.min(perProcess, count - opened), ca: certificates.caText, tier: tier.id, stamp: direct ? 'double' : 'float', batch: !options['no-batch'], datagrams: options.datagrams });
      children.push(proc);
    }
    const latest = (proc, type) => proc.messages.findLast((message) => message.type === type);
    await waitFor(() => children.every((proc) => latest(proc, 'open')), `${count} listeners to open`, 60000);
    await waitFor(() => source.listeners() === count, `${count} listeners at the relay`);

    for (const proc of children) proc.child.send({ type: 'count' });
    const cpuBefore = await cpuSeconds(relay.child.pid);
    const listenersCpuBefore = (await Promise.all(children.map((proc) => cpuSeconds(proc.child.pid)))).reduce((a, b) => a + b, 0);
    const started = performance.now();
    const packets = Math.round((seconds * 1000) / packetMs);
    for (let p = 0; p < packets; ++p) {
      source.tick(Date.now());
      await sleep(Math.max(0, started + (p + 1) * packetMs - performance.now()));
    }
    const expected = packets * streams * count;
    const received = () => children.reduce((sum, proc) => sum + (latest(proc, 'progress')?.frames ?? 0), 0);
    await waitFor(async () => {
      for (const proc of children) proc.child.send({ type: 'progress' });
      await sleep(100);
      return received() >= expected || performance.now() - started > seconds * 1000 + 3000;
    }, 'the last frames', 10000);
    const elapsed = (performance.now() - started) / 1000;
    const cpuUsed = (await cpuSeconds(relay.child.pid)) - cpuBefore;
    const cpu = cpuUsed / elapsed * 100;
    const listenersCpu = ((await Promise.all(children.map((proc) => cpuSeconds(proc.child.pid)))).reduce((a, b) => a + b, 0) - listenersCpuBefore) / elapsed * 100;
    for (const proc of children) proc.child.send({ type: 'report' });
    await waitFor(() => children.every((proc) => latest(proc, 'report')), 'the listeners\' reports');
    const histogram = new Array(histogramMs + 1).fill(0);
    let frames = 0;
    let unstamped = 0;
    let onChannels = 0;
    let channelFrames = 0;
    // Why the others' frames took the WebSocket: the relay's reason, or
    // "untold" for a listener it never told.
    const reasons = new Map();
    for (const proc of children) {
      const report = latest(proc, 'report');
      frames += report.frames;
      unstamped += report.unstamped;
      onChannels += report.onChannels;
      channelFrames += report.channelFrames;
      for (const [reason, n] of report.reasons) reasons.set(reason, (reasons.get(reason) ?? 0) + n);
      report.histogram.forEach((n, ms) => { histogram[ms] += n; });
    }
    const timed = histogram.reduce((a, b) => a + b, 0);
    const max = histogram.findLastIndex((n) => n > 0);
    const loss = 100 * (1 - frames / expected);
    console.log(`${String(count).padStart(9)}  ${String(Math.round(frames / seconds)).padStart(17)}  ${loss.toFixed(2).padStart(6)}`
      + `  ${percentile(histogram, timed, 0.5).toFixed(1).padStart(17)}  ${percentile(histogram, timed, 0.95).toFixed(1).padStart(6)}`
      + `  ${(max >= histogramMs ? `>${histogramMs}` : max.toFixed(1)).padStart(6)}  ${cpu.toFixed(1).padStart(11)}  ${(cpuUsed / seconds).toFixed(2).padStart(11)}`
      + `  ${(await rssMiB(relay.child.pid)).toFixed(1).padStart(13)}`
      + `  ${listenersCpu.toFixed(1).padStart(15)}  ${String(unstamped).padStart(9)}`
      + (datagramPort ? `  ${`${onChannels} of ${count}`.padStart(16)}  ${(frames ? 100 * channelFrames / frames : 0).toFixed(1).padStart(19)}` : ''));
    if (reasons.size > 0) console.log(`           on the WebSocket: ${[...reasons].map(([reason, n]) => `${n} ${reason}`).join(', ')}`);
    for (const proc of children) await stopProcess(proc.child);
    await waitFor(() => source.listeners() === 0, 'the listeners to leave');
  }
  await source.close();
  await stopProcess(relay.child);
  await fs.rm(dir, { recursive: true, force: true });
}

// A listeners' process: opens them, counts frames and latencies from the
// moment it is told to, and reports when asked.
function listenerProcess() {
  const state = { counting: false, frames: 0, channelFrames: 0, unstamped: 0, histogram: new Array(histogramMs + 1).fill(0) };
  const listeners = [];
  // A listener switching tiers hears both for a moment, and frames on a
  // data channel come in any order: a moment of a channel is counted once.
  const take = (view, offset, length, stampOf, seen, onChannel) => {
    if (!state.counting) return;
    const channel = frameChannel(view, offset);
    const position = framePosition(view, offset);
    let moments = seen.get(channel);
    if (!moments) seen.set(channel, moments = new Set());
    if (moments.has(position)) return;
    moments.add(position);
    if (moments.size > seenMoments) moments.delete(moments.values().next().value);
    ++state.frames;
    if (onChannel) ++state.channelFrames;
    const stamp = frameKindOf(view, offset) === frameKind.audio && length >= frameHeaderSize + 8 ? stampOf(offset) : 0;
    // A whole millisecond, or no stamp: a Bridge that faded the sound (around
    // a packet that came late) faded the stamp with it.
    if (stamp <= 0 || !Number.isInteger(stamp)) {
      ++state.unstamped;
      return;
    }
    const now = Date.now();
    const latency = stamp < 1e6 ? (now % 1e6 - stamp + 1e6) % 1e6 : now - stamp;
    ++state.histogram[Math.max(0, Math.min(histogramMs, Math.round(latency)))];
  };
  const takeMessage = (data, stamp, seen, onChannel) => {
    const view = frameView(data);
    const stampOf = stamp === 'double' ? (offset) => view.getFloat64(offset + frameHeaderSize, true) : (offset) => view.getFloat32(offset + frameHeaderSize, true);
    forEachFrame(view, (offset, length) => take(view, offset, length, stampOf, seen, onChannel));
  };
  // The relay's offer and candidates, answered as the page does (its
  // answer alone); the channel's frames are counted like the socket's.
  let openDatagramPeer = null;
  let dataChannel = null;
  const signalled = (listener, signal, stamp) => {
    listener.peer ??= openDatagramPeer({
      name: 'bench-listener',
      bindAddress: '127.0.0.1',
      onSignal: (own) => {
        if (own.type === 'answer' && listener.socket.readyState === WebSocket.OPEN) listener.socket.send(JSON.stringify({ type: 'signal', signal: own }));
      },
      onFrame: (data) => takeMessage(data, stamp, listener.seen, true),
    });
    listener.peer.signal(signal);
  };
  process.on('message', async (message) => {
    if (message.link) {
      const { link, count, ca, tier: heard, stamp, batch, datagrams } = message;
      const decisions = [];
      // The WebRTC library is loaded only where it is used.
      if (datagrams) {
        ({ openDatagramPeer } = await import('../shared/datagramPeer.mjs'));
        dataChannel = (await import('../shared/listenerDatagrams.mjs')).transportName.dataChannel;
      }
      for (let i = 0; i < count; ++i) {
        const socket = new WebSocket(`${link.replace(/^http/, 'ws')}ws?tier=${heard}${batch ? '&batch=1' : ''}${datagrams ? '&datagrams=1' : ''}`, { origin: new URL(link).origin, ca });
        const listener = { socket, seen: new Map(), peer: null, transport: null, reason: 'untold' };
        // Acknowledged as the page's worker does, so the relay sees the
        // listener's real queue.
        let receivedBytes = 0;
        const ack = setInterval(() => {
          if (socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ type: 'ack', bytes: receivedBytes }));
        }, 200);
        socket.on('close', () => clearInterval(ack));
        if (datagrams) decisions.push(new Promise((resolve) => { listener.decided = resolve; }));
        socket.on('message', (data, binary) => {
          receivedBytes += data.length;
          if (binary) {
            takeMessage(data, stamp, listener.seen, false);
            return;
          }
          if (!datagrams) return;
          let note;
          try {
            note = JSON.parse(data.toString('utf8'));
          } catch {
            return;
          }
          if (note?.type === 'signal') signalled(listener, note.signal, stamp);
          else if (note?.type === 'transport') {
            listener.transport = note.transport;
            listener.reason = note.reason;
            listener.decided();
          }
        });
        socket.on('error', () => {});
        await new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); });
        listeners.push(listener);
      }
      // Counting starts once the frames' way is known: the channel open,
      // or the relay's word that they stay on the socket.
      await Promise.race([Promise.all(decisions), sleep(transportWaitMs)]);
      process.send({ type: 'open' });
    } else if (message.type === 'count') {
      state.counting = true;
    } else if (message.type === 'progress') {
      process.send({ type: 'progress', frames: state.frames });
    } else if (message.type === 'report') {
      const onChannel = (listener) => dataChannel && listener.transport === dataChannel && listener.peer?.isOpen;
      const reasons = new Map();
      if (dataChannel) {
        for (const listener of listeners.filter((one) => !onChannel(one))) {
          // A channel that closed here before the relay said so.
          const reason = listener.transport === dataChannel ? 'closed before the relay said' : listener.reason;
          reasons.set(reason, (reasons.get(reason) ?? 0) + 1);
        }
      }
      process.send({
        type: 'report', frames: state.frames, unstamped: state.unstamped, histogram: state.histogram,
        onChannels: listeners.filter(onChannel).length, channelFrames: state.channelFrames, reasons: [...reasons],
      });
    }
  });
  process.on('SIGTERM', () => {
    for (const { socket, peer } of listeners) {
      peer?.close();
      socket.terminate();
    }
    process.exit(0);
  });
}

if (options['listener-process']) listenerProcess();
else main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
