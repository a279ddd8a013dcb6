// The golden packets the plug-in's own code wrote (tests/data/packets.bin,
// made by the C++ streaming suite): parsePacket reads them field by field,
// and writePacket, which the suites and benchmarks send, rebuilds them byte
// for byte. A layout change on either side fails here.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, it } from 'node:test';
import { parsePacket, writePacket } from '../bridge/packet.mjs';

const goldenFile = new URL('../../tests/data/packets.bin', import.meta.url);

// Each datagram sits behind its length (u32, little-endian).
function readFramed(bytes) {
  const datagrams = [];
  for (let offset = 0; offset < bytes.length;) {
    const length = bytes.readUInt32LE(offset);
    datagrams.push(bytes.subarray(offset + 4, offset + 4 + length));
    offset += 4 + length;
  }
  return datagrams;
}

// What the C++ test sent: two 512-frame callbacks at 48 kHz across the
// sequence's wrap, frame n carrying n / 2048 left and -n / 4096 right.
const expected = [
  { sequence: 0xfffffffe, frameCount: 480, firstFrame: 0 },
  { sequence: 0xffffffff, frameCount: 32, firstFrame: 480 },
  { sequence: 0, frameCount: 480, firstFrame: 512 },
  { sequence: 1, frameCount: 32, firstFrame: 992 },
];
const instanceId = 'c0c1c2c3c4c5c6c7c8c9cacbcccdcecf';
const sample = (firstFrame) => (i) => {
  const frame = firstFrame + (i >> 1);
  return i % 2 === 0 ? frame / 2048 : -frame / 4096;
};

describe('golden packets', () => {
  const datagrams = readFramed(fs.readFileSync(goldenFile));

  it('parses every packet the plug-in wrote', () => {
    assert.equal(datagrams.length, expected.length);
    datagrams.forEach((datagram, index) => {
      const { sequence, frameCount, firstFrame } = expected[index];
      const { packet, reason } = parsePacket(datagram);
      assert.ok(packet, `packet ${index}: ${reason}`);
      assert.deepEqual(
        { ...packet, samples: undefined },
        { instanceId, sampleRate: 48000, sequence, frameCount, channelName: 'Voz \u00e9', samples: undefined, replaced: 0 },
        `packet ${index}`,
      );
      assert.deepEqual([...packet.samples], Array.from({ length: 2 * frameCount }, (_, i) => sample(firstFrame)(i)), `packet ${index} samples`);
    });
  });

  it('builds the same bytes as the plug-in', () => {
    datagrams.forEach((datagram, index) => {
      const { sequence, frameCount, firstFrame } = expected[index];
      const built = writePacket({ instanceId, sampleRate: 48000, sequence, frameCount, channelName: 'Voz \u00e9', sample: sample(firstFrame) });
      assert.ok(built.equals(datagram), `packet ${index}`);
    });
  });
});
