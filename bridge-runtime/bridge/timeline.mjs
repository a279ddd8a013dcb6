// One timeline for every channel, kept where the packets arrive with the
// least jitter (on loopback from the plug-in). Instances on one host process
// the same audio blocks and cut them alike (a 512-frame block is 480 + 32
// for each), so a channel keeps to the timeline by its frame count alone;
// arrival time only places a new channel (or one that paused), rounded to
// the block grid the others lay down. Listeners then align channels by
// timeline position, whatever the network does to their delivery.
import { maxFrames } from './packet.mjs';

// A new channel's place is taken as the earliest its first block ends give:
// a stall of this process between two instances' packets only ever makes
// one of them look later than it was.
const placingBlocks = 4;
// Arrivals further apart than this mean the stream paused: it is placed anew.
// Well above any stall of this process, which delays every channel alike.
const pauseMs = 2000;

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
  // over its first blocks, before any listener plays them.
  place(chunk, now) {
    let state = this.channels.get(chunk.channel);
    if (!state || (chunk.samples && now - state.lastArrival > pauseMs)) {
      state = { offset: null, onGrid: false, candidates: 0, position: 0, lastBoundary: null, lastArrival: now };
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
    if (!state.onGrid && endsBlock && chunk.samples) {
      const candidate = this.#timelineEnd(chunk.sampleRate, now) - end;
      state.offset = state.candidates === 0 ? candidate : Math.min(state.offset, candidate);
      state.onGrid = !this.reference || ++state.candidates >= placingBlocks;
    }
    if (state.onGrid && chunk.samples) {
      this.reference = { end: end + state.offset, at: now };
      if (endsBlock) this.boundary = end + state.offset;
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
