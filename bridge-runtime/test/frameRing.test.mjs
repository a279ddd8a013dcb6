// The ring the listen page's socket worker fills and the playout worklet
// drains (page/frameRing.js): frames of any length come out whole,
// in order and with their arrival time, across the end of the ring; a frame
// the ring has no room for is dropped and counted, never half written.
// Both ways in are held to that: frames written straight into shared
// memory, and batches of records a worklet without shared memory copies
// into a plain buffer of its own.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { FrameRecordBatch, FrameRingReader, FrameRingWriter, createFrameRing, ringCounts } from '../page/frameRing.js';

function frameOf(serial, length) {
  return Uint8Array.from({ length }, (_, i) => (serial * 31 + i) & 0xff);
}

function drain(reader) {
  const taken = [];
  reader.begin();
  for (let at = reader.next(); at >= 0; at = reader.next()) {
    taken.push({ bytes: new Uint8Array(reader.view.buffer, reader.view.byteOffset + at, reader.length).slice(), arrivedMs: reader.arrivedMs });
  }
  reader.end();
  return taken;
}

// Each way writes a burst of [frame, arrivedMs] into a 256-byte ring.
const ways = [
  ['written into shared memory', () => {
    const ring = createFrameRing(256);
    const writer = new FrameRingWriter(ring);
    return { ring, write: (burst) => { for (const [frame, arrivedMs] of burst) writer.push(frame, arrivedMs); } };
  }],
  ['copied in from batches of records', () => {
    const ring = createFrameRing(256, { shared: false });
    const writer = new FrameRingWriter(ring);
    const batch = new FrameRecordBatch(64);
    return {
      ring,
      write: (burst) => {
        for (const [frame, arrivedMs] of burst) batch.add(frame, arrivedMs);
        const { words, count } = batch.take();
        writer.pushRecords(words, count);
      },
    };
  }],
];

describe('frame ring', () => {
  for (const [way, make] of ways) it(`hands frames over whole and in order across its end, and drops what does not fit: ${way}`, () => {
    const { ring, write } = make();
    const reader = new FrameRingReader(ring);
    const sent = [];
    let taken = 0;
    // What comes out is what went in, in order, less the frames dropped.
    const check = () => {
      for (const frame of drain(reader)) {
        const index = sent.findIndex((entry) => entry.arrivedMs === frame.arrivedMs);
        assert.ok(index >= 0, `a frame came out that was not sent, or out of order: ${frame.arrivedMs}`);
        assert.deepEqual(frame, sent[index]);
        sent.splice(0, index + 1);
        ++taken;
      }
    };
    let serial = 0;
    // Lengths that are not multiples of 4, bursts of several frames, and a
    // reader that sometimes lets the ring fill.
    for (let round = 0; round < 200; ++round) {
      const burst = Array.from({ length: 1 + (round % 5) }, (_, k) => [frameOf(serial + k, 16 + ((round * 7 + k * 13) % 45)), 1000 + serial + k]);
      write(burst);
      sent.push(...burst.map(([bytes, arrivedMs]) => ({ bytes, arrivedMs })));
      serial += burst.length;
      if (round % 3 !== 2) check();
    }
    check();
    const counts = ringCounts(ring);
    assert.ok(counts.dropped > 0, 'the ring never filled');
    assert.deepEqual(counts, { frames: taken, dropped: serial - taken });
  });

  it('refuses a size that is not a power of two', () => {
    for (const bytes of [0, 100, 1000]) assert.throws(() => createFrameRing(bytes), RangeError);
  });
});
