// A session's notes as a Standard MIDI File of markers (meta event FF 06),
// which any DAW imports onto its timeline: one track (format 0) holding the
// tempo map, a time signature and one marker per note at the moment it
// was heard.
//
// Where the host gave tempo, markers stand on the musical grid (960 ticks
// to the quarter note, at the note's ppq), and the tempo map is derived
// from consecutive notes' (ppq, seconds) pairs: between two notes the tempo
// is whatever carries the file from the first one's time to the second's
// over the quarter notes between them, so each marker's time read from the
// file is its song time, whatever tempo changes the song had between the
// two. The tempo a note carries is only the host's at that instant and
// would drift from the song's time over a tempo ramp; it is used only where
// the pairs say nothing possible (the song time going back between two
// notes, as when a listener noted a loop's second pass) and after the last
// note. A note without ppq is placed at its seconds on that map. Where no
// note has tempo, positions are seconds: 120 bpm at 500 ticks to the
// quarter, so a tick is a millisecond. Notes with no position are left out.
//
// Written here rather than with a general MIDI library: the one at hand
// (midi-file 1.2.4) writes each character of a text as one byte, which
// garbles accented names, and builds its output by copying its whole buffer
// for every event, which took 6 s for a full session of long notes on the
// Bridge's event loop, the one that carries the audio.

export const ticksPerQuarter = 960;
// At 500 ticks to the quarter and 120 bpm, one tick is a millisecond.
export const millisecondTicks = 500;
const defaultTempo = 500000;
// What a tempo event holds (microseconds per quarter note, 24 bits), within
// the bpm a note may carry.
const fastestTempo = Math.round(60e6 / 999);
const slowestTempo = 0xffffff;
// The largest delta a variable-length quantity holds.
const lastTick = 0x0fffffff;

const clampTempo = (tempo) => Math.round(Math.min(slowestTempo, Math.max(fastestTempo, tempo)));
const tempoOfBpm = (bpm) => (bpm ? clampTempo(60e6 / bpm) : null);
const clampTick = (tick) => Math.min(lastTick, Math.max(0, Math.round(tick)));

// The file's tempo map from the notes: [{ tick, tempo, micros }], each
// segment's start, its tempo and the time (us) at that tick.
function tempoMap(anchors) {
  const map = [];
  let tick = 0;
  let micros = 0;
  let tempo = null;
  const set = (value) => {
    if (value === tempo) return;
    tempo = value;
    if (map.length > 0 && map.at(-1).tick === tick) map.at(-1).tempo = value;
    else map.push({ tick, tempo: value, micros });
  };
  for (const anchor of anchors) {
    if (anchor.tick <= tick) continue;
    const quarters = (anchor.tick - tick) / ticksPerQuarter;
    const wanted = (anchor.seconds * 1e6 - micros) / quarters;
    const possible = wanted >= fastestTempo && wanted <= slowestTempo;
    set(possible ? Math.round(wanted) : (tempoOfBpm(anchor.bpm) ?? tempo ?? defaultTempo));
    micros += tempo * quarters;
    tick = anchor.tick;
  }
  set(tempoOfBpm(anchors.at(-1)?.bpm) ?? tempo ?? defaultTempo);
  return map;
}

// The tick at which the map reaches `seconds`.
function tickAt(map, seconds) {
  const micros = seconds * 1e6;
  let segment = map[0];
  for (const next of map) if (next.micros <= micros) segment = next;
  return segment.tick + ((micros - segment.micros) / segment.tempo) * ticksPerQuarter;
}

// What the file holds, before it is written: its division and its events
// by tick ({ tick, kind: "tempo" | "signature" | "marker", ... }).
export function planMarkers(notes, label) {
  const placed = notes.filter((note) => note.position && (note.position.ppq !== null || note.position.seconds !== null));
  const anchors = placed
    .filter(({ position }) => position.ppq !== null && position.ppq >= 0 && position.seconds !== null && position.seconds >= 0)
    .map(({ position }) => ({ tick: clampTick(position.ppq * ticksPerQuarter), seconds: position.seconds, bpm: position.bpm }))
    .sort((a, b) => a.tick - b.tick || a.seconds - b.seconds);
  const musical = placed.some(({ position }) => position.ppq !== null);
  const events = [];
  if (!musical) {
    events.push({ tick: 0, kind: 'tempo', tempo: defaultTempo });
    for (const note of placed) events.push({ tick: clampTick(note.position.seconds * 1000), kind: 'marker', text: label(note) });
    return { division: millisecondTicks, events: sortEvents(events) };
  }
  const map = tempoMap(anchors);
  for (const { tick, tempo } of map) events.push({ tick, kind: 'tempo', tempo });
  const signed = placed.find(({ position }) => position.numerator !== null && position.denominator !== null);
  if (signed) events.push({ tick: 0, kind: 'signature', numerator: signed.position.numerator, denominator: signed.position.denominator });
  for (const note of placed) {
    const { ppq, seconds } = note.position;
    const tick = ppq !== null ? ppq * ticksPerQuarter : tickAt(map, Math.max(0, seconds));
    events.push({ tick: clampTick(tick), kind: 'marker', text: label(note) });
  }
  return { division: ticksPerQuarter, events: sortEvents(events) };
}

// By tick; at one tick the tempo and signature before the markers, and the
// markers in the notes' order.
const order = { tempo: 0, signature: 1, marker: 2 };
const sortEvents = (events) => events.map((event, index) => ({ event, index }))
  .sort((a, b) => a.event.tick - b.event.tick || order[a.event.kind] - order[b.event.kind] || a.index - b.index)
  .map(({ event }) => event);

function variableLength(value) {
  const bytes = [value & 0x7f];
  for (let rest = value >>> 7; rest > 0; rest >>>= 7) bytes.unshift((rest & 0x7f) | 0x80);
  return bytes;
}

const meta = (type, data) => [0xff, type, ...variableLength(data.length), ...data];

function eventBytes(event) {
  switch (event.kind) {
    case 'tempo':
      return meta(0x51, [(event.tempo >> 16) & 0xff, (event.tempo >> 8) & 0xff, event.tempo & 0xff]);
    case 'signature':
      // Numerator, the denominator's power of two, MIDI clocks per
      // metronome click (a quarter note: 24), 32nd notes per quarter.
      return meta(0x58, [event.numerator, Math.log2(event.denominator), 24, 8]);
    default:
      return meta(0x06, [...Buffer.from(event.text, 'utf8')]);
  }
}

// notes: the session's, in their order; label(note): a marker's text
// (UTF-8 in the file, as DAWs read it); trackName: the track's.
export function markerFile(notes, { label, trackName }) {
  const { division, events } = planMarkers(notes, label);
  const parts = [Buffer.from([0, ...meta(0x03, [...Buffer.from(trackName, 'utf8')])])];
  let tick = 0;
  for (const event of events) {
    parts.push(Buffer.from([...variableLength(event.tick - tick), ...eventBytes(event)]));
    tick = event.tick;
  }
  parts.push(Buffer.from([0, 0xff, 0x2f, 0]));
  const track = Buffer.concat(parts);
  const header = Buffer.alloc(14 + 8);
  header.write('MThd', 0, 'latin1');
  header.writeUInt32BE(6, 4);
  header.writeUInt16BE(0, 8);
  header.writeUInt16BE(1, 10);
  header.writeUInt16BE(division, 12);
  header.write('MTrk', 14, 'latin1');
  header.writeUInt32BE(track.length, 18);
  return Buffer.concat([header, track]);
}
