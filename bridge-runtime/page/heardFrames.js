// The timeline frame at the playout's output, quantum by quantum, in memory
// the worklet shares with the page where the browser gives shared memory:
// the worklet writes one stamp a quantum (numbers into memory made up
// front, then a counter, with Atomics), and the page reads the stamps of the
// last few hundred milliseconds whenever it asks what the listener hears,
// so a wait or a skip of the playout is seen at once, to a quantum.
//
// Layout: an Int32 count of stamps written, then `slots` stamps of two
// float64s each: the context time an output frame plays at, and its
// timeline frame (stream positions at the context's rate, not wrapped).
export const heardSlots = 256; // 0.68 s of 128-frame quanta at 48 kHz
const stampsOffset = 8;

export function createHeardFrames() {
  return new SharedArrayBuffer(stampsOffset + heardSlots * 2 * Float64Array.BYTES_PER_ELEMENT);
}

export class HeardFramesWriter {
  constructor(buffer) {
    this.count = new Int32Array(buffer, 0, 1);
    this.stamps = new Float64Array(buffer, stampsOffset, heardSlots * 2);
    this.written = 0;
  }

  write(time, frame) {
    const slot = (this.written % heardSlots) * 2;
    this.stamps[slot] = time;
    this.stamps[slot + 1] = frame;
    this.written = (this.written + 1) | 0;
    Atomics.store(this.count, 0, this.written);
  }
}

export class HeardFramesReader {
  constructor(buffer, rate) {
    this.count = new Int32Array(buffer, 0, 1);
    this.stamps = new Float64Array(buffer, stampsOffset, heardSlots * 2);
    this.rate = rate;
  }

  // The timeline frame played at this context time: between the stamps
  // around it, or on from the newest at the context's rate; null before
  // the first stamp. The oldest slot is left alone: it may be rewritten now.
  frameAt(time) {
    const written = Atomics.load(this.count, 0);
    const first = Math.max(0, written - heardSlots + 1);
    if (written === 0) return null;
    const timeOf = (n) => this.stamps[(n % heardSlots) * 2];
    const frameOf = (n) => this.stamps[(n % heardSlots) * 2 + 1];
    let low = first;
    let high = written - 1;
    if (time >= timeOf(high)) return frameOf(high) + (time - timeOf(high)) * this.rate;
    if (time <= timeOf(low)) return frameOf(low) - (timeOf(low) - time) * this.rate;
    while (high - low > 1) {
      const middle = (low + high) >> 1;
      if (timeOf(middle) <= time) low = middle;
      else high = middle;
    }
    const share = (time - timeOf(low)) / (timeOf(high) - timeOf(low));
    return frameOf(low) + share * (frameOf(high) - frameOf(low));
  }
}
