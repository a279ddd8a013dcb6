// Prints how much audio a Bridge takes without loss: for each instance count,
// a real Bridge (the launcher, in its own process) receives real-time bursts
// from that many senders as a session sends them: per 512-frame host
// callback at 48 kHz, every instance sends a 480-frame and a 32-frame packet,
// all at the same moment, from its own socket. Up to 64 of them (the
// Bridge's table) report once a second as the plug-in does, so their
// streams are followed. Printed per run: datagrams per second sent and
// received, those the kernel dropped for a full receive buffer, the
// Bridge's CPU share and its RSS before and after. Each run is bounded in
// time; the load average shows how busy the machine was.
//   node bench/throughput.mjs [--seconds 10] [--instances 16,32,64,128]
import dgram from 'node:dgram';
import fs from 'node:fs/promises';
import os from 'node:os';
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';
import { setSequence, writePacket } from '../bridge/packet.mjs';
import { launchBridge } from '../e2e/bridgeProcess.mjs';
import { until } from '../e2e/processes.mjs';

const { values: options } = parseArgs({
  options: {
    seconds: { type: 'string', default: '10' },
    instances: { type: 'string', default: '16,32,64,128' },
  },
});
const seconds = Math.min(120, Math.max(1, Number(options.seconds)));
const instanceCounts = options.instances.split(',').map(Number).filter((n) => n >= 1 && n <= 1024);

const sampleRate = 48000;
const blockFrames = 512;
const callbackMs = (1000 * blockFrames) / sampleRate;
const reportedMax = 64;
const clockTicksPerSecond = 100; // USER_HZ, what /proc/<pid>/stat counts in on Linux
const ringSize = 8; // buffers per stream and packet size

function instanceIdOf(n) {
  return (n + 1).toString(16).padStart(32, '0');
}

async function startBridge() {
  const bridge = await launchBridge();
  const request = async (pathname, body) => (await bridge.request(pathname, body && { method: 'POST', body })).json();
  return {
    pid: bridge.pid,
    udpPort: bridge.ports.udp,
    status: () => request('/api/public-status'),
    report: (n) => request(`/api/plugin/${instanceIdOf(n)}`, { enabled: true, present: true, latencyMs: 60, faderMaster: false, name: `Track ${n + 1}` }),
    stop: () => bridge.close(),
  };
}

async function processFigures(pid) {
  const status = await fs.readFile(`/proc/${pid}/status`, 'utf8');
  const kib = (field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(status)[1]);
  const stat = (await fs.readFile(`/proc/${pid}/stat`, 'utf8')).split(') ')[1].split(' ');
  return { rssKiB: kib('VmRSS'), peakKiB: kib('VmHWM'), cpuTicks: Number(stat[11]) + Number(stat[12]) };
}

// One stream's sender, as an instance's: its own socket (connected, so a
// send is one system call) and a small ring of prebuilt packets (a sine, as
// audio would be) whose sequence numbers are rewritten per send. A slot comes
// round again ringSize callbacks later, long after its send went out: a send
// to loopback leaves at once, or is queued for only as long as the sender
// loop is behind, which the "sender late" figure shows.
async function openStream(n, port) {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  await new Promise((resolve) => socket.connect(port, '127.0.0.1', resolve));
  const counts = { attempted: 0, failed: 0 };
  socket.on('error', () => { ++counts.failed; });
  const sine = (first) => (i) => 0.25 * Math.sin((2 * Math.PI * 440 * (first + (i >> 1))) / sampleRate);
  const ring = (frameCount) => Array.from({ length: ringSize }, () => writePacket({
    instanceId: instanceIdOf(n), sampleRate, sequence: 0, frameCount, channelName: `Track ${n + 1}`, sample: sine(0),
  }));
  const parts = [ring(480), ring(blockFrames - 480)];
  let sequence = 0;
  return {
    counts,
    // The packets of one host callback.
    callback(tick) {
      for (const part of parts) {
        const datagram = part[tick % ringSize];
        setSequence(datagram, sequence++);
        ++counts.attempted;
        socket.send(datagram);
      }
    },
    close: () => new Promise((resolve) => socket.close(resolve)),
  };
}

