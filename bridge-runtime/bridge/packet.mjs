// One audio datagram, the Node side's only description of its layout:
// "KLV1", 16-byte instance id, sample rate, sequence, frame count, 64-byte
// channel name, then frameCount stereo float frames, all little-endian.
// parsePacket reads one (anything else is rejected with a reason that the
// receiver counts; nothing here throws on hostile input); writePacket builds
// one byte for byte as the plug-in does, for tests and benchmarks.

export const layout = Object.freeze({
  magic: 0,
  instanceId: 4,
  sampleRate: 20,
  sequence: 24,
  frameCount: 28,
  channelName: 32,
  samples: 96,
});
export const headerSize = layout.samples;
export const instanceIdSize = layout.sampleRate - layout.instanceId;
export const channelNameSize = layout.samples - layout.channelName;
export const bytesPerFrame = 8;
export const maxFrames = 480;
export const minSampleRate = 8000;
export const maxSampleRate = 192000;

const magic = Buffer.from('KLV1', 'ascii');
const littleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
const nameDecoder = new TextDecoder('utf-8', { fatal: false });

export function packetLength(frameCount) {
  return headerSize + bytesPerFrame * frameCount;
}

function countNotFinite(samples) {
  let count = 0;
  for (let i = 0; i < samples.length; ++i) if (!Number.isFinite(samples[i])) ++count;
  return count;
}

// Returns { packet } or { reason }. The samples are a Float32Array that may
// share the datagram's memory (so the datagram must not be reused while the
// packet lives); samples that are not finite become 0, in a copy, so that no
// listener's audio graph is fed NaN or infinity.
export function parsePacket(datagram) {
  if (datagram.length < packetLength(1)) return { reason: 'short' };
  if (!datagram.subarray(layout.magic, layout.magic + magic.length).equals(magic)) return { reason: 'magic' };

  const frameCount = datagram.readUInt32LE(layout.frameCount);
  if (frameCount < 1 || frameCount > maxFrames) return { reason: 'frameCount' };
  if (datagram.length !== packetLength(frameCount)) return { reason: 'length' };

  const sampleRate = datagram.readUInt32LE(layout.sampleRate);
  if (sampleRate < minSampleRate || sampleRate > maxSampleRate) return { reason: 'sampleRate' };

  const nameField = datagram.subarray(layout.channelName, layout.channelName + channelNameSize);
  const end = nameField.indexOf(0);
  const channelName = nameDecoder.decode(nameField.subarray(0, end < 0 ? nameField.length : end));

  // A session sends tens of thousands of datagrams a second: where the
  // samples are aligned (each received datagram has memory of its own) and
  // all finite, they are read in place rather than read one by one or copied,
  // which left most of the Bridge's time per datagram to the collector.
  const count = frameCount * 2;
  const start = datagram.byteOffset + layout.samples;
  let samples = littleEndian && start % 4 === 0 ? new Float32Array(datagram.buffer, start, count) : null;
  let replaced = samples ? countNotFinite(samples) : 1;
  if (replaced > 0) {
    const own = new Float32Array(count);
    replaced = 0;
    for (let i = 0; i < count; ++i) {
      const value = datagram.readFloatLE(layout.samples + 4 * i);
      if (Number.isFinite(value)) own[i] = value;
      else ++replaced;
    }
    samples = own;
  }

  return {
    packet: {
      instanceId: datagram.toString('hex', layout.instanceId, layout.instanceId + instanceIdSize),
      sampleRate,
      sequence: datagram.readUInt32LE(layout.sequence),
      frameCount,
      channelName,
      samples,
      replaced,
    },
  };
}

// A datagram as the plug-in sends it: the name is cut after 63 bytes of its
// UTF-8 form (even inside a character) and zero-filled; sample(i) gives the
// i-th interleaved sample (left, right, left, ...).
export function writePacket({ instanceId, sampleRate, sequence, frameCount, channelName = '', sample = () => 0 }) {
  const datagram = Buffer.alloc(packetLength(frameCount));
  magic.copy(datagram, layout.magic);
  Buffer.from(instanceId, 'hex').copy(datagram, layout.instanceId, 0, instanceIdSize);
  datagram.writeUInt32LE(sampleRate >>> 0, layout.sampleRate);
  datagram.writeUInt32LE(sequence >>> 0, layout.sequence);
  datagram.writeUInt32LE(frameCount >>> 0, layout.frameCount);
  Buffer.from(channelName, 'utf8').copy(datagram, layout.channelName, 0, channelNameSize - 1);
  for (let i = 0; i < frameCount * 2; ++i) datagram.writeFloatLE(sample(i), layout.samples + 4 * i);
  return datagram;
}

// Rewrites the sequence number of a datagram built once, for senders that
// keep one buffer per stream.
export function setSequence(datagram, sequence) {
  datagram.writeUInt32LE(sequence >>> 0, layout.sequence);
}
