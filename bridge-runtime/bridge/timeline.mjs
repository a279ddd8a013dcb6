// One timeline for every channel, kept where the packets arrive with the
// least jitter (on loopback from the plug-in). Instances on one host process
// the same audio blocks and cut them alike (a 512-frame block is 480 + 32
// for each), so a channel keeps to the timeline by its frame count alone;
// arrival time only places a new channel (or one that paused), rounded to
// the block grid the others lay down. Listeners then align channels by
// timeline position, whatever the network does to their delivery.
import { maxFrames } from './packet.mjs';

// A new channel's place is the one its first block ends give most often: a
// stall of this process between two instances' packets, or packets held
// back for a lost one, put a single estimate a block off, not most of them.
const placingBlocks = 5;
// Arrivals further apart than this mean the stream paused: it is placed anew.
// Well above any stall of this process, which delays every channel alike.
const pauseMs = 2000;

// The value seen most often; of equally frequent ones, the earliest.
function mostFrequent(values) {
  let best = values[0];
  let bestCount = 0;
  for (const value of values) {
    const count = values.filter((other) => other === value).length;
    if (count > bestCount || (count === bestCount && value < best)) {
      best = value;
      bestCount = count;
    }
  }
  return best;
}

export class Timeline {
  constructor() {
    this.channels = new Map();
    // The latest frame of any channel on the grid: its timeline frame and
    // when it arrived (ms); and the latest block end on the timeline, which
    // fixes the grid's phase. A packet lost on the way changes neither much.
    this.reference = null;
    this.boundary = 0;
    this.blockFrames = 0;
  }

  // The timeline frame of the chunk's first frame (wrapping at 2^32). A new
  // channel goes where its arrival puts it, and settles on the block grid
  // over its first blocks (50 ms), before any listener plays them.
  place(chunk, now) {
    let state = this.channels.get(chunk.channel);
    if (!state || (chunk.samples && now - state.lastArrival > pauseMs)) {
      state = { offset: null, onGrid: false, candidates: [], chunks: 0, position: 0, lastBoundary: null, lastArrival: now };
      this.channels.set(chunk.channel, state);
    }
    if (chunk.samples) state.lastArrival = now;
    const start = state.position;
    const end = start + chunk.frameCount;
    state.position = end;
    const endsBlock = chunk.frameCount < maxFrames;
    if (endsBlock) {
      if (state.lastBoundary !== null && this.blockFrames === 0) this.blockFrames = end - state.lastBoundary;
      state.lastBoundary = end;
    }

    if (state.offset === null) state.offset = Math.round(this.#estimate(chunk.sampleRate, now)) - end;
    // A producer whose blocks are whole packets never sends a short one: after
    // a few packets, every packet's end is taken for a block's.
    const wholePackets = ++state.chunks > 2 * placingBlocks && state.lastBoundary === null;
    if (!state.onGrid && (endsBlock || wholePackets) && chunk.samples) {
      state.candidates.push(this.#timelineEnd(chunk.sampleRate, now) - end);
      state.offset = mostFrequent(state.candidates);
      state.onGrid = !this.reference || state.candidates.length >= placingBlocks;
    }
    if (state.onGrid && chunk.samples) {
      this.reference = { end: end + state.offset, at: now };
      if (endsBlock || wholePackets) this.boundary = end + state.offset;
    }
    return (start + state.offset) >>> 0;
  }

  // Where a block ending now falls: on the reference's grid, advanced by the
  // time since it arrived.
  #estimate(sampleRate, now) {
    return this.reference ? this.reference.end + ((now - this.reference.at) * sampleRate) / 1000 : 0;
  }

  #timelineEnd(sampleRate, now) {
    if (!this.reference) return 0;
    const estimate = this.#estimate(sampleRate, now);
    const block = this.blockFrames || maxFrames;
    return this.boundary + Math.round((estimate - this.boundary) / block) * block;
  }

  forget(keep) {
    for (const channel of this.channels.keys()) if (!keep.has(channel)) this.channels.delete(channel);
  }
}
