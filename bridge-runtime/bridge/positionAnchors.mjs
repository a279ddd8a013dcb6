// The song's position on the timeline. The plug-in reports where the host's
// transport was at the first frame of one of its packets (the packet's
// sequence number: playheadReport.mjs), once a second and at once when the
// transport starts, stops or jumps; the listen service places every packet
// of every channel on the one timeline (timeline.mjs). Here each report
// meets the timeline frame of its packet, whichever of the two comes first,
// and becomes an anchor: that frame, and the position there. Listeners get
// the anchors (shared/playhead.js) and follow the frames from one to the
// next.
//
// Every instance of a session reports the same transport: one of them is
// the session's source. The Fader Master's, where it reports a position (the
// producer's own pick of the track that leads); otherwise the one that has
// given anchors the longest, which stays the source until it goes (its
// channel leaves, or it gives no anchor for sourceIdleMs): a change of
// source is never a jump that is not the host's.
//
// Bounds: per channel, the frames of its last rememberedPackets packets and
// at most maxWaiting reports waiting for theirs (for at most waitMs); the
// channels are the listed ones; one message per intervalMs at most, the
// latest kept.
import { positionIntervalMs, positionMessage, positionRefreshMs } from '../shared/playhead.js';

export const positionDefaults = Object.freeze({
  // A power of two: some 5 s of 480-frame packets, 2.7 s of 512-frame blocks
  // (two packets each), where a report names a packet a few ms old.
  rememberedPackets: 512,
  maxWaiting: 4,
  waitMs: 1000,
  sourceIdleMs: 3000,
  intervalMs: positionIntervalMs,
  refreshMs: positionRefreshMs,
});

// A position further than this from where the last anchor sent says it
// should be is a change, whatever the host's counters say.
const driftSeconds = 0.001;

// Sequence number -> timeline frame and rate, for the latest packets.
class PacketPlaces {
  constructor(size) {
    this.mask = size - 1;
    this.sequences = new Float64Array(size).fill(-1);
    this.frames = new Uint32Array(size);
    this.rates = new Float64Array(size);
  }

  set(sequence, frame, rate) {
    const slot = sequence & this.mask;
    this.sequences[slot] = sequence;
    this.frames[slot] = frame;
    this.rates[slot] = rate;
  }

  // { frame, rate } of the packet, or null when it is not (or no longer) known.
  get(sequence) {
    const slot = sequence & this.mask;
    return this.sequences[slot] === sequence ? { frame: this.frames[slot], rate: this.rates[slot] } : null;
  }
}

const sameOrBothNull = (a, b) => (a ?? null) === (b ?? null);

export class PositionAnchors {
  // send(text): a position message for every listener.
  constructor({ send, options = {}, clock = Date.now }) {
    this.send = send;
    this.clock = clock;
    this.options = { ...positionDefaults, ...options };
    // channel -> { places, waiting: [{ playhead, at }], since, lastAnchorAt }
    this.channels = new Map();
    this.master = null;
    this.source = null;
    this.sent = null; // { anchor, at } of the latest anchor queued to go
    this.text = null; // the latest message, for newcomers
    this.held = null;
    this.timer = null;
    this.lastSentAt = -Infinity;
    this.counts = { anchors: 0, expired: 0, messages: 0 };
  }

  // The latest message, or null before the first.
  get message() {
    return this.text;
  }

  // A chunk of a channel was placed at this timeline frame.
  placed(chunk, frame, now) {
    if (!Number.isInteger(chunk.sequence)) return;
    const state = this.#state(chunk.channel);
    state.places.set(chunk.sequence, frame, chunk.sampleRate);
    if (state.waiting.length > 0) {
      state.waiting = state.waiting.filter((entry) => {
        if (entry.playhead.sequence === chunk.sequence) {
          this.#anchor(chunk.channel, state, entry.playhead, { frame, rate: chunk.sampleRate }, now);
          return false;
        }
        if (now - entry.at <= this.options.waitMs) return true;
        ++this.counts.expired;
        return false;
      });
    }
    if (this.source !== null && now - (this.channels.get(this.source)?.lastAnchorAt ?? -Infinity) > this.options.sourceIdleMs) this.#lose(now);
  }

