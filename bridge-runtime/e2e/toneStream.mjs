// A producer's tone as a plug-in sends it to the Bridge's UDP port.
import { setTimeout as sleep } from 'node:timers/promises';
import { writePacket } from '../bridge/packet.mjs';

// Sends a sine in 480-frame packets at the real-time pace of 48 kHz, until
// stopped or for a minute at most. Held up (the test's process also runs
// the Bridge and drives the browser, on a machine that may be busy), it
// sends what has come due at once, as a plug-in's network thread does: the
// stream keeps real time however late this process gets to it.
// Returns { stop() }, which resolves once the last send is done.
export function streamTone(send, port, { id, frequency = 1000, amplitude = 0.5, name = 'Voz' }) {
  const maxPackets = 6000;
  let stopped = false;
  let sequence = 0;
  const started = performance.now();
  const packet = (number) => writePacket({
    instanceId: id, sampleRate: 48000, sequence: number, frameCount: 480, channelName: name,
    sample: (i) => amplitude * Math.sin((2 * Math.PI * frequency * (number * 480 + (i >> 1))) / 48000),
  });
  const done = (async () => {
    while (!stopped && sequence < maxPackets) {
      const due = Math.min(maxPackets, Math.floor((performance.now() - started) / 10) + 1);
      const sends = [];
      while (sequence < due) sends.push(send(port, packet(sequence++)));
      await Promise.all(sends);
      await sleep(Math.max(1, started + sequence * 10 - performance.now()));
    }
  })();
  return { stop: () => { stopped = true; return done; } };
}
