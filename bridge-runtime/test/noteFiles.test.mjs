// The files a session's notes are exported as, read back by independent
// readers: in the MIDI file each marker's time, through the file's own
// tempo map, is the song time it was heard at, whatever the song's tempo
// did between notes (a ramp, a jump, a host with no tempo, a note without
// ppq among ones with it); where two notes' times cannot both hold (the
// song went back between them) the marker still stands on its quarter
// note. The CSV keeps every text as written, quoted, and defuses formulas.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { markerFile, millisecondTicks, ticksPerQuarter } from '../bridge/notes/markerFile.mjs';
import { notesCsv } from '../bridge/notes/notesCsv.mjs';
import { texts } from '../bridge/studio/page/texts.js';
import { csvRows, markerTimes } from './notesSupport.mjs';

const at = (seconds, ppq = null, bpm = null, extra = {}) => ({
  playing: true, seconds, ppq, bpm, numerator: null, denominator: null, bar: null, beat: null, ...extra,
});
const notesAt = (positions) => positions.map((position, index) => ({ id: index + 1, at: 0, name: '', text: `n${index + 1}`, position, done: false }));

// The song time at a ppq of a tempo that ramps from 90 to 150 bpm over
// 64 quarters and then holds: what a host reports.
function ramp(ppq) {
  const rate = (150 - 90) / 64;
  const quarters = Math.min(ppq, 64);
  const ramping = (60 / rate) * Math.log((90 + rate * quarters) / 90);
  return ramping + Math.max(0, ppq - 64) * (60 / 150);
}

const cases = [
  { name: 'a steady 120 bpm', positions: [at(2, 4, 120), at(30, 60, 120), at(95.5, 191, 120)] },
  { name: 'a ramp from 90 to 150 bpm, noted at the tempo of each instant', positions: [3, 17, 40, 64, 101].map((q) => at(ramp(q), q, 90 + Math.min(q, 64) * (60 / 64))) },
  { name: 'a jump from 120 to 72 bpm between two notes', positions: [at(8, 16, 120), at(8 + 16 * (60 / 120) + 16 * (60 / 72), 48, 72), at(70, 70, 72)] },
  { name: 'a note without ppq among ones with it', positions: [at(4, 8, 120), at(11.25), at(30, 60, 120)] },
  { name: 'notes out of order, two at one moment', positions: [at(30, 60, 120), at(4, 8, 120), at(30, 60, 120)] },
  { name: 'no tempo from the host', positions: [at(0.5), at(61.234), at(3600.001)], division: millisecondTicks },
  { name: 'the song gone back between two notes (a loop\'s second pass)', positions: [at(20, 40, 120), at(4, 48, 120)], timesHold: [true, false] },
];

describe('a session exported as a MIDI file of markers', () => {
  for (const { name, positions, division = ticksPerQuarter, timesHold } of cases) {
    it(`places each marker at its moment: ${name}`, () => {
      const notes = notesAt(positions);
      const { ticksPerBeat, markers } = markerTimes(markerFile(notes, { label: ({ text }) => text, trackName: 'Notas' }));
      assert.equal(ticksPerBeat, division);
      const byText = new Map(markers.map((marker) => [marker.text, marker]));
      assert.equal(byText.size, notes.length);
      for (const [index, { text, position }] of notes.entries()) {
        const { seconds, tick } = byText.get(text);
        if (timesHold?.[index] !== false) assert.ok(Math.abs(seconds - position.seconds) < 0.01, `${text}: ${seconds} s for ${position.seconds} s`);
        if (position.ppq !== null) assert.equal(tick, Math.round(position.ppq * ticksPerQuarter), `${text} on its quarter note`);
      }
      const ticks = markers.map(({ tick }) => tick);
      assert.deepEqual(ticks, [...ticks].sort((a, b) => a - b), 'markers in time order');
    });
  }

  it('leaves out notes with no position, and writes accented text as UTF-8', () => {
    const notes = [
      { id: 1, at: 0, name: 'Zé', text: 'refrão', position: at(1, 2, 120) },
      { id: 2, at: 0, name: '', text: 'sem posição', position: null },
    ];
    const { markers } = markerTimes(markerFile(notes, { label: texts.markerText, trackName: texts.markerTrack }));
    assert.deepEqual(markers.map(({ text }) => text), ['Zé: refrão']);
  });
});

describe('a session exported as CSV', () => {
  it('quotes what needs it and keeps formulas from running', () => {
    const written = ['=1+1', '+55 11', '-2', '@SUM(A1)', 'vírgula, "aspas"', 'comum'];
    const notes = written.map((text, index) => ({ id: index + 1, at: Date.UTC(2025, 0, 2, 3, 4, 5), name: index === 0 ? '=cmd' : 'Ana', text, position: at(1.5 + index, 3, 120, { bar: 1, beat: 3.5, numerator: 6, denominator: 8 }), done: index === 1 }));
    const text = notesCsv(notes, texts);
    assert.ok(text.startsWith('\ufeff'), 'a byte order mark for the accents');
    assert.ok(text.includes('\r\n'), 'rows end in CRLF');
    const [header, ...rows] = csvRows(Buffer.from(text));
    assert.deepEqual(header, [...texts.csvColumns]);
    assert.deepEqual(rows.map((row) => row[8]), ["'=1+1", "'+55 11", "'-2", "'@SUM(A1)", 'vírgula, "aspas"', 'comum']);
    assert.deepEqual(rows[0].slice(0, 8), ['1', '1.5', '1', '3.5', '3', '120', '6/8', "'=cmd"]);
    assert.deepEqual(rows.map((row) => row[9]), ['não', 'sim', 'não', 'não', 'não', 'não']);
    assert.equal(rows[0][10], '2025-01-02T03:04:05.000Z');
  });
});
