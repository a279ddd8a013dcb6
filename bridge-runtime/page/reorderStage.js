// One channel's frames put back in position order before they reach its
// Opus decoder. Data channels are unordered: a frame the channel sent again
// after a loss arrives behind the frames that followed it, and a decoder
// that has gone on past it can only drop it (its loss is heard). Here a
// frame that comes ahead of a missing one waits for it, as long as the
// playout allows: the worklet plays a frame its delay after the earliest
// arrival for its place on the timeline (playout.worklet.js), so the
// missing frame is waited for until then, less a margin for decoding and
// handing over. Past that, the frames that waited go on without it (the
// decoder conceals it, as before). A stream that starts anew (another
// tier, a jump further than the delay could wait for) is never held.
// Positions are on the 32-bit timeline, which wraps.

// What the decoder and the hand-over to the worklet take, and the quantum
// the worklet may be rendering when the frame lands.
export const decodeMarginMs = 15;
// The most frames a channel holds: 640 ms of 10 ms packets, above what a
// resend within the longest lifetime (1 s, less the path) leaves to wait.
export const maxHeldFrames = 64;
// How fast the earliest arrival may move later without a frame saying so:
// far beyond any two clocks' drift (ppm), so the estimate follows them.
const driftAllowance = 0.001;
// A frame within twice the delay (a frame sent again lives for the
// producer's target, and the path adds its own), or within twice this,
// behind or ahead of the stream, belongs to it (a repeat, a frame sent
// again, a loss); further, the stream was placed anew.
const minWindowMs = 100;

const signed = (difference) => (difference >>> 0) | 0;

export class ReorderStage {
  // pass(entry) takes each frame on, in order; an entry is
  // { position, frameCount, code, arrivedMs, ... } (code: its stream, the
  // tier). sampleRate: the timeline's.
  constructor(pass, sampleRate) {
    this.pass = pass;
    this.msPerFrame = 1000 / sampleRate;
    this.code = -1;
    this.next = null; // the position the decoder needs next
    this.held = []; // frames ahead of `next`, in position order
    this.deadline = Infinity; // when the frames held stop waiting for `next`
    this.basePosition = 0; // with baseMs: the earliest arrival seen for a place on the timeline
    this.baseMs = 0;
    this.lastArrivalMs = 0;
  }

  // A frame at arrivedMs; delayMs: the page's playout delay.
  push(entry, delayMs) {
    const { position, code } = entry;
    if (this.next === null || code !== this.code) {
      this.#startAt(entry);
      return;
    }
    const ahead = (position - this.next) >>> 0;
    const behind = (this.next - position) >>> 0;
    const windowFrames = (2 * Math.max(delayMs, minWindowMs)) / this.msPerFrame;
    // A repeat, or one the decoder has gone past (its wait ran out).
    if (ahead !== 0 && behind <= windowFrames) return;
    if (this.held.some((held) => held.position === position)) return;
    // Further than a frame sent again could come from, either way: a new
    // placement of the stream.
    if (ahead !== 0 && (ahead > windowFrames || behind <= ahead)) {
      this.flush();
      this.#startAt(entry);
      return;
    }
    this.#arrived(entry);
    if (ahead === 0) {
      this.#take(entry);
      this.#drain(delayMs);
      return;
    }
    let at = this.held.length;
    while (at > 0 && ((this.held[at - 1].position - this.next) >>> 0) > ahead) at -= 1;
    this.held.splice(at, 0, entry);
    if (this.held.length === 1) this.deadline = this.#dueMs(this.next, delayMs);
    if (this.held.length > maxHeldFrames) this.#giveUp(delayMs);
    this.expire(entry.arrivedMs, delayMs);
  }

  // The frames whose wait ran out by nowMs go on.
  expire(nowMs, delayMs) {
    while (this.held.length > 0 && nowMs >= this.deadline) this.#giveUp(delayMs);
  }

  // Everything held goes on, in order (the stream ends or changes).
  flush() {
    for (const entry of this.held) this.#take(entry);
    this.held.length = 0;
    this.deadline = Infinity;
  }

  #startAt(entry) {
    this.flush();
    this.code = entry.code;
    this.basePosition = entry.position;
    this.baseMs = entry.arrivedMs;
    this.lastArrivalMs = entry.arrivedMs;
    this.#take(entry);
  }

  #take(entry) {
    this.next = (entry.position + entry.frameCount) >>> 0;
    this.pass(entry);
  }

  // The missing frame is given up: the first held one is next.
  #giveUp(delayMs) {
    this.next = this.held[0].position;
    this.#drain(delayMs);
  }

  #drain(delayMs) {
    let taken = 0;
    while (taken < this.held.length && this.held[taken].position === this.next) this.#take(this.held[taken++]);
    if (taken > 0) this.held.splice(0, taken);
    this.deadline = this.held.length > 0 ? this.#dueMs(this.next, delayMs) : Infinity;
  }

  // The earliest arrival for each place on the timeline, as the worklet
  // reckons it, kept for the newest place seen.
  #arrived({ position, arrivedMs }) {
    const since = signed(position - this.basePosition);
    const implied = arrivedMs - since * this.msPerFrame;
    const allowed = this.baseMs + Math.max(0, arrivedMs - this.lastArrivalMs) * driftAllowance;
    this.baseMs = Math.min(allowed, implied);
    this.lastArrivalMs = Math.max(this.lastArrivalMs, arrivedMs);
    if (since > 0) {
      this.baseMs += since * this.msPerFrame;
      this.basePosition = position;
    }
  }

  // When the frame at `position` must leave for the worklet to play it.
  #dueMs(position, delayMs) {
    return this.baseMs + signed(position - this.basePosition) * this.msPerFrame + delayMs - decodeMarginMs;
  }
}
