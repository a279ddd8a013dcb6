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
// A batch carries several frames in one message, so that a listener gets
// all its channels of one moment at the cost of one: a header of the same
// 16 bytes whose kind is 2 (batch) and whose frame count is how many frames
// follow (the other fields zero), then each frame as its length (u32) and
// its bytes. A server sends a frame alone or in a batch; a page reads both
// through forEachFrame. A server batches only for a socket opened with
// "batch=1" in its query (the page's own), so a client that reads frames
// one by one still can.
//
// A padding message (kind 3, the other fields zero) carries no audio: the
// server sends it while it tries whether a listener's line carries a richer
// tier, and the page counts its bytes in its acknowledgements and drops it.
// It always travels alone, never in a batch.

export const frameHeaderSize = 16;

export const frameKind = Object.freeze({ audio: 0, silence: 1, batch: 2, padding: 3 });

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

// Calls visit(offset, length) for each frame of a message, a batch's frames
// in order, or the message itself when it is one frame; a batch that runs
// past its end stops there.
export function forEachFrame(view, visit) {
  if (view.byteLength < frameHeaderSize) return;
  if (frameKindOf(view) !== frameKind.batch) {
    visit(0, view.byteLength);
    return;
  }
  const count = frameCountOf(view);
  for (let i = 0, at = frameHeaderSize; i < count && at + 4 <= view.byteLength; ++i) {
    const length = view.getUint32(at, true);
    at += 4;
    if (length < frameHeaderSize || at + length > view.byteLength) return;
    visit(at, length);
    at += length;
  }
}

// The batch's header and each frame's length, written around frames
// (byte arrays) into one message of batchBytes(frames) bytes.
export function batchBytes(frames) {
  let bytes = frameHeaderSize;
  for (const frame of frames) bytes += 4 + frame.byteLength;
  return bytes;
}

export function writeBatch(target, frames) {
  const view = frameView(target);
  writeFrameHeader(view, { channel: 0, kind: frameKind.batch, tier: 0, sampleRate: 0, frameCount: frames.length, position: 0 });
  let at = frameHeaderSize;
  for (const frame of frames) {
    view.setUint32(at, frame.byteLength, true);
    target.set(frame, at + 4);
    at += 4 + frame.byteLength;
  }
  return target;
}

// Whether a listen socket's request ("ws?tier=opus-256&batch=1") asks for
// batches.
export function wantsBatches(target) {
  try {
    return new URL(target, 'http://localhost').searchParams.get('batch') === '1';
  } catch {
    return false;
  }
}
