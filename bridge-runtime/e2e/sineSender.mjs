// The producer of the playout probe (playoutProbe.mjs startSine), run as a
// process of its own: one JSON argument with the port, the instances and the
// sine; it sends until SIGTERM or its time runs out, and says "ready" over
// IPC once its socket is bound.
import dgram from 'node:dgram';
import { bytesPerFrame, headerSize, maxFrames } from '../bridge/packet.mjs';

function encodePacket({ id, sampleRate, sequence, name, frames, sample }) {
  const datagram = Buffer.alloc(headerSize + bytesPerFrame * frames);
  datagram.write('KLV1', 0, 'ascii');
  Buffer.from(id, 'hex').copy(datagram, 4);
  datagram.writeUInt32LE(sampleRate, 20);
  datagram.writeUInt32LE(sequence >>> 0, 24);
  datagram.writeUInt32LE(frames, 28);
  Buffer.from(name, 'utf8').subarray(0, 63).copy(datagram, 32);
  for (let i = 0; i < frames; ++i) {
    const value = sample(i);
    datagram.writeFloatLE(value, headerSize + 8 * i);
    datagram.writeFloatLE(value, headerSize + 8 * i + 4);
  }
  return datagram;
}

// Streams one producer's sine to the Bridge's UDP port in real time, its
// clock `ppm` fast (negative: slow). Every instance shares the producer's
// block clock: an instance that starts at block k sends the sine from the
// same sample on as any other, times its own gain. `stalls` holds each
// stall's start (s) and length (ms): delivery stops, then catches up in a burst.
async function startSine({
  port, instances, frequency = 1000, amplitude = 0.125, sampleRate = 48000, blockFrames = 512,
  ppm = 0, stalls = [], maxSeconds = 900,
}) {
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  const cuts = [];
  for (let left = blockFrames; left > 0; left -= Math.min(left, maxFrames)) cuts.push(Math.min(left, maxFrames));
  const sequences = instances.map(() => 0);
  const blocksPerMs = (sampleRate * (1 + ppm * 1e-6)) / blockFrames / 1000;
  const started = performance.now();
  let sent = 0;
  let stopped = false;
  let timer;

  const sendBlock = (block) => {
    let offset = 0;
    for (const cut of cuts) {
      const first = block * blockFrames + offset;
      instances.forEach((instance, index) => {
        if (block < (instance.startBlock ?? 0)) return;
        const gain = instance.gain ?? 1;
        socket.send(encodePacket({
          id: instance.id,
          sampleRate,
          sequence: sequences[index]++,
          name: instance.name ?? 'Sine',
          frames: cut,
          sample: (i) => gain * amplitude * Math.sin((2 * Math.PI * frequency * ((first + i) % sampleRate)) / sampleRate),
        }), port, '127.0.0.1');
      });
      offset += cut;
    }
  };

  const tick = () => {
    if (stopped) return;
    const elapsedMs = performance.now() - started;
    if (elapsedMs > maxSeconds * 1000) return;
    const stalled = stalls.some(({ at, ms }) => elapsedMs >= at * 1000 && elapsedMs < at * 1000 + ms);
    if (!stalled) {
      const due = Math.floor(elapsedMs * blocksPerMs);
      while (sent <= due) sendBlock(sent++);
    }
    timer = setTimeout(tick, 2);
  };
  tick();
  return () => {
    stopped = true;
    clearTimeout(timer);
    socket.close();
  };
}

const options = JSON.parse(process.argv[2]);
const stop = await startSine(options);
process.once('SIGTERM', () => {
  stop();
  process.disconnect?.();
});
// Ends by itself after its time even if nobody stops it.
setTimeout(() => process.kill(process.pid, 'SIGTERM'), ((options.maxSeconds ?? 900) + 5) * 1000).unref();
process.send('ready');
