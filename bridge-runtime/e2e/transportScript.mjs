// A host transport that a test plays, packet by packet: where it is at the
// first frame of every packet, as the plug-in reports it (its "playhead"),
// and the packets at which it starts, stops, locates or wraps round a loop,
// which the plug-in reports at once. Packets are 480 frames at 48 kHz
// (10 ms), counted from the script's origin; before it, the transport stands
// where the script begins. 120 bpm in 4/4 from the song's start.
import { fileURLToPath } from 'node:url';

export const packetFrames = 480;
export const packetRate = 48000;
const packetSeconds = packetFrames / packetRate;
const bpm = 120;

// Stopped at 8 s for two seconds (a page on a busy machine may not sample
// the first one); plays from packet 200; locates to 30 s at 400 and loops
// 31-33 s (so it wraps at 700 and 900); stops at 1000.
export const defaultScript = Object.freeze({
  startSeconds: 8,
  events: [
    { at: 200, what: 'start', playing: true },
    { at: 400, what: 'locate', seconds: 30, looping: true, loopStartSeconds: 31, loopEndSeconds: 33 },
    { at: 700, what: 'loop', seconds: 31 },
    { at: 900, what: 'loop', seconds: 31 },
    { at: 1000, what: 'stop', playing: false },
  ],
  lengthPackets: 1100,
});

// The transport at the first frame of packet `index` (from the origin; may
// be negative): { playing, looping, seconds, jumps, loop }.
function transportAt(script, index) {
  const state = { playing: false, looping: false, seconds: script.startSeconds, jumps: 0, loop: null };
  let at = 0;
  for (const event of script.events) {
    if (event.at > index) break;
    if (state.playing) state.seconds += (event.at - at) * packetSeconds;
    at = event.at;
    if (event.playing !== undefined) state.playing = event.playing;
    if (event.seconds !== undefined) state.seconds = event.seconds;
    if (event.looping !== undefined) {
      state.looping = event.looping;
      state.loop = { start: event.loopStartSeconds, end: event.loopEndSeconds };
    }
    ++state.jumps;
  }
  if (state.playing && index > at) state.seconds += (index - at) * packetSeconds;
  return state;
}

// The plug-in's playhead member for packet `sequence`, the origin being
// the sequence number of the script's packet 0.
export function playheadAt(script, sequence, origin) {
  const { playing, looping, seconds, jumps, loop } = transportAt(script, sequence - origin);
  const ppq = (seconds * bpm) / 60;
  const bar = Math.floor(ppq / 4);
  return {
    sequence, playing, looping, samples: Math.round(seconds * packetRate), seconds, sampleRate: packetRate,
    ppq, barStartPpq: bar * 4, bar, bpm, numerator: 4, denominator: 4,
    ...(loop ? { loopStartPpq: (loop.start * bpm) / 60, loopEndPpq: (loop.end * bpm) / 60 } : {}),
    jumps,
  };
}

// Whether the transport starts, stops or jumps at this packet.
export const eventAt = (script, sequence, origin) => script.events.some((event) => event.at === sequence - origin);

const senderPath = fileURLToPath(new URL('./transportSender.mjs', import.meta.url));

// The producer of transportSender.mjs, started; go() starts its script and
// resolves with the script's origin (the sequence number of its packet 0).
export async function startTransportSender(options) {
  const { startProducer } = await import('./playoutProbe.mjs');
  const producer = await startProducer(senderPath, options);
  producer.go = () => new Promise((resolve) => {
    producer.child.on('message', function started(message) {
      if (message?.origin === undefined) return;
      producer.child.off('message', started);
      resolve(message.origin);
    });
    producer.child.send('go');
  });
  return producer;
}

// The script as a host program prints it: one line per action, from the
// first packet on ({"sequence","playing","seconds","ppq","bpm"}).
export function actionLines(script, origin) {
  return [0, ...script.events.map((event) => origin + event.at)].map((sequence) => {
    const { playing, seconds, ppq, bpm } = playheadAt(script, sequence, origin);
    return { sequence, playing, seconds, ppq, bpm };
  });
}
