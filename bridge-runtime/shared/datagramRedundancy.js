// Loss recovery for frames sent as datagrams, where the playout budget is
// shorter than a round trip and a frame sent again would come too late:
// each moment's message carries the Opus frames of the moments before too,
// ahead of its own, so a lost datagram costs nothing and the frames still
// arrive in order. (PCM frames are too large to send twice; the data
// channel sends them again within their lifetime instead.) The receiving
// end keeps the first copy of each frame (DuplicateFilter) and counts what
// never came (LossCounter), which is how the sending end learns whether
// the repeat is needed. Plain JavaScript over the frame layout
// (listenWire.js): the relay and the Bridge use it, and so does the page.
import { frameChannel, frameCountOf, frameTierCode, frameView, framePosition } from './listenWire.js';

// Where the stream of one tier and channel is: the key of a frame.
const streamKey = (view) => frameTierCode(view) * 65536 + frameChannel(view);

// The most streams (tier and channel) a filter or counter keeps: a
// broadcast has at most 64 channels in a few tiers; a sender that names more
// is not one, and what was kept is forgotten rather than grown.
export const maxStreams = 512;

// How long the repeat stays on after the last loss.
export const redundancyHoldMs = 30000;

// Below this latency target the channel's own retransmission, a round trip
// (and a few packets) after the loss, comes after the frame was due: the
// repeat is on from the channel's opening, two moments deep, so that a frame
// is lost only with three messages in a row. Losses cannot be waited for
// to turn it on: the repeat hides them from the far end's count, so at a
// low target it would turn itself off by working, and the next loss would
// be heard. At 3 % random loss, one frame in some 37,000 is lost; at 1 %,
// one in a million.
export const alwaysRepeatBelowMs = 300;
export const lowTargetDepth = 2;

// How many moments before each one its message repeats: lowTargetDepth
// always below alwaysRepeatBelowMs, else one while losses come (the frame
// sent again by the channel can be waited for too).
export function redundancyDepth(latencyMs) {
  return Number.isFinite(latencyMs) && latencyMs < alwaysRepeatBelowMs ? lowTargetDepth : 1;
}

export class RedundantFrames {
  // repeats(tierCode): whether that tier's frames are sent twice.
  // latencyMs: the producer's latency target.
  constructor(repeats, { latencyMs } = {}) {
    this.repeats = repeats;
    this.depth = redundancyDepth(latencyMs);
    this.always = this.depth === lowTargetDepth;
    this.enabled = this.always;
    // The repeated frames of the last `depth` moments, oldest first.
    this.previous = [];
  }

  // This moment's frames (byte arrays, in order), with the repeated frames
  // of the moments before ahead of them, oldest first, when the repeat is on.
  take(frames) {
    if (!this.enabled) return frames;
    const repeated = this.previous.length === 1 ? this.previous[0] : this.previous.flat();
    this.previous.push(frames.filter((frame) => this.repeats(frameTierCode(frameView(frame)))));
    if (this.previous.length > this.depth) this.previous.shift();
    return repeated.length > 0 ? [...repeated, ...frames] : frames;
  }

  // The receiving end's count of lost frames went up (or not) at `now`.
  lossSeen(lostFrames, now) {
    if (lostFrames > (this.lostFrames ?? 0)) this.lossAt = now;
    this.lostFrames = lostFrames;
    this.enabled = this.always || now - (this.lossAt ?? -Infinity) < redundancyHoldMs;
    if (!this.enabled) this.previous = [];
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
