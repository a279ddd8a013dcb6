// The frames listeners and the relay receive, built from a stream's chunks
// in each tier's payload (the layout is listenWire.js's).
import { tierByCode } from './tiers.mjs';
import {
  frameCountOf, frameHeaderSize, frameKind, frameKindOf, frameSampleRate, frameTierCode, frameView,
  maxFrameSampleRate, minFrameSampleRate, pcmPayloadBytes, writeFrameHeader,
} from '../listenWire.js';

export { frameHeaderSize };

export function frameHeader(buffer, header) {
  writeFrameHeader(frameView(buffer), header);
  return buffer;
}

export function encodeFloatFrame({ channel, sampleRate, frameCount, samples, position = 0 }) {
  const frame = Buffer.alloc(frameHeaderSize + frameCount * 8);
  frameHeader(frame, { channel, kind: samples ? frameKind.audio : frameKind.silence, tier: 0, sampleRate, frameCount, position });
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
  frameHeader(frame, { channel, kind: samples ? frameKind.audio : frameKind.silence, tier, sampleRate, frameCount, position });
  if (samples) {
    for (let i = 0, at = frameHeaderSize; i < frameCount * 2; ++i, at += 3) frame.writeIntLE(toInt24(samples[i]), at, 3);
  }
  return frame;
}

export function encodeOpusFrame({ channel, position, packet, sampleRate, frameCount }, tier) {
  const frame = Buffer.alloc(frameHeaderSize + packet.length);
  frameHeader(frame, { channel, kind: frameKind.audio, tier, sampleRate, frameCount, position });
  frame.set(packet, frameHeaderSize);
  return frame;
}

// A padding message of `bytes` bytes (at least a header's): the page counts
// and drops it.
export function paddingMessage(bytes) {
  const message = Buffer.alloc(Math.max(frameHeaderSize, bytes));
  frameHeader(message, { channel: 0, kind: frameKind.padding, tier: 0, sampleRate: 0, frameCount: 0, position: 0 });
  return message;
}

export const isPadding = (data) => data.length >= frameHeaderSize && frameKindOf(frameView(data)) === frameKind.padding;

// A tier's frame of frameCount frames at sampleRate, as the encoders make it
// (an Opus packet at its nominal rate): what a listener would receive
// instead of a leaner tier's frame.
export function nominalFrameBytes(tier, frameCount, sampleRate) {
  if (tier.format === 'opus') return frameHeaderSize + Math.round((tier.bitrate * frameCount) / sampleRate / 8);
  return frameHeaderSize + pcmPayloadBytes(tier.format, frameKind.audio, frameCount);
}

// The largest Opus packet for one frame (RFC 6716).
const maxOpusPacket = 1275;

// The tier of a well-formed frame, or null: its header must agree with its
// size, which is all a relay needs to look at before passing it on.
export function frameTier(data, maxFrameCount) {
  if (data.length < frameHeaderSize) return null;
  const view = frameView(data);
  const kind = frameKindOf(view);
  const tier = tierByCode(frameTierCode(view));
  const sampleRate = frameSampleRate(view);
  const frameCount = frameCountOf(view);
  if (!tier || kind > frameKind.silence || sampleRate < minFrameSampleRate || sampleRate > maxFrameSampleRate
    || frameCount < 1 || frameCount > maxFrameCount) return null;
  const payload = data.length - frameHeaderSize;
  if (tier.format === 'opus') return kind === frameKind.audio && payload >= 1 && payload <= maxOpusPacket ? tier : null;
  return payload === pcmPayloadBytes(tier.format, kind, frameCount) ? tier : null;
}
