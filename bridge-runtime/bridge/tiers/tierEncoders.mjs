// Turns each chunk of every channel into a frame per tier someone wants: the
// work is done once per channel and tier, never per listener, and a tier
// nobody wants costs nothing (its Opus streams are freed).
import { encodeFloatFrame, encodeInt24Frame, encodeOpusFrame } from '../../shared/tiers/frames.mjs';
import { openOpusStream } from './opusStream.mjs';
import { opusFrameSize, opusSampleRate, tierById } from '../../shared/tiers/tiers.mjs';

export class TierEncoders {
  constructor({ log = () => {} } = {}) {
    this.log = log;
    this.wanted = new Set();
    // tier id -> channel -> { stream, sourceRate } (stream null while it opens)
    this.streams = new Map();
    this.counts = { opusPackets: 0, opusFailures: 0 };
  }

  // The tiers to encode from now on (ids).
  setWanted(ids) {
    this.wanted = new Set([...ids].filter((id) => tierById(id)));
    for (const [id, channels] of this.streams) {
      if (this.wanted.has(id)) continue;
      for (const entry of channels.values()) {
        entry.stream?.close();
        entry.closed = true;
      }
      this.streams.delete(id);
    }
  }

  // The chunk's frames, one per wanted tier that has one ready: [{ tier, frame }].
  encode(chunk, position) {
    const frames = [];
    for (const id of this.wanted) {
      const tier = tierById(id);
      if (tier.format === 'f32') frames.push({ tier, frame: encodeFloatFrame({ ...chunk, position }) });
      else if (tier.format === 's24') frames.push({ tier, frame: encodeInt24Frame({ ...chunk, position }, tier.code) });
      else this.#encodeOpus(tier, chunk, position, frames);
    }
    return frames;
  }

  // Channels that are gone take their streams with them.
  forget(present) {
    for (const channels of this.streams.values()) {
      for (const [channel, entry] of channels) {
        if (present.has(channel)) continue;
        entry.stream?.close();
        entry.closed = true;
        channels.delete(channel);
      }
    }
  }

  close() {
    this.setWanted([]);
  }

  #encodeOpus(tier, chunk, position, frames) {
    let channels = this.streams.get(tier.id);
    if (!channels) this.streams.set(tier.id, channels = new Map());
    let entry = channels.get(chunk.channel);
    if (entry && (entry.sourceRate !== chunk.sampleRate || (entry.stream && !entry.stream.follows(position)))) {
      entry.stream?.close();
      entry.closed = true;
      entry = null;
    }
    if (!entry) {
      entry = { stream: null, sourceRate: chunk.sampleRate, closed: false };
      channels.set(chunk.channel, entry);
      this.#open(tier, chunk.sampleRate, entry);
      return;
    }
    if (!entry.stream) return;
    let packets;
    try {
      packets = entry.stream.push({ ...chunk, position });
    } catch (error) {
      // A stream that fails is dropped and opened afresh on the next chunk.
      ++this.counts.opusFailures;
      this.log(`opus encoding failed: ${error.message}`);
      entry.stream.close();
      entry.closed = true;
      channels.delete(chunk.channel);
      return;
    }
    for (const { position: at, packet } of packets) {
      ++this.counts.opusPackets;
      frames.push({
        tier,
        frame: encodeOpusFrame({ channel: chunk.channel, position: at, packet, sampleRate: opusSampleRate, frameCount: opusFrameSize }, tier.code),
      });
    }
  }

  // Opening is asynchronous (the codec's module loads once); chunks that
  // come meanwhile are not encoded, and a stream that opens after its tier
  // or channel was let go is freed at once. One that cannot open stays
  // unopened until its tier is let go, rather than being retried each chunk.
  #open(tier, sourceRate, entry) {
    openOpusStream(tier, sourceRate).then((stream) => {
      if (entry.closed) stream.close();
      else entry.stream = stream;
    }, (error) => {
      ++this.counts.opusFailures;
      this.log(`opus encoder could not start: ${error.message}`);
    });
  }
}
