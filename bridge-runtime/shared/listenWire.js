// What travels on a listen socket, written once for the Bridge, the relay
// and the page (which loads this very file as "listenWire.js" under its
// link): the binary frame's layout and the constants both ends must agree
// on. Plain JavaScript over DataView, no Node API, so that a browser's
// worker and audio worklet load it as they are.
//
// One frame: channel (u16), kind (u8: 0 audio, 1 silence), tier (u8, see
// tiers.mjs), sample rate (u32), frame count (u32), position (u32: the first
// frame's place on the timeline all channels share, wrapping), then the
// payload; little-endian. The payload is the tier's own: interleaved float
// samples (silence carries zeros), interleaved signed 24-bit samples
// (silence carries none), or one Opus packet of 10 ms at 48 kHz.
//
// A padding message (kind 2, the other fields zero) carries no audio: the
// server sends it while it tries whether a listener's line carries a richer
// tier, and the page counts its bytes in its acknowledgements and drops it.

export const frameHeaderSize = 16;

export const frameKind = Object.freeze({ audio: 0, silence: 1, padding: 2 });

// Byte offsets of the header's fields.
const at = Object.freeze({ channel: 0, kind: 2, tier: 3, sampleRate: 4, frameCount: 8, position: 12 });

// The most channels a broadcast lists and a page plays.
export const maxListenChannels = 64;

// The close code of a listen socket whose link is over (rotated, ended,
// expired, replaced): the page stops instead of reconnecting.
export const linkEndedCloseCode = 4410;

// The lowest and highest sample rates a frame may carry.
export const minFrameSampleRate = 8000;
export const maxFrameSampleRate = 192000;

// A DataView over any byte array or ArrayBuffer, without copying.
export function frameView(bytes) {
  return bytes instanceof ArrayBuffer
    ? new DataView(bytes)
    : new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
}

export const frameChannel = (view, offset = 0) => view.getUint16(offset + at.channel, true);
export const frameKindOf = (view, offset = 0) => view.getUint8(offset + at.kind);
export const frameTierCode = (view, offset = 0) => view.getUint8(offset + at.tier);
export const frameSampleRate = (view, offset = 0) => view.getUint32(offset + at.sampleRate, true);
export const frameCountOf = (view, offset = 0) => view.getUint32(offset + at.frameCount, true);
export const framePosition = (view, offset = 0) => view.getUint32(offset + at.position, true);

// The whole header as an object (not for the audio thread: it allocates).
export function readFrameHeader(view, offset = 0) {
  return {
    channel: frameChannel(view, offset),
    kind: frameKindOf(view, offset),
    tier: frameTierCode(view, offset),
    sampleRate: frameSampleRate(view, offset),
    frameCount: frameCountOf(view, offset),
    position: framePosition(view, offset),
  };
}

// Fills in a header; the position wraps at 2^32.
export function writeFrameHeader(view, { channel, kind, tier, sampleRate, frameCount, position }, offset = 0) {
  view.setUint16(offset + at.channel, channel, true);
  view.setUint8(offset + at.kind, kind);
  view.setUint8(offset + at.tier, tier);
  view.setUint32(offset + at.sampleRate, sampleRate, true);
  view.setUint32(offset + at.frameCount, frameCount, true);
  view.setUint32(offset + at.position, position >>> 0, true);
}

// The payload's size for a PCM frame: 8 bytes a stereo float frame, 6 a
// stereo 24-bit one (none for 24-bit silence).
export function pcmPayloadBytes(format, kind, frameCount) {
  if (format === 'f32') return frameCount * 8;
  return kind === frameKind.audio ? frameCount * 6 : 0;
}
