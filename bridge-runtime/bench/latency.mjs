// Prints the time from a datagram leaving the sender to the listen page's
// output carrying it: an in-process Bridge, a sender that streams silence
// in real time and switches to a tone at a recorded instant, and headless
// Chromium detecting the tone's onset at the page's output (corrected by the
// AudioContext's reported output latency). Several runs per latency target.
//   node bench/latency.mjs
import fs from 'node:fs/promises';
import dgram from 'node:dgram';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { startBridge } from '../bridge/bridge.mjs';
import { writePacket } from '../bridge/packet.mjs';
import { openListenPage, waitForChannels, waitForOnset } from '../e2e/listenPage.mjs';

const runsPerTarget = 5;
const targets = [0, 60, 200];
const id = '00000000000000000000000000000001';

function packet(sequence, tone, first) {
  return writePacket({
    instanceId: id,
    sampleRate: 48000,
    sequence,
    frameCount: 480,
    channelName: 'Bench',
    sample: (i) => (tone ? 0.5 * Math.sin((2 * Math.PI * 1000 * (first + (i >> 1))) / 48000) : 0),
  });
}

const configDir = await fs.mkdtemp(path.join(os.tmpdir(), 'kelvora-latency-'));
const bridge = await startBridge({ configDir, udpPort: 0, controlPort: 0, listenPort: 0, listenHost: '127.0.0.1', linkHost: '' });
const socket = dgram.createSocket('udp4');
const send = (datagram) => new Promise((resolve) => socket.send(datagram, bridge.ports.udp, '127.0.0.1', resolve));

let tone = false;
let toneSentAt = 0;
let running = true;
const streaming = (async () => {
  const started = performance.now();
  for (let sequence = 0; running; ++sequence) {
    if (tone && toneSentAt === 0) toneSentAt = Date.now();
    await send(packet(sequence, tone, sequence * 480));
    await sleep(Math.max(0, started + (sequence + 1) * 10 - performance.now()));
  }
})();

// Reports once a second, as the plug-in does; the Bridge forgets silent reporters.
let target = 0;
const reportNow = () => bridge.registry.report(id, { enabled: true, present: true, latencyMs: target, faderMaster: true, name: 'Bench' }, Date.now());
const reporter = setInterval(reportNow, 1000);

console.log('latency target (ms)   send -> page output (ms), one per run        median');
try {
  for (target of targets) {
    reportNow();
    const listen = await openListenPage(bridge.listen.link);
    await waitForChannels(listen.page, (list) => list.length === 1);
    await sleep(2500); // the page settles on its target
    const results = [];
    for (let run = 0; run < runsPerTarget; ++run) {
      tone = false;
      await sleep(1000);
      toneSentAt = 0;
      const onset = waitForOnset(listen.page, 0.05);
      tone = true;
      results.push((await onset) - (await (async () => { while (toneSentAt === 0) await sleep(1); return toneSentAt; })()));
    }
    await listen.close();
    const sorted = [...results].sort((a, b) => a - b);
    console.log(`${String(target).padStart(19)}   ${results.map((value) => value.toFixed(0).padStart(5)).join(' ')}   ${sorted[Math.floor(sorted.length / 2)].toFixed(0).padStart(12)}`);
  }
} finally {
  running = false;
  clearInterval(reporter);
  await streaming;
  socket.close();
  await bridge.close();
  await fs.rm(configDir, { recursive: true, force: true });
}
