// A Standard MIDI File's markers as a DAW reads them, through midi-file's
// parser, independent of the Bridge's writer: each marker's text and its
// time in seconds, ticks to time through every tempo event before them.
// The notes suites and the network lab read the studio's export with it.
import assert from 'node:assert/strict';
import midiFile from 'midi-file';

export function markerTimes(bytes) {
  const { header, tracks } = midiFile.parseMidi(bytes);
  assert.ok(header.ticksPerBeat > 0, 'a division in ticks per quarter note');
  const markers = [];
  for (const track of tracks) {
    let tick = 0;
    let micros = 0;
    let at = 0;
    let tempo = 500000;
    for (const event of track) {
      tick += event.deltaTime;
      micros += ((tick - at) * tempo) / header.ticksPerBeat;
      at = tick;
      if (event.type === 'setTempo') tempo = event.microsecondsPerBeat;
      if (event.type === 'marker') markers.push({ text: Buffer.from(event.text, 'latin1').toString('utf8'), tick, seconds: micros / 1e6 });
    }
  }
  return { ticksPerBeat: header.ticksPerBeat, markers };
}
