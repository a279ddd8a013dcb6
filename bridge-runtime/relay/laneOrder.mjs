// A Bridge's frames back in order before the relay passes them on. Over
// several lanes (relayWire.mjs) each lane's messages reach Node on their
// own: two that arrived together come out in either order, and a lane
// slowed by a large message (a PCM frame is several packets) lets the next
// lane's frames overtake it by a few milliseconds. Listeners on a
// WebSocket take frames as they are sent, and an Opus decoder that has
// gone past a frame can only drop it, so each stream's frames wait here
// for a missing one for a little while: the lanes' skew, not a loss (a
// frame's copies come in the turns after it, ahead of the frames that
// follow). A frame that comes later still goes on as it comes; one far
// ahead or behind starts its stream anew. Positions are on the 32-bit
// timeline, which wraps.
import { frameChannel, frameCountOf, framePosition, frameTierCode, frameView } from '../shared/listenWire.js';

// How long frames ahead of a missing one wait for it.
export const laneHoldMs = 12;
// The most frames one stream holds, and the most streams kept (a broadcast
// has at most 64 channels in a few tiers).
export const maxHeldFrames = 32;
export const maxOrderedStreams = 512;
// Further than this ahead or behind, a frame starts its stream anew.
const windowFrames = 48000;

const streamKey = (view) => frameTierCode(view) * 65536 + frameChannel(view);

export class LaneOrder {
  // pass(frame, tier): a frame on, in its stream's order.
  constructor(pass, { holdMs = laneHoldMs } = {}) {
    this.pass = pass;
    this.holdMs = holdMs;
    this.streams = new Map();
    this.timer = null;
  }

  push(frame, tier, now = Date.now()) {
    const view = frameView(frame);
    const key = streamKey(view);
    const position = framePosition(view);
    const entry = { frame, tier, position, end: (position + frameCountOf(view)) >>> 0 };
    let stream = this.streams.get(key);
    if (!stream) {
      if (this.streams.size >= maxOrderedStreams) this.#flushAll();
      stream = { next: null, held: [], deadline: Infinity };
      this.streams.set(key, stream);
    }
    const ahead = stream.next === null ? 0 : (position - stream.next) >>> 0;
    const behind = stream.next === null ? 0 : (stream.next - position) >>> 0;
    if (ahead === 0) {
      this.#take(stream, entry);
      this.#drain(stream);
    } else if (ahead <= windowFrames && ahead < behind) {
      if (!stream.held.some((held) => held.position === position)) this.#hold(stream, entry, now);
    } else if (behind <= windowFrames) {
      // Later than its wait: on as it comes; where the stream stands is kept.
      this.pass(frame, tier);
    } else {
      this.#release(stream);
      this.#take(stream, entry);
    }
  }

  // The Bridge left: what it held goes nowhere.
  close() {
    this.streams.clear();
    clearTimeout(this.timer);
    this.timer = null;
  }

  #take(stream, entry) {
    stream.next = entry.end;
    this.pass(entry.frame, entry.tier);
  }

  #drain(stream) {
    let taken = 0;
    while (taken < stream.held.length && stream.held[taken].position === stream.next) this.#take(stream, stream.held[taken++]);
    if (taken > 0) stream.held.splice(0, taken);
    if (stream.held.length === 0) stream.deadline = Infinity;
  }

  #hold(stream, entry, now) {
    const { held } = stream;
    let at = held.length;
    while (at > 0 && ((held[at - 1].position - stream.next) >>> 0) > ((entry.position - stream.next) >>> 0)) at -= 1;
    held.splice(at, 0, entry);
    if (held.length === 1) {
      stream.deadline = now + this.holdMs;
      this.#arm(now);
    }
    if (held.length > maxHeldFrames) this.#release(stream);
  }

  // The missing frame is given up: what waited goes on, in order.
  #release(stream) {
    while (stream.held.length > 0) {
      stream.next = stream.held[0].position;
      this.#drain(stream);
    }
    stream.deadline = Infinity;
  }

  #flushAll() {
    for (const stream of this.streams.values()) this.#release(stream);
    this.streams.clear();
  }

  #arm(now) {
    if (this.timer !== null) return;
    let earliest = Infinity;
    for (const stream of this.streams.values()) earliest = Math.min(earliest, stream.deadline);
    if (earliest === Infinity) return;
    this.timer = setTimeout(() => this.#expire(Date.now()), Math.max(0, earliest - now));
    this.timer.unref?.();
  }

  #expire(now) {
    this.timer = null;
    for (const stream of this.streams.values()) if (stream.deadline <= now) this.#release(stream);
    this.#arm(now);
  }
}