  // A validated playhead of a listed channel.
  report(channel, playhead, now) {
    const state = this.#state(channel);
    const place = state.places.get(playhead.sequence);
    if (place) return this.#anchor(channel, state, playhead, place, now);
    // Its packet has not come yet (or was placed before this channel was
    // known here): it waits, the oldest giving way.
    state.waiting.push({ playhead, at: now });
    if (state.waiting.length > this.options.maxWaiting) {
      state.waiting.shift();
      ++this.counts.expired;
    }
  }

  // The listed channels ({ channel, master }): the others are forgotten.
  listed(entries, now = this.clock()) {
    const present = new Set(entries.map((entry) => entry.channel));
    for (const channel of this.channels.keys()) if (!present.has(channel)) this.channels.delete(channel);
    this.master = entries.find((entry) => entry.master)?.channel ?? null;
    if (this.source !== null && !present.has(this.source)) this.#lose(now);
  }

  close() {
    clearTimeout(this.timer);
    this.timer = null;
  }

  #state(channel) {
    let state = this.channels.get(channel);
    if (!state) {
      state = { places: new PacketPlaces(this.options.rememberedPackets), waiting: [], since: null, lastAnchorAt: -Infinity };
      this.channels.set(channel, state);
    }
    return state;
  }

  #active(state, now) {
    return now - state.lastAnchorAt <= this.options.sourceIdleMs;
  }

  // Whether the channel's anchors are the session's from now on.
  #leads(channel, now) {
    if (channel === this.source) return true;
    const master = this.master === null ? null : this.channels.get(this.master);
    if (channel === this.master) return true;
    if (master && this.#active(master, now)) return false;
    const current = this.source === null ? null : this.channels.get(this.source);
    if (current && this.#active(current, now)) return false;
    // The one giving anchors the longest, of those that still do.
    let earliest = null;
    for (const [number, state] of this.channels) {
      if (number === channel || !this.#active(state, now)) continue;
      if (earliest === null || state.since < earliest) earliest = state.since;
    }
    return earliest === null || this.channels.get(channel).since <= earliest;
  }

  #anchor(channel, state, playhead, place, now) {
    ++this.counts.anchors;
    state.since ??= now;
    state.lastAnchorAt = now;
    if (!this.#leads(channel, now)) return;
    this.source = channel;
    const anchor = {
      source: channel,
      frame: place.frame,
      rate: place.rate,
      playing: playhead.playing,
      looping: playhead.looping,
      seconds: playhead.seconds,
      ppq: playhead.ppq ?? null,
      barStartPpq: playhead.barStartPpq ?? null,
      bar: playhead.bar ?? null,
      bpm: playhead.bpm ?? null,
      numerator: playhead.numerator ?? null,
      denominator: playhead.denominator ?? null,
      loopStartPpq: playhead.loopStartPpq ?? null,
      loopEndPpq: playhead.loopEndPpq ?? null,
      jumps: playhead.jumps,
    };
    const refresh = anchor.playing && now - (this.sent?.at ?? -Infinity) >= this.options.refreshMs / 2;
    if (!refresh && !this.#changed(anchor)) return;
    this.sent = { anchor, at: now };
    this.#queue(positionMessage(anchor), now);
  }

  // Whether the anchor says something the last one sent does not.
  #changed(anchor) {
    const last = this.sent?.anchor;
    if (!last) return true;
    for (const name of ['source', 'playing', 'looping', 'jumps', 'bpm', 'numerator', 'denominator', 'loopStartPpq', 'loopEndPpq']) {
      if (!sameOrBothNull(anchor[name], last[name])) return true;
    }
    const elapsed = (((anchor.frame - last.frame) | 0)) / anchor.rate;
    const expected = last.seconds + (last.playing ? elapsed : 0);
    return Math.abs(anchor.seconds - expected) > driftSeconds;
  }

  // The source went: another takes over with its next anchor (within a
  // second, as every instance reports), and with none left nothing is known.
  #lose(now) {
    this.source = null;
    this.sent = null;
    for (const state of this.channels.values()) if (this.#active(state, now)) return;
    this.#queue(positionMessage(null), now);
  }

  #queue(text, now) {
    this.text = text;
    const wait = this.lastSentAt + this.options.intervalMs - now;
    if (wait <= 0 && !this.timer) return this.#send(text, now);
    this.held = text;
    this.timer ??= setTimeout(() => {
      this.timer = null;
      const held = this.held;
      this.held = null;
      if (held !== null) this.#send(held, this.clock());
    }, Math.max(0, wait));
    this.timer.unref?.();
  }

  #send(text, now) {
    this.lastSentAt = now;
    ++this.counts.messages;
    this.send(text);
  }
}
