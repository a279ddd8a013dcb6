// One channel's Opus stream at one bitrate: the channel's chunks (any frame
// count, any sample rate) gathered into 10 ms frames at 48 kHz, each encoded
// as one packet that is placed on the shared timeline at 48 kHz. Chunks of
// silence are encoded as zeros, so the decoder's state never jumps.
import { Application, Signal, createEncoder } from 'libopus-wasm';
import { createResampler } from './resampler.mjs';
import { opusFrameSize, opusSampleRate } from '../../shared/tiers/tiers.mjs';

// What the encoder is told to expect: it spends a little on in-band
// redundancy when a path is lossy, which only the SILK layer uses.
const expectedLossPercent = 2;

export async function openOpusStream(tier, sourceRate) {
  const encoder = await createEncoder({
    frameSize: opusFrameSize,
    application: Application.Audio,
    signal: Signal.Music,
    bitrate: tier.bitrate,
    vbr: true,
    // Peaks stay near the bitrate, so a listener's line sees a steady load.
    vbrConstraint: true,
    fec: true,
    packetLossPercent: expectedLossPercent,
  });
  let resampler = null;
  try {
    if (sourceRate !== opusSampleRate) resampler = await createResampler(sourceRate, opusSampleRate);
  } catch (error) {
    encoder.free();
    throw error;
  }
  return new OpusStream(encoder, resampler, sourceRate);
}

// A position on the source's timeline, on the 48 kHz one. The timeline
// wraps at 2^32, and a new channel starts just before zero: the position is
// read as signed, so that every channel maps alike (and stays aligned) for
// the first 2^31 frames, over six hours even at 96 kHz.
export function timelineAt48k(position, sourceRate) {
  if (sourceRate === opusSampleRate) return position >>> 0;
  return Math.round(((position | 0) * opusSampleRate) / sourceRate) >>> 0;
}

export class OpusStream {
  constructor(encoder, resampler, sourceRate) {
    this.encoder = encoder;
    this.resampler = resampler;
    this.sourceRate = sourceRate;
    this.pending = new Float32Array(opusFrameSize * 2);
    this.filled = 0;
    // The next source frame expected, and the 48 kHz position of the frame
    // being gathered; null until the first chunk.
    this.nextSource = null;
    this.position = 0;
    this.lookahead = encoder.getLookahead();
  }

  // Whether a chunk at this place carries on from the last one. A channel
  // placed anew needs a new stream: the resampler's and the encoder's
  // state belong to the old place.
  follows(position) {
    return this.nextSource === null || this.nextSource === position;
  }

  // Packets completed by this chunk: [{ position, packet }].
  push({ samples, frameCount, position }) {
    if (this.nextSource === null) this.position = timelineAt48k(position, this.sourceRate);
    this.nextSource = (position + frameCount) >>> 0;
    let input = samples ?? new Float32Array(frameCount * 2);
    if (this.resampler) input = this.resampler.convert(input);
    const packets = [];
    for (let at = 0; at < input.length;) {
      const take = Math.min(input.length - at, this.pending.length - this.filled);
      this.pending.set(input.subarray(at, at + take), this.filled);
      this.filled += take;
      at += take;
      if (this.filled === this.pending.length) {
        // What a decoder makes of a packet starts the encoder's lookahead
        // before the samples gathered for it: placed there, Opus lines up
        // with PCM on the timeline.
        packets.push({ position: (this.position - this.lookahead) >>> 0, packet: this.encoder.encodeFloat(this.pending) });
        this.position = (this.position + opusFrameSize) >>> 0;
        this.filled = 0;
      }
    }
    return packets;
  }

  close() {
    this.encoder.free();
    this.resampler?.close();
  }
}
