// One binary frame, as listeners and the relay receive it: channel (u16),
// kind (u8: 0 audio, 1 silence), tier (u8, see tiers.mjs), sample rate
// (u32), frame count (u32), position (u32: the first frame's place on the
// timeline all channels share, wrapping), then the payload; little-endian.
// The payload is the tier's own: interleaved float samples (silence carries
// zeros, as it always has), interleaved signed 24-bit samples (silence
// carries none), or one Opus packet of 10 ms at 48 kHz.
import { tierByCode } from './tiers.mjs';

export const frameHeaderSize = 16;

export function frameHeader(buffer, { channel, kind, tier, sampleRate, frameCount, position }) {
  buffer.writeUInt16LE(channel, 0);
  buffer.writeUInt8(kind, 2);
  buffer.writeUInt8(tier, 3);
  buffer.writeUInt32LE(sampleRate, 4);
  buffer.writeUInt32LE(frameCount, 8);
  buffer.writeUInt32LE(position >>> 0, 12);
  return buffer;
}

export function encodeFloatFrame({ channel, sampleRate, frameCount, samples, position = 0 }) {
  const frame = Buffer.alloc(frameHeaderSize + frameCount * 8);
  frameHeader(frame, { channel, kind: samples ? 0 : 1, tier: 0, sampleRate, frameCount, position });
  if (samples) Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength).copy(frame, frameHeaderSize);
  return frame;
}

const fullScale24 = 0x800000;

// A float sample as the nearest 24-bit one; beyond full scale, clipped.
export function toInt24(value) {
  const scaled = Math.round(value * fullScale24);
  if (!(scaled < fullScale24)) return Number.isNaN(scaled) ? 0 : fullScale24 - 1;
  return scaled < -fullScale24 ? -fullScale24 : scaled;
}

export function encodeInt24Frame({ channel, sampleRate, frameCount, samples, position = 0 }, tier) {
  const frame = Buffer.alloc(frameHeaderSize + (samples ? frameCount * 6 : 0));
  frameHeader(frame, { channel, kind: samples ? 0 : 1, tier, sampleRate, frameCount, position });
  if (samples) {
    for (let i = 0, at = frameHeaderSize; i < frameCount * 2; ++i, at += 3) frame.writeIntLE(toInt24(samples[i]), at, 3);
  }
  return frame;
}

export function encodeOpusFrame({ channel, position, packet, sampleRate, frameCount }, tier) {
  const frame = Buffer.alloc(frameHeaderSize + packet.length);
  frameHeader(frame, { channel, kind: 0, tier, sampleRate, frameCount, position });
  frame.set(packet, frameHeaderSize);
  return frame;
}

// The largest Opus packet for one frame (RFC 6716).
const maxOpusPacket = 1275;

// The tier of a well-formed frame, or null: its header must agree with its
// size, which is all a relay needs to look at before passing it on.
export function frameTier(data, maxFrameCount) {
  if (data.length < frameHeaderSize) return null;
  const kind = data.readUInt8(2);
  const tier = tierByCode(data.readUInt8(3));
  const sampleRate = data.readUInt32LE(4);
  const frameCount = data.readUInt32LE(8);
  if (!tier || kind > 1 || sampleRate < 8000 || sampleRate > 192000 || frameCount < 1 || frameCount > maxFrameCount) return null;
  const payload = data.length - frameHeaderSize;
  switch (tier.format) {
    case 'f32': return payload === frameCount * 8 ? tier : null;
    case 's24': return payload === (kind === 0 ? frameCount * 6 : 0) ? tier : null;
    default: return kind === 0 && payload >= 1 && payload <= maxOpusPacket ? tier : null;
  }
}
