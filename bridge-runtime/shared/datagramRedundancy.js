// Loss recovery for frames sent as datagrams, where the playout budget is
// shorter than a round trip and a frame sent again would come too late:
// each frame's message carries the Opus frames its stream sent just before
// it too, ahead of it, so a lost datagram costs nothing and the frames of
// a stream still arrive in order. (PCM frames are too large to send twice;
// the data channel sends them again within their lifetime instead.) The
// receiving end keeps the first copy of each frame (DuplicateFilter) and
// counts what never came (LossCounter), which is how the sending end learns
// whether the repeat is needed. Plain JavaScript over the frame layout
// (listenWire.js): the relay and the Bridge use it, and so does the page.
import { frameChannel, frameCountOf, frameHeaderSize, frameTierCode, frameView, framePosition } from './listenWire.js';

// Where the stream of one tier and channel is: the key of a frame.
const streamKey = (view) => frameTierCode(view) * 65536 + frameChannel(view);

// The most streams (tier and channel) a filter or counter keeps: a
// broadcast has at most 64 channels in a few tiers; a sender that names more
// is not one, and what was kept is forgotten rather than grown.
export const maxStreams = 512;

// How long the repeat stays on after the last loss.
export const redundancyHoldMs = 30000;

// One message on a data channel carries at most this much: a lost datagram
// then loses few frames, and a message stays within one packet of a
// typical path (a frame larger than this goes alone).
export const maxDatagramBytes = 1150;

// What a message of several frames (a batch, listenWire.js) adds: its
// header, and each frame's length.
const batchHeaderBytes = frameHeaderSize;
const batchEntryBytes = (frame) => 4 + frame.byteLength;

// Frames (byte arrays) in groups of at most maxBytes of batch, in order.
export function groupFrames(frames, maxBytes = maxDatagramBytes) {
  const groups = [];
  let group = [];
  let bytes = batchHeaderBytes;
  for (const frame of frames) {
    const size = batchEntryBytes(frame);
    if (group.length > 0 && bytes + size > maxBytes) {
      groups.push(group);
      group = [];
      bytes = batchHeaderBytes;
    }
    group.push(frame);
    bytes += size;
  }
  if (group.length > 0) groups.push(group);
  return groups;
}

// Below this latency target the channel's own retransmission, a round trip
// (and a few packets) after the loss, comes after the frame was due: the
// repeat is on from the channel's opening, two frames deep, so that a frame
// is lost only with three messages in a row. Losses cannot be waited for
// to turn it on: the repeat hides them from the far end's count, so at a
// low target it would turn itself off by working, and the next loss would
// be heard. At 3 % random loss, one frame in some 37,000 is lost; at 1 %,
// one in a million.
export const alwaysRepeatBelowMs = 300;
export const lowTargetDepth = 2;
// Over several lanes (relayWire.mjs), where no one association carries
// every copy, each message of repeated frames goes on two lanes at once
// (the uplink, uplinkDatagrams.mjs): a frame's next copy then waits for the
// next turn only when both of its own turn's messages are lost (one in
// some 1,100 at 3 % random loss, against one in 33), and at a 60 ms target
// a copy 10 ms late comes in time where one 20 ms late often does not. A
// frame is lost only with six messages. The messages keep their two
// repeats, for order: the lanes' messages reach the far end each by its
// own way, and what arrived together may come out in either order. With
// one repeat, a frame t whose own turn was lost would come in the next
// turn's `[t, t+1]`, behind t+1 should the turn after's `[t+1, t+2]` come
// out first (seen in the network lab, where the page then gave t up);
// with two, that message is `[t, t+1, t+2]`. Twice the bytes of one lane:
// the spare copy is the first thing the uplink gives up when it fills
// (uplinkAdmission.mjs).
export const laneCopies = 2;

// How many frames before each one of its stream its message repeats:
// lowTargetDepth always below alwaysRepeatBelowMs, else one while losses
// come (the frame sent again by the channel can be waited for too).
export function redundancyDepth(latencyMs) {
  return Number.isFinite(latencyMs) && latencyMs < alwaysRepeatBelowMs ? lowTargetDepth : 1;
}

// On how many lanes each message of repeated frames goes, over `lanes`
// lanes: laneCopies where the repeat is always on.
export function laneCopiesFor(latencyMs, lanes) {
  return lanes > 1 && redundancyDepth(latencyMs) === lowTargetDepth ? laneCopies : 1;
}

export class RedundantFrames {
  // repeats(tierCode): whether that tier's frames are sent twice.
  // latencyMs: the producer's latency target.
  constructor(repeats, { latencyMs } = {}) {
    this.repeats = repeats;
    this.depth = redundancyDepth(latencyMs);
    this.always = this.depth === lowTargetDepth;
    this.enabled = this.always;
    // Each repeated stream's last `depth` frames, oldest first.
    this.previous = new Map();
  }

