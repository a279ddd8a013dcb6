// Follows one listener's connection and moves its tier along the ladder:
// down a rung when what was sent to it and not yet received grows past a
// fraction of a second (again after a second if that did not begin to
// drain it), back up towards its pick once that has stayed small
// for a while and a probe has shown the line carries the richer tier. A
// rung that failed (its probe, or soon after a step up) is tried again only
// after twice as long, so a line at its limit settles instead of swinging.
//
// A probe never changes what is heard: the listener keeps its tier, and
// padding (listenWire.js's padding messages, which the page counts and
// drops) brings what it is sent up to the richer tier's rate for probeMs.
// Only if its queue stays short all that time does it step up; if the queue
// grows, the padding stops at once, and what it left queued is a short
// delay, well inside the page's playout delay, not a gap. Padding costs the
// Bridge nothing: the richer tier is encoded (and, over the relay, uploaded)
// only once the listener has earned it.
//
// What is "not yet received" comes from the page's acknowledgements (the
// bytes it has taken off the socket), which see every queue on the way: the
// server's, the kernel's and the network's. It is taken as each one arrives
// (between two, the bytes sent meanwhile are no queue), less the least seen
// lately, which is the path's own round trip: a far listener on a fast line
// has that much on its way at any time. A page whose acknowledgements stop
// coming is behind by everything sent since; one that never sends them is
// judged by the server's own send queue alone.
//
// A ceiling (the relay's uplink, or the producer's rule against PCM over
// the relay) caps the ladder below the pick: the listener hears the richest
// tier under it, and goes back towards its pick when it is lifted.
import { DeliveryMeter } from './deliveryMeter.mjs';
import { nominalFrameBytes } from './frames.mjs';
import { leanerTier, richerTier } from './tiers.mjs';

export const adapterDefaults = Object.freeze({
  downQueueMs: 250,
  // Below this a queue is a burst, whatever its length in time.
  minQueueBytes: 16 * 1024,
  // Between two steps down: the queue a step leaves behind needs time to
  // drain, and a step is taken again only if it has not begun to.
  stepHoldMs: 1000,
  upQueueMs: 60,
  upHoldMs: 10000,
  maxUpHoldMs: 120000,
  // How long a probe lasts, and the queue that ends it as failed: short
  // enough that what it leaves queued is no gap at the page.
  probeMs: 2000,
  probeQueueMs: 150,
  // Padding goes in messages of at least this many bytes (or 20 ms of
  // what is sent, if more), not one per frame.
  minPaddingBytes: 256,
});

// After a change of tier, the old one's frames still come, channel by
// channel, until the new one's first frame does: the new tier starts only
// once the Bridge hears of it, and a hole meanwhile would be heard. Long
// enough for a far Bridge's round trip and its encoder's start.
const switchMs = 1500;

export class TierAdapter {
  constructor(picked, now, options = {}) {
    this.options = { ...adapterDefaults, ...options };
    this.meter = new DeliveryMeter(now);
    this.switching = null;
    this.ceiling = null;
    this.probe = null;
    this.pick(picked, now);
  }

  // The richest tier the listener may hear now: its pick, or the ceiling
  // if that is leaner.
  get top() {
    return this.ceiling && this.ceiling.rung > this.picked.rung ? this.ceiling : this.picked;
  }

  // The listener's own choice: heard at once (under the ceiling), and the
  // ladder starts afresh.
  pick(tier, now) {
    this.picked = tier;
    this.#switchTo(this.top, now);
    this.current = this.top;
    this.lastChange = now;
    this.calmSince = null;
    this.upHoldMs = this.options.upHoldMs;
    this.lastUp = null;
    this.lastDown = null;
    this.probe = null;
  }

  // A new ceiling (a tier, or null for none). Returns the listener's new
  // tier, or null if it stays: down to the ceiling at once; back up, when
  // the ceiling is lifted, if the ceiling was what held it down.
  limit(ceiling, now) {
    const before = this.top;
    this.ceiling = ceiling;
    const { top } = this;
    if (this.probe && this.probe.tier.rung < top.rung) this.probe = null;
    if (this.current.rung < top.rung) return this.#move(top, now).tier;
    if (this.current === before && top.rung < before.rung) return this.#move(top, now).tier;
    return null;
  }

  sent(bytes, now) {
    this.meter.sent(bytes, now);
  }

  get sentBytes() {
    return this.meter.sentBytes;
  }

  // The page's count of bytes received since it connected.
  acked(bytes, now = Date.now()) {
    this.meter.acked(bytes, now);
  }

