// The ring the listen page's socket worker fills and the playout worklet
// drains (bridge/page/frameRing.js): frames of any length come out whole,
// in order and with their arrival time, across the end of the ring; a frame
// the ring has no room for is dropped and counted, never half written.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { FrameRingReader, FrameRingWriter, createFrameRing, ringCounts } from '../bridge/page/frameRing.js';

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

describe('frame ring', () => {
  it('hands frames over whole and in order across its end, and drops what does not fit', () => {
    const ring = createFrameRing(256);
    const writer = new FrameRingWriter(ring);
    const reader = new FrameRingReader(ring);
    const expected = [];
    let serial = 0;
    let refused = 0;
    // Lengths that are not multiples of 4, bursts of several frames, and a
    // reader that sometimes lets the ring fill.
    for (let round = 0; round < 200; ++round) {
      const burst = 1 + (round % 5);
      for (let k = 0; k < burst; ++k) {
        const length = 16 + ((round * 7 + k * 13) % 45);
        const frame = frameOf(serial, length);
        if (writer.push(frame, 1000 + serial)) expected.push({ bytes: frame, arrivedMs: 1000 + serial });
        else ++refused;
        ++serial;
      }
      if (round % 3 !== 2) {
        for (const taken of drain(reader)) assert.deepEqual(taken, expected.shift());
      }
    }
    for (const taken of drain(reader)) assert.deepEqual(taken, expected.shift());
    assert.equal(expected.length, 0);
    assert.ok(refused > 0, 'the ring never filled');
    assert.deepEqual(ringCounts(ring), { frames: serial - refused, dropped: refused });
  });

  it('refuses a size that is not a power of two', () => {
    for (const bytes of [0, 100, 1000]) assert.throws(() => createFrameRing(bytes), RangeError);
  });
});