  // The messages (groups of frames, at most maxBytes of batch each) that
  // carry these frames (byte arrays, in order), each with the frames its
  // stream sent just before it, ahead of it, when the repeat is on. A frame
  // shares its message with the ones it repeats, as many as fit (those
  // that do not go just before it, alone or together): were they split
  // otherwise, the message holding the repeats and one frame could be lost
  // while the next frame of its stream, alone in the message after, came,
  // and the lost frame's next copy would come behind that one, too late for
  // a decoder that has moved on. Two frames of one stream in one call (a
  // sender that fell behind) each take a message of their own with their
  // predecessors, as a call each would have sent them.
  messages(frames, maxBytes = maxDatagramBytes) {
    if (!this.enabled) return groupFrames(frames, maxBytes);
    const messages = [];
    let message = [];
    let bytes = batchHeaderBytes;
    const startWith = (unit) => {
      message = unit;
      bytes = unit.reduce((sum, entry) => sum + batchEntryBytes(entry), batchHeaderBytes);
    };
    for (const frame of frames) {
      const unit = this.#withRepeats(frame);
      const unitBytes = unit.reduce((sum, entry) => sum + batchEntryBytes(entry), batchHeaderBytes);
      if (unitBytes > maxBytes && unit.length > 1) {
        // Too large for one message: the frame with its nearest repeats that
        // fit, the older ones in messages just before.
        if (message.length > 0) messages.push(message);
        const groups = groupFrames([...unit].reverse(), maxBytes).map((group) => group.reverse()).reverse();
        messages.push(...groups.slice(0, -1));
        startWith(groups.at(-1));
        continue;
      }
      const added = unit.filter((entry) => !message.includes(entry));
      const size = added.reduce((sum, entry) => sum + batchEntryBytes(entry), 0);
      if (message.length > 0 && bytes + size > maxBytes) {
        messages.push(message);
        startWith(unit);
      } else {
        message.push(...added);
        bytes += size;
      }
    }
    if (message.length > 0) messages.push(message);
    return messages;
  }

  // The frame after its stream's last `depth` frames, oldest first (none
  // for a tier not repeated); its stream's record moves on.
  #withRepeats(frame) {
    const view = frameView(frame);
    if (!this.repeats(frameTierCode(view))) return [frame];
    const key = streamKey(view);
    let previous = this.previous.get(key);
    if (!previous) {
      if (this.previous.size >= maxStreams) this.previous.clear();
      previous = [];
      this.previous.set(key, previous);
    }
    const unit = [...previous, frame];
    previous.push(frame);
    if (previous.length > this.depth) previous.shift();
    return unit;
  }

  // The receiving end's count of lost frames went up (or not) at `now`.
  lossSeen(lostFrames, now) {
    if (lostFrames > (this.lostFrames ?? 0)) this.lossAt = now;
    this.lostFrames = lostFrames;
    this.enabled = this.always || now - (this.lossAt ?? -Infinity) < redundancyHoldMs;
    if (!this.enabled) this.previous.clear();
  }
}

// The first copy of each frame passes; a repeat, or one too far behind its
// stream, does not. Remembers the latest positions of each stream.
export class DuplicateFilter {
  constructor(remembered = 64) {
    this.remembered = remembered;
    this.streams = new Map();
  }

  fresh(bytes) {
    const view = frameView(bytes);
    const key = streamKey(view);
    const position = framePosition(view);
    let seen = this.streams.get(key);
    if (!seen) {
      if (this.streams.size >= maxStreams) this.streams.clear();
      seen = { positions: new Array(this.remembered).fill(-1), next: 0 };
      this.streams.set(key, seen);
    }
    if (seen.positions.includes(position)) return false;
    seen.positions[seen.next] = position;
    seen.next = (seen.next + 1) % this.remembered;
    return true;
  }

  forget() {
    this.streams.clear();
  }
}

// Frames that never came, from the gaps in each stream's positions (a
// stream's frames follow one another: a frame's position plus its frame
// count is the next one's). A jump of more than maxGapFrames is a new
// stream, not a loss. Frames that come late are not taken back.
export class LossCounter {
  constructor(maxGapFrames = 48000) {
    this.maxGapFrames = maxGapFrames;
    this.lost = 0;
    this.streams = new Map();
  }

  count(bytes) {
    const view = frameView(bytes);
    const key = streamKey(view);
    const position = framePosition(view);
    const frameCount = frameCountOf(view);
    const expected = this.streams.get(key);
    if (expected !== undefined && frameCount > 0) {
      const ahead = (position - expected) >>> 0;
      if (ahead > 0 && ahead <= this.maxGapFrames) this.lost += Math.round(ahead / frameCount);
      // Behind the stream: a late frame or a repeat; where it stands is kept.
      else if (ahead > this.maxGapFrames && ((expected - position) >>> 0) <= this.maxGapFrames) return;
    }
    if (expected === undefined && this.streams.size >= maxStreams) this.streams.clear();
    this.streams.set(key, (position + frameCount) >>> 0);
  }

  forget() {
    this.streams.clear();
  }
}