  queuedBytes(buffered, now = Date.now()) {
    return this.meter.queuedBytes(buffered, now);
  }

  // Null, or the listener's new tier and why: "slow" or "recovered".
  observe(buffered, now) {
    const queued = this.queuedBytes(buffered, now);
    const rate = this.#rate(now);
    const queueMs = rate > 0 ? (queued * 1000) / rate : 0;
    const { options } = this;
    if (queueMs > options.downQueueMs && queued > options.minQueueBytes) {
      this.calmSince = null;
      const leaner = leanerTier(this.current);
      if (!leaner) return null;
      // The first step is taken at once; another only once the last one has
      // had time to work and the queue is still at its longest since.
      const { lastDown } = this;
      if (lastDown !== null) {
        lastDown.peak = Math.max(lastDown.peak, queued);
        if (now - lastDown.at < options.stepHoldMs || queued < lastDown.peak) return null;
      }
      if (this.lastUp !== null && now - this.lastUp < 2 * this.upHoldMs) this.#holdLonger();
      this.probe = null;
      this.lastDown = { at: now, peak: queued };
      return this.#move(leaner, now, 'slow');
    }
    const richer = richerTier(this.current, this.top);
    if (this.probe) return this.#probing(queueMs, now);
    if (!richer || queueMs > options.upQueueMs) {
      this.calmSince = null;
      return null;
    }
    this.calmSince ??= now;
    if (now - this.calmSince < this.upHoldMs || now - this.lastChange < this.upHoldMs) return null;
    if (options.probeMs > 0) {
      this.probe = { tier: richer, since: now, owed: 0, acksSince: this.meter.acks };
      return null;
    }
    return this.#stepUp(richer, now);
  }

  // The padding owed after a frame of the listener's tier went out: its
  // bytes (then send them, and count them with sent()), or 0.
  padding(frame, frameCount, sampleRate, now) {
    const { probe } = this;
    if (!probe || frameCount < 1 || sampleRate < 1) return 0;
    probe.owed += Math.max(0, nominalFrameBytes(probe.tier, frameCount, sampleRate) - frame.length);
    const chunk = Math.max(this.options.minPaddingBytes, (this.#rate(now) * 20) / 1000);
    if (probe.owed < chunk) return 0;
    const bytes = Math.round(probe.owed);
    probe.owed = 0;
    return bytes;
  }

  // A probe ends as failed as soon as its queue grows, and as passed once it
  // has lasted probeMs with acknowledgements coming (or, for a page that
  // sends none, the send queue staying short).
  #probing(queueMs, now) {
    const { probe, options } = this;
    if (queueMs > options.probeQueueMs) {
      this.probe = null;
      this.calmSince = null;
      this.lastChange = now;
      this.#holdLonger();
      return null;
    }
    const acknowledged = this.meter.ackedBytes === null || this.meter.acks - probe.acksSince >= 3;
    if (now - probe.since < options.probeMs || !acknowledged) return null;
    this.probe = null;
    return this.#stepUp(probe.tier, now);
  }

  #stepUp(richer, now) {
    this.lastUp = now;
    // A richer tier that fails is left at once.
    this.lastDown = null;
    return this.#move(richer, now, 'recovered');
  }

  #holdLonger() {
    this.upHoldMs = Math.min(this.options.maxUpHoldMs, 2 * this.upHoldMs);
  }

  #rate(now) {
    return this.meter.rate(now);
  }

  // Whether a frame of this tier and channel goes to the listener: its own
  // tier's, and while switching, the old tier's until the new one's first
  // frame of that channel has gone.
  takes(tier, channel, now) {
    const { switching } = this;
    if (tier === this.current) {
      switching?.arrived.add(channel);
      return true;
    }
    return switching !== null && tier === switching.from && !switching.arrived.has(channel) && now - switching.since < switchMs;
  }

  // The tiers this listener needs encoded: its own, and the old one while
  // it switches.
  heardTiers() {
    return this.switching ? [this.current.id, this.switching.from.id] : [this.current.id];
  }

  // True once, when a switch is over: the old tier may be let go.
  switchEnded(now) {
    if (this.switching === null || now - this.switching.since < switchMs) return false;
    this.switching = null;
    return true;
  }

  #switchTo(tier, now) {
    if (this.current && tier !== this.current) this.switching = { from: this.current, since: now, arrived: new Set() };
  }

  #move(tier, now, reason) {
    this.#switchTo(tier, now);
    this.current = tier;
    this.lastChange = now;
    this.calmSince = null;
    return { tier, reason };
  }
}
