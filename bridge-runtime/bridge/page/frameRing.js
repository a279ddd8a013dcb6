// The listen page's frames travel from the socket's worker to the playout
// worklet through one SharedArrayBuffer: a single-producer, single-consumer
// ring of variable-length records. Neither side waits for the other: the
// worker drops a frame the ring has no room for (and counts it), the
// worklet takes whatever has been published when its quantum starts.
//
// Layout: four Int32 words (write index, read index, frames dropped, frames
// written), then the records. Indices count bytes and wrap at 2^32; the
// record area's size is a power of two, so an index masked by it is the
// offset. A record is its frame's length (u32), the wall-clock time the
// frame arrived (f64, ms since the epoch: the one clock both threads read)
// and the frame, padded to 4 bytes, so the frame's samples can be read
// through one Float32Array. A
// length of `wrapMark` says the rest of the area is unused: the next record
// is at its start.

export const ringHeaderBytes = 16;
export const defaultRingBytes = 1 << 22; // about 0.6 s of 32 channels at 48 kHz
const wrapMark = 0xffffffff;
const writeIndex = 0;
const readIndex = 1;
const droppedCount = 2;
const writtenCount = 3;

export function createFrameRing(recordBytes = defaultRingBytes) {
  if (recordBytes < 64 || (recordBytes & (recordBytes - 1)) !== 0) throw new RangeError('the ring holds a power of two bytes');
  return new SharedArrayBuffer(ringHeaderBytes + recordBytes);
}

// What the writer has done so far, for the page to show.
export function ringCounts(buffer) {
  const indices = new Int32Array(buffer, 0, ringHeaderBytes / 4);
  return { frames: Atomics.load(indices, writtenCount), dropped: Atomics.load(indices, droppedCount) };
}

const recordHeaderBytes = 12;

function recordSize(length) {
  return recordHeaderBytes + ((length + 3) & ~3);
}

class RingViews {
  constructor(buffer) {
    this.indices = new Int32Array(buffer, 0, ringHeaderBytes / 4);
    this.capacity = buffer.byteLength - ringHeaderBytes;
    this.mask = this.capacity - 1;
    this.words = new Uint32Array(buffer, ringHeaderBytes);
  }

  get dropped() {
    return Atomics.load(this.indices, droppedCount);
  }

  get written() {
    return Atomics.load(this.indices, writtenCount);
  }
}

export class FrameRingWriter extends RingViews {
  constructor(buffer) {
    super(buffer);
    this.bytes = new Uint8Array(buffer, ringHeaderBytes);
    this.view = new DataView(buffer, ringHeaderBytes);
  }

  // Publishes one frame (a Uint8Array) that arrived at `arrivedMs`; false
  // when the ring has no room.
  push(frame, arrivedMs) {
    const size = recordSize(frame.byteLength);
    const write = Atomics.load(this.indices, writeIndex) >>> 0;
    const read = Atomics.load(this.indices, readIndex) >>> 0;
    const at = write & this.mask;
    const untilEnd = this.capacity - at;
    const skipped = untilEnd < size ? untilEnd : 0;
    if (size > this.capacity / 2 || ((write - read) >>> 0) + skipped + size > this.capacity) {
      Atomics.add(this.indices, droppedCount, 1);
      return false;
    }
    let start = at;
    if (skipped > 0) {
      this.words[at >> 2] = wrapMark;
      start = 0;
    }
    this.words[start >> 2] = frame.byteLength;
    this.view.setFloat64(start + 4, arrivedMs, true);
    this.bytes.set(frame, start + recordHeaderBytes);
    // The store publishes the record: the reader sees the index only after
    // the bytes before it.
    Atomics.store(this.indices, writeIndex, (write + skipped + size) | 0);
    Atomics.add(this.indices, writtenCount, 1);
    return true;
  }
}

// Read in place: begin(), then next() until it answers -1, then end(), which
// hands the records' room back to the writer. Nothing here allocates.
export class FrameRingReader extends RingViews {
  constructor(buffer) {
    super(buffer);
    this.view = new DataView(buffer, ringHeaderBytes);
    this.floats = new Float32Array(buffer, ringHeaderBytes);
    this.read = 0;
    this.write = 0;
    this.length = 0;
    this.arrivedMs = 0;
  }

  begin() {
    this.read = Atomics.load(this.indices, readIndex) >>> 0;
    this.write = Atomics.load(this.indices, writeIndex) >>> 0;
  }

  // The byte offset of the next frame in `view` (its length in `length`,
  // its arrival in `arrivedMs`), or -1.
  next() {
    while (this.read !== this.write) {
      const at = this.read & this.mask;
      const length = this.words[at >> 2];
      if (length === wrapMark) {
        this.read = (this.read + this.capacity - at) >>> 0;
        continue;
      }
      this.length = length;
      this.arrivedMs = this.view.getFloat64(at + 4, true);
      this.read = (this.read + recordSize(length)) >>> 0;
      return at + recordHeaderBytes;
    }
    return -1;
  }

  end() {
    Atomics.store(this.indices, readIndex, this.read | 0);
  }
}
