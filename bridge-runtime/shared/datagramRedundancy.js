// Loss recovery for frames sent as datagrams, where the playout budget is
// shorter than a round trip and a frame sent again would come too late:
// each moment's message carries the Opus frames of the moment before too,
// ahead of its own, so one lost datagram costs nothing and the frames still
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

export class RedundantFrames {
  // repeats(tierCode): whether that tier's frames are sent twice.
  constructor(repeats) {
    this.repeats = repeats;
    this.enabled = false;
    this.previous = [];
  }

  // This moment's frames (byte arrays, in order), with the last moment's
  // repeated frames ahead of them when the repeat is on.
  take(frames) {
    const repeated = this.enabled ? this.previous : [];
    this.previous = this.enabled ? frames.filter((frame) => this.repeats(frameTierCode(frameView(frame)))) : [];
    return repeated.length > 0 ? [...repeated, ...frames] : frames;
  }

  // The receiving end's count of lost frames went up (or not) at `now`.
  lossSeen(lostFrames, now) {
    if (lostFrames > (this.lostFrames ?? 0)) this.lossAt = now;
    this.lostFrames = lostFrames;
    this.enabled = now - (this.lossAt ?? -Infinity) < redundancyHoldMs;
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
