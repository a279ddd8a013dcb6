// Sequence handling per instance, and the memory bounds of streams and of
// the instance table under hostile input.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { describe, it } from 'node:test';
import { parsePacket } from '../bridge/packet.mjs';
import { InstanceRegistry } from '../bridge/registry.mjs';
import { StreamBuffer, sequenceDistance } from '../bridge/streamBuffer.mjs';
import { maxListenChannels } from '../shared/listenWire.js';
import { instanceId, makePacket } from './support.mjs';

function packet(sequence, frameCount = 480) {
  return { sequence, frameCount, sampleRate: 48000, samples: new Float32Array(frameCount * 2).fill(sequence % 7) };
}

// What the chunks say, compactly: the sample value of each, or 's' for silence.
function shape(chunks) {
  return chunks.map((chunk) => (chunk.samples ? chunk.samples[0] : 's'));
}

describe('StreamBuffer', () => {
  it('puts packets back in order, fills what never comes with silence, drops late and duplicate ones', () => {
    const cases = [
      { label: 'in order', arrivals: [0, 1, 2, 3], expect: [0, 1, 2, 3] },
      { label: 'one swap', arrivals: [0, 2, 1, 3], expect: [0, 1, 2, 3] },
      { label: 'lost packet beyond the window', arrivals: [0, 2, 3, 4, 5, 6], expect: [0, 's', 2, 3, 4, 5, 6] },
      { label: 'late after being given up', arrivals: [0, 2, 3, 4, 5, 6, 1], expect: [0, 's', 2, 3, 4, 5, 6], late: 1 },
      { label: 'duplicate waiting', arrivals: [0, 2, 2, 1], expect: [0, 1, 2], duplicate: 1 },
      { label: 'duplicate already played', arrivals: [0, 1, 1, 2], expect: [0, 1, 2], late: 1 },
    ];
    for (const { label, arrivals, expect, late = 0, duplicate = 0 } of cases) {
      const buffer = new StreamBuffer({ window: 4 });
      const out = arrivals.flatMap((sequence) => buffer.push(packet(sequence), 0));
      assert.deepEqual(shape(out), expect.map((value) => (value === 's' ? 's' : value % 7)), label);
      assert.equal(buffer.counts.late, late, `${label}: late`);
      assert.equal(buffer.counts.duplicate, duplicate, `${label}: duplicate`);
    }
  });

  it('gives silence of the last packet\'s length for a gap', () => {
    const buffer = new StreamBuffer({ window: 1 });
    buffer.push(packet(0, 32), 0);
    const out = [...buffer.push(packet(2), 0), ...buffer.push(packet(3), 0)];
    assert.deepEqual(out.map((chunk) => [chunk.frameCount, chunk.samples === null]), [[32, true], [480, false], [480, false]]);
  });

  it('wraps from 4294967295 to 0', () => {
    assert.equal(sequenceDistance(4294967295, 0), 1);
    assert.equal(sequenceDistance(0, 4294967295), -1);
    const buffer = new StreamBuffer();
    const out = [4294967294, 0, 4294967295, 1].flatMap((sequence) => buffer.push(packet(sequence), 0));
    assert.equal(out.length, 4);
    assert.equal(buffer.counts.late, 0);
  });

  it('restarts the count after a long jump instead of a burst of silence', () => {
    const buffer = new StreamBuffer({ maxGapFill: 50, resyncAfter: 3 });
    buffer.push(packet(10), 0);
    const out = [100000, 100001, 100002].flatMap((sequence) => buffer.push(packet(sequence), 0));
    assert.deepEqual(shape(out), [100000 % 7, 100001 % 7, 100002 % 7]);
    assert.equal(buffer.counts.resync, 1);
  });

  it('moves to a new place only when several consecutive packets agree on it', () => {
    const far = 2 ** 31 - 1;
    const cases = [
      { label: 'one outlier far ahead', arrivals: [0, 1, 2, 2 + far, 3, 4, 5], expect: [0, 1, 2, 3, 4, 5], outlier: 1 },
      { label: 'one outlier far behind', arrivals: [1000, 1001, 5, 1002], expect: [1000, 1001, 1002], outlier: 1 },
      { label: 'outliers that do not agree', arrivals: [0, 1000, 9000, 5000, 1], expect: [0, 1], outlier: 3 },
      { label: 'two agreeing outliers are not enough', arrivals: [0, 1000, 1001, 1, 2], expect: [0, 1, 2], outlier: 2 },
      { label: 'a restart far ahead', arrivals: [0, 1, 1000, 1001, 1002, 1003], expect: [0, 1, 1000, 1001, 1002, 1003], outlier: 2, resync: 1 },
      { label: 'a restart from zero', arrivals: [5000, 5001, 0, 1, 2, 3], expect: [5000, 5001, 0, 1, 2, 3], outlier: 2, resync: 1 },
      { label: 'a restart across the wrap', arrivals: [100, 4294967295, 0, 1], expect: [100, 4294967295, 0, 1], outlier: 2, resync: 1 },
    ];
    for (const { label, arrivals, expect, outlier = 0, resync = 0 } of cases) {
      const buffer = new StreamBuffer({ window: 4, maxGapFill: 50, resyncAfter: 3 });
      const out = arrivals.flatMap((sequence) => buffer.push(packet(sequence), 0));
      assert.deepEqual(shape(out), expect.map((value) => value % 7), label);
      assert.equal(buffer.counts.outlier, outlier, `${label}: outliers`);
      assert.equal(buffer.counts.resync, resync, `${label}: resyncs`);
    }
  });

  it('gives up on a missing packet once the next one has waited holdMs', () => {
    const buffer = new StreamBuffer({ window: 4, holdMs: 40 });
    buffer.push(packet(0), 0);
    assert.deepEqual(buffer.push(packet(2), 10), []);
    assert.deepEqual(buffer.flush(49), []);
    assert.deepEqual(shape(buffer.flush(50)), ['s', 2]);
    assert.equal(buffer.pendingCount, 0);
  });

  it('never holds more than its window, whatever the sequence numbers', () => {
    const buffer = new StreamBuffer({ window: 4, maxGapFill: 50 });
    let emitted = 0;
    for (let i = 0; i < 20000; ++i) {
      const sequence = crypto.randomBytes(4).readUInt32LE(0) % (i % 3 === 0 ? 2 ** 32 : 60);
      const out = buffer.push(packet(sequence, 1), i);
      emitted += out.length;
      assert.ok(out.length <= 4 + 51, 'each push emits a bounded amount');
      assert.ok(buffer.pendingCount <= 4);
    }
    assert.ok(emitted > 0);
  });
});

