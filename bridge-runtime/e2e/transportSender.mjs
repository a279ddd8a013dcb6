// A plug-in instance whose host plays a transport script
// (transportScript.mjs), in a process of its own: it sends packets of 480
// frames at the real-time pace of 48 kHz to the Bridge's UDP port, each
// packet's samples at the level that names its sequence number
// (heardPositions.mjs), and reports to the control API as the plug-in does,
// with the playhead of the packet it names: once a second (posted before
// that packet is sent) and at once after the packet where the transport
// starts, stops or jumps. One JSON argument: { udpPort, controlPort,
// token, id, name, latencyMs, script, maxSeconds }. The script starts at
// the IPC message "go", answered with { origin }: the sequence number of
// its packet 0. Until then the transport stands at the script's start.
import dgram from 'node:dgram';
import { writePacket } from '../bridge/packet.mjs';
import { sequenceLevel } from './heardPositions.mjs';
import { eventAt, packetFrames, packetRate, playheadAt } from './transportScript.mjs';

const options = JSON.parse(process.argv[2]);
const { udpPort, controlPort, token, id, name = 'Voz', latencyMs = 200, script, maxSeconds = 120 } = options;
const socket = dgram.createSocket('udp4');
await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
const packetMs = (1000 * packetFrames) / packetRate;
const reportEvery = Math.round(1000 / packetMs);

let origin = Infinity;
let sequence = 0;
let stopped = false;
let reports = Promise.resolve();

// In order, never holding up the packets.
function report(playhead) {
  const body = JSON.stringify({ enabled: true, present: true, latencyMs, faderMaster: false, name, playhead });
  reports = reports.then(() => fetch(`http://127.0.0.1:${controlPort}/api/plugin/${id}`, {
    method: 'POST', headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' }, body,
  }).then((response) => response.arrayBuffer())).catch(() => {});
}

function sendPacket() {
  const number = sequence++;
  const level = sequenceLevel(number);
  const playhead = playheadAt(script, number, origin);
  if (number % reportEvery === 0) report(playhead);
  socket.send(writePacket({ instanceId: id, sampleRate: packetRate, sequence: number, frameCount: packetFrames, channelName: name, sample: () => level }), udpPort, '127.0.0.1');
  if (eventAt(script, number, origin)) report(playhead);
}

// Held up, it sends what has come due at once, as a plug-in's network
// thread does: the stream keeps real time.
const started = performance.now();
const maxPackets = Math.round((maxSeconds * 1000) / packetMs);
function tick() {
  if (stopped) return;
  const due = Math.min(maxPackets, Math.floor((performance.now() - started) / packetMs) + 1);
  while (sequence < due) sendPacket();
  if (sequence >= maxPackets) return;
  setTimeout(tick, 2);
}
tick();

process.on('message', (message) => {
  if (message !== 'go') return;
  // Half a second on: the listener's recording runs by then.
  origin = sequence + 50;
  process.send({ origin });
});
process.once('SIGTERM', () => {
  stopped = true;
  socket.close();
  process.disconnect?.();
});
setTimeout(() => process.kill(process.pid, 'SIGTERM'), (maxSeconds + 5) * 1000).unref();
process.send('ready');