async function run(instances) {
  const bridge = await startBridge();
  try {
    const { audio: { receiveBufferBytes } } = await bridge.status();
    const streams = await Promise.all(Array.from({ length: instances }, (_, n) => openStream(n, bridge.udpPort)));
    const reportAll = () => Promise.all(Array.from({ length: Math.min(instances, reportedMax) }, (_, n) => bridge.report(n)));
    await reportAll();
    const reporter = setInterval(() => { reportAll().catch(() => {}); }, 1000);

    const before = await processFigures(bridge.pid);
    const load = os.loadavg()[0];
    const started = performance.now();
    const ticks = Math.round((seconds * 1000) / callbackMs);
    let worstLateMs = 0;
    for (let tick = 0; tick < ticks; ++tick) {
      const due = started + tick * callbackMs;
      const now = performance.now();
      // Even when behind, let the event loop finish the last callback's sends.
      await (now < due ? sleep(due - now) : new Promise(setImmediate));
      worstLateMs = Math.max(worstLateMs, performance.now() - due);
      for (const stream of streams) stream.callback(tick);
    }
    const wallS = (performance.now() - started) / 1000;
    clearInterval(reporter);

    // Every datagram either reached the Bridge or was dropped by the kernel;
    // what is still missing after 5 s is printed as unaccounted.
    await new Promise(setImmediate);
    const sent = streams.reduce((sum, { counts }) => sum + counts.attempted - counts.failed, 0);
    let status;
    await until(async () => {
      status = await bridge.status();
      return status.audio.received + status.audio.kernelDrops >= sent;
    }, { timeoutMs: 5000, intervalMs: 20, what: 'every datagram accounted for' }).catch(() => {});
    const after = await processFigures(bridge.pid);
    await Promise.all(streams.map((stream) => stream.close()));

    const { received, kernelDrops, dropped } = status.audio;
    const failed = streams.reduce((sum, { counts }) => sum + counts.failed, 0);
    return {
      instances,
      load,
      receiveBufferBytes,
      sentPerS: sent / wallS,
      receivedPerS: received / wallS,
      lossPercent: sent > 0 ? (100 * (sent - received)) / sent : 0,
      kernelDrops,
      dropped,
      unaccounted: sent - received - kernelDrops,
      cpuPercent: (100 * (after.cpuTicks - before.cpuTicks)) / clockTicksPerSecond / wallS,
      before,
      after,
      worstLateMs,
      failed,
    };
  } finally {
    await bridge.stop();
  }
}

const mib = (kib) => (kib / 1024).toFixed(1);
console.log(`${seconds} s per run, ${blockFrames}-frame callbacks at ${sampleRate} Hz (480 + ${blockFrames - 480} frames), ${os.cpus().length} cores`);
console.log('instances  load  rcvbuf MiB  sent/s  received/s  loss %  kernel drops  Bridge CPU %  RSS before -> after MiB (peak)  sender late ms');
for (const instances of instanceCounts) {
  const r = await run(instances);
  console.log([
    String(r.instances).padStart(9),
    r.load.toFixed(1).padStart(5),
    (r.receiveBufferBytes / 1048576).toFixed(0).padStart(11),
    r.sentPerS.toFixed(0).padStart(7),
    r.receivedPerS.toFixed(0).padStart(11),
    r.lossPercent.toFixed(2).padStart(7),
    String(r.kernelDrops).padStart(13),
    r.cpuPercent.toFixed(1).padStart(13),
    `${mib(r.before.rssKiB)} -> ${mib(r.after.rssKiB)} (${mib(r.after.peakKiB)})`.padStart(31),
    r.worstLateMs.toFixed(1).padStart(15),
  ].join(''));
  if (r.failed || r.dropped || r.unaccounted) {
    console.log(`           (send errors ${r.failed}, malformed ${r.dropped}, unaccounted ${r.unaccounted})`);
  }
}