describe('InstanceRegistry bounds', () => {
  const reportFields = { enabled: true, present: true, latencyMs: 60, faderMaster: false, name: 'Canal' };

  it('keeps at most maxInstances, however many senders appear', () => {
    const registry = new InstanceRegistry({ maxInstances: 16 });
    for (let i = 0; i < 5000; ++i) {
      const { packet: parsed } = parsePacket(makePacket({ id: crypto.randomBytes(16).toString('hex'), frameCount: 1 }));
      registry.audio(parsed, i);
    }
    assert.equal(registry.size, 16);
    assert.equal(registry.counts.refusedInstances, 5000 - 16);
  });

  it('lists no more channels than a listen page plays', () => {
    const registry = new InstanceRegistry();
    const replies = Array.from({ length: maxListenChannels + 8 }, (_, i) => registry.report(instanceId(i + 1), reportFields, i));
    assert.equal(registry.channels().channels.length, maxListenChannels);
    assert.deepEqual(replies.slice(maxListenChannels), new Array(8).fill(null), 'the instances past the limit are refused');
  });

  it('lets a reporting instance in even when audio-only senders fill the table', () => {
    const registry = new InstanceRegistry({ maxInstances: 4 });
    for (let i = 0; i < 4; ++i) registry.audio(parsePacket(makePacket({ id: instanceId(100 + i), frameCount: 1 })).packet, i);
    assert.equal(registry.report(instanceId(1), reportFields, 10), false);
    assert.equal(registry.size, 4);
    assert.ok(registry.instances.has(instanceId(1)));
    assert.ok(!registry.instances.has(instanceId(100)), 'the oldest audio-only sender went');
  });

  it('expires silent streams, instances that stop reporting, and audio-only senders', () => {
    const registry = new InstanceRegistry({ audioIdleMs: 3000, reportIdleMs: 10000 });
    registry.report(instanceId(1), { ...reportFields, faderMaster: true }, 0);
    registry.audio(parsePacket(makePacket({ id: instanceId(1) })).packet, 0);
    registry.audio(parsePacket(makePacket({ id: instanceId(2) })).packet, 0);

    registry.sweep(3000);
    assert.ok(registry.instances.get(instanceId(1)).stream, 'not idle yet');
    registry.sweep(3001);
    assert.equal(registry.instances.get(instanceId(1)).stream, null, 'silent stream released');
    assert.ok(!registry.instances.has(instanceId(2)), 'audio-only sender forgotten');

    registry.report(instanceId(1), { ...reportFields, faderMaster: true }, 9000);
    registry.sweep(19000);
    assert.equal(registry.size, 1);
    registry.sweep(19001);
    assert.equal(registry.size, 0, 'no report for 10 s: forgotten');
    assert.equal(registry.masterId, null);
  });

  it('lets a stream go when only late, duplicate or stray packets still come', () => {
    const registry = new InstanceRegistry({ audioIdleMs: 3000 });
    registry.report(instanceId(1), reportFields, 0);
    const audio = (sequence, now) => registry.audio(parsePacket(makePacket({ id: instanceId(1), sequence, frameCount: 1 })).packet, now);
    for (let sequence = 100; sequence < 110; ++sequence) audio(sequence, 0);

    // Replays of played packets and one stray far away, for longer than the idle time.
    for (let now = 100; now <= 3100; now += 100) {
      audio(100 + (now / 100) % 10, now);
      if (now === 2000) audio(100 + 2 ** 31, now);
      registry.report(instanceId(1), reportFields, now);
      registry.sweep(now);
    }
    assert.equal(registry.instances.get(instanceId(1)).stream, null, 'stream released');
  });

  it('holds at most a window of packets per instance', () => {
    const registry = new InstanceRegistry({ maxInstances: 8 });
    for (let i = 0; i < 4000; ++i) {
      const sequence = (i % 2 === 0 ? 1 : 0) + 2 * i; // every other packet lost
      registry.audio(parsePacket(makePacket({ id: instanceId(i % 8), sequence, frameCount: 1 })).packet, i);
    }
    const { instances, pendingPackets } = registry.streamStats();
    assert.equal(instances, 8);
    assert.ok(pendingPackets <= 8 * 4, `${pendingPackets} packets held`);
  });

  it('sends audio on only for reported, enabled instances', () => {
    const registry = new InstanceRegistry();
    const audio = (sequence) => registry.audio(parsePacket(makePacket({ id: instanceId(1), sequence, frameCount: 2 })).packet, sequence);
    assert.deepEqual(audio(0), [], 'not reported yet');
    registry.report(instanceId(1), { ...reportFields, enabled: false }, 1);
    assert.deepEqual(audio(1), [], 'reported, transmission off');
    registry.report(instanceId(1), reportFields, 2);
    const [chunk] = audio(2);
    assert.equal(chunk.channel, 1);
    assert.equal(chunk.frameCount, 2);
  });
});
