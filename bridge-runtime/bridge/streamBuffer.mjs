// Puts one instance's packets back in sequence order. A packet that arrives
// early waits (at most `window` of them, for at most `holdMs`); a packet that
// never comes becomes silence of the previous packet's length; late and
// duplicate packets are dropped. A packet more than `maxGapFill` away from the
// expected one, ahead or behind, is an outlier: the count restarts there (no
// burst of silence) only once `resyncAfter` consecutive packets agree on the
// new place, so one stray or hostile datagram cannot move a live stream.
// Memory is bounded by `window` + `resyncAfter` packets.

const half = 2 ** 31;

// Distance from a to b in the wrapping 32-bit sequence space: positive when
// b lies ahead of a.
export function sequenceDistance(a, b) {
  const ahead = (b - a) >>> 0;
  return ahead >= half ? ahead - 2 ** 32 : ahead;
}

export class StreamBuffer {
  constructor({ window = 4, holdMs = 40, maxGapFill = 50, resyncAfter = 3 } = {}) {
    this.window = window;
    this.holdMs = holdMs;
    this.maxGapFill = maxGapFill;
    this.resyncAfter = resyncAfter;
    this.expected = null;
    this.pending = new Map();
    // Consecutive outliers seen so far: [packet, ...], each one after the last.
    this.outliers = [];
    // Whether the last packet pushed was taken into the stream (not late, a
    // duplicate or an outlier): only those show that the stream is alive.
    this.accepted = false;
    this.lastFrameCount = 480;
    // The latest packets' frame counts, oldest first: a packet that never
    // comes is filled with the count the cutting pattern gives it (a
    // 512-frame block is 480 + 32), so the stream keeps its length.
    this.recentFrameCounts = [];
    this.lastSampleRate = 48000;
    this.counts = { late: 0, duplicate: 0, silenced: 0, resync: 0, outlier: 0 };
  }

  get pendingCount() {
    return this.pending.size;
  }

  // Returns the chunks that are now ready, in order. Each chunk is
  // { sampleRate, frameCount, samples, sequence } with samples null for
  // silence; a silence stands in for the packet of its sequence number.
  push(packet, now) {
    const ready = [];
    this.accepted = false;
    if (this.expected === null) this.expected = packet.sequence;

    const distance = sequenceDistance(this.expected, packet.sequence);
    if (Math.abs(distance) > this.maxGapFill) {
      if (!this.#agreesWithOutliers(packet)) return ready;
      ++this.counts.resync;
      this.#drainAll(ready, false);
      this.expected = this.outliers[0].sequence;
      for (const outlier of this.outliers) this.pending.set(outlier.sequence, { packet: outlier, arrived: now });
      this.outliers = [];
      this.accepted = true;
      this.#drainInOrder(ready);
      return ready;
    }
    if (distance < 0) {
      ++this.counts.late;
      return ready;
    }
    if (this.pending.has(packet.sequence)) {
      ++this.counts.duplicate;
      return ready;
    }

    this.outliers = [];
    this.accepted = true;
    this.pending.set(packet.sequence, { packet, arrived: now });
    this.#drainInOrder(ready);
    while (this.pending.size > this.window) this.#skipMissing(ready);
    return ready;
  }

  // Gives up on missing packets once the oldest waiting one has waited holdMs.
  flush(now) {
    const ready = [];
    let oldest = Infinity;
    for (const entry of this.pending.values()) oldest = Math.min(oldest, entry.arrived);
    if (now - oldest >= this.holdMs) this.#drainAll(ready, true);
    return ready;
  }

  // Keeps a run of consecutive outliers; true once it is long enough to
  // follow. An outlier that does not continue the run starts a new one.
  #agreesWithOutliers(packet) {
    const last = this.outliers.at(-1);
    if (!last || packet.sequence !== ((last.sequence + 1) >>> 0)) this.outliers = [];
    this.outliers.push(packet);
    if (this.outliers.length >= this.resyncAfter) return true;
    ++this.counts.outlier;
    return false;
  }

  #remember(frameCount) {
    this.recentFrameCounts.push(frameCount);
    if (this.recentFrameCounts.length > 8) this.recentFrameCounts.shift();
  }

  #missingFrameCount() {
    const counts = this.recentFrameCounts;
    for (let period = 1; 2 * period <= counts.length; ++period) {
      let repeats = true;
      for (let i = counts.length - period; i < counts.length && repeats; ++i) repeats = counts[i] === counts[i - period];
      if (repeats) return counts[counts.length - period];
    }
    return this.lastFrameCount;
  }

  #emit(ready, packet) {
    this.#remember(packet.frameCount);
    this.lastFrameCount = packet.frameCount;
    this.lastSampleRate = packet.sampleRate;
    ready.push({ sampleRate: packet.sampleRate, frameCount: packet.frameCount, samples: packet.samples, sequence: packet.sequence });
  }

  #drainInOrder(ready) {
    while (this.pending.has(this.expected)) {
      const { packet } = this.pending.get(this.expected);
      this.pending.delete(this.expected);
      this.#emit(ready, packet);
      this.expected = (this.expected + 1) >>> 0;
    }
  }

  #skipMissing(ready) {
    ++this.counts.silenced;
    const frameCount = this.#missingFrameCount();
    this.#remember(frameCount);
    ready.push({ sampleRate: this.lastSampleRate, frameCount, samples: null, sequence: this.expected });
    this.expected = (this.expected + 1) >>> 0;
    this.#drainInOrder(ready);
  }

  // Empties the waiting packets in order, filling the gaps with silence when
  // asked to (they are at most maxGapFill apart, so the fill is bounded).
  #drainAll(ready, fillGaps) {
    while (this.pending.size > 0) {
      if (this.pending.has(this.expected)) {
        this.#drainInOrder(ready);
      } else if (fillGaps) {
        this.#skipMissing(ready);
      } else {
        let next = null;
        for (const sequence of this.pending.keys()) {
          if (next === null || sequenceDistance(next, sequence) < 0) next = sequence;
        }
        this.expected = next;
      }
    }
  }
}
