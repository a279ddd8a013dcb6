// The listen page's frames travel from the socket's worker to the playout
// worklet through one SharedArrayBuffer: a single-producer, single-consumer
// ring of variable-length records. Neither side waits for the other: the
// worker drops a frame the ring has no room for (and counts it), the
// worklet takes whatever has been published when its quantum starts.
// A browser that gives the page no shared memory gets the same ring as a
// plain buffer of the worklet's own: the worker sends it batches of records
// (FrameRecordBatch) over a message port, and the worklet copies them in
// between quanta, word by word, with nothing allocated.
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
export const defaultRingBytes = 1 << 22; // about 0.17 s of 64 channels at 48 kHz, drained every 2.7 ms
const wrapMark = 0xffffffff;
const writeIndex = 0;
const readIndex = 1;
const droppedCount = 2;
const writtenCount = 3;

export function createFrameRing(recordBytes = defaultRingBytes, { shared = true } = {}) {
  if (recordBytes < 64 || (recordBytes & (recordBytes - 1)) !== 0) throw new RangeError('the ring holds a power of two bytes');
  return shared ? new SharedArrayBuffer(ringHeaderBytes + recordBytes) : new ArrayBuffer(ringHeaderBytes + recordBytes);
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
    this.pendingEnd = 0;
  }

  // Publishes one frame (a Uint8Array) that arrived at `arrivedMs`; false
  // when the ring has no room.
  push(frame, arrivedMs) {
    const start = this.#reserve(frame.byteLength);
    if (start < 0) return false;
    this.words[start >> 2] = frame.byteLength;
    this.view.setFloat64(start + 4, arrivedMs, true);
    this.bytes.set(frame, start + recordHeaderBytes);
    this.#publish();
    return true;
  }

  // Publishes the `count` records laid out back to back in `words` (a
  // FrameRecordBatch's), dropping those the ring has no room for. Only
  // indexed copies: the worklet runs this on the audio thread.
  pushRecords(words, count) {
    let at = 0;
    for (let n = 0; n < count && at < words.length; ++n) {
      const length = words[at];
      const recordWords = recordSize(length) >> 2;
      if (at + recordWords > words.length) return;
      const start = this.#reserve(length);
      if (start >= 0) {
        const target = this.words;
        const first = start >> 2;
        for (let i = 0; i < recordWords; ++i) target[first + i] = words[at + i];
        this.#publish();
      }
      at += recordWords;
    }
  }

  // The byte offset of room for a frame of `length` bytes, marking the wrap
  // if the room is at the area's start; -1 (and one more dropped) when
  // there is none.
  #reserve(length) {
    const size = recordSize(length);
    const write = Atomics.load(this.indices, writeIndex) >>> 0;
    const read = Atomics.load(this.indices, readIndex) >>> 0;
    const at = write & this.mask;
    const untilEnd = this.capacity - at;
    const skipped = untilEnd < size ? untilEnd : 0;
    if (size > this.capacity / 2 || ((write - read) >>> 0) + skipped + size > this.capacity) {
      Atomics.add(this.indices, droppedCount, 1);
      return -1;
    }
    if (skipped > 0) this.words[at >> 2] = wrapMark;
    this.pendingEnd = (write + skipped + size) | 0;
    return skipped > 0 ? 0 : at;
  }

  // The store publishes the record: the reader sees the index only after
  // the bytes before it.
  #publish() {
    Atomics.store(this.indices, writeIndex, this.pendingEnd);
    Atomics.add(this.indices, writtenCount, 1);
  }
}

// Frames gathered on the worker for a worklet without shared memory: the
// ring's own records, back to back, so the worklet copies them in without
// reading a field but their lengths. take() hands over what was gathered
// (its buffer is the message's to transfer) and starts afresh.
export class FrameRecordBatch {
  constructor(initialBytes = 1 << 16) {
    this.initialBytes = initialBytes;
    this.#renew();
  }

  get count() {
    return this.records;
  }

  add(frame, arrivedMs) {
    const size = recordSize(frame.byteLength);
    if (this.used + size > this.buffer.byteLength) this.#grow(this.used + size);
    this.view.setUint32(this.used, frame.byteLength, true);
    this.view.setFloat64(this.used + 4, arrivedMs, true);
    this.bytes.set(frame, this.used + recordHeaderBytes);
    this.used += size;
    this.records += 1;
  }

  // { words, count } for the worklet, or null when nothing was gathered.
  take() {
    if (this.records === 0) return null;
    const batch = { words: new Uint32Array(this.buffer, 0, this.used >> 2), count: this.records };
    this.#renew();
    return batch;
  }

  #renew() {
    this.#use(new ArrayBuffer(this.initialBytes));
    this.used = 0;
    this.records = 0;
  }

  #grow(needed) {
    const old = this.bytes.subarray(0, this.used);
    let size = this.buffer.byteLength * 2;
    while (size < needed) size *= 2;
    this.#use(new ArrayBuffer(size));
    this.bytes.set(old);
  }

  #use(buffer) {
    this.buffer = buffer;
    this.bytes = new Uint8Array(buffer);
    this.view = new DataView(buffer);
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
