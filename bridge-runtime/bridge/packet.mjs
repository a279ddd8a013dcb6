// Reading one audio datagram: "KLV1", 16-byte instance id, sample rate,
// sequence, frame count, 64-byte channel name, then frameCount stereo
// float frames, all little-endian. Anything else is rejected with a reason
// that the receiver counts; nothing here throws on hostile input.

export const headerSize = 96;
export const bytesPerFrame = 8;
export const maxFrames = 480;
export const minSampleRate = 8000;
export const maxSampleRate = 192000;

const magic = Buffer.from('KLV1', 'ascii');
const nameDecoder = new TextDecoder('utf-8', { fatal: false });

// Returns { packet } or { reason }. The samples are copied into a fresh,
// aligned Float32Array; samples that are not finite become 0 so that no
// listener's audio graph is fed NaN or infinity.
export function parsePacket(datagram) {
  if (datagram.length < headerSize + bytesPerFrame) return { reason: 'short' };
  if (!datagram.subarray(0, 4).equals(magic)) return { reason: 'magic' };

  const frameCount = datagram.readUInt32LE(28);
  if (frameCount < 1 || frameCount > maxFrames) return { reason: 'frameCount' };
  if (datagram.length !== headerSize + bytesPerFrame * frameCount) return { reason: 'length' };

  const sampleRate = datagram.readUInt32LE(20);
  if (sampleRate < minSampleRate || sampleRate > maxSampleRate) return { reason: 'sampleRate' };

  const nameField = datagram.subarray(32, 96);
  const end = nameField.indexOf(0);
  const channelName = nameDecoder.decode(nameField.subarray(0, end < 0 ? nameField.length : end));

  const samples = new Float32Array(frameCount * 2);
  let replaced = 0;
  for (let i = 0; i < samples.length; ++i) {
    const value = datagram.readFloatLE(headerSize + 4 * i);
    if (Number.isFinite(value)) {
      samples[i] = value;
    } else {
      ++replaced;
    }
  }

  return {
    packet: {
      instanceId: datagram.toString('hex', 4, 20),
      sampleRate,
      sequence: datagram.readUInt32LE(24),
      frameCount,
      channelName,
      samples,
      replaced,
    },
  };
}
