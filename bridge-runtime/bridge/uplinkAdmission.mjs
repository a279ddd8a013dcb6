// Which tiers the Bridge's uplink to its relay carries. The relay says, a
// few times a second, how many bytes it has received on the connection; what
// the Bridge sent and the relay has not received is the uplink's whole
// queue: the socket's, the kernel's and the network's. When that queue
// grows past a fraction of a second, the richest tier uploaded goes first:
// the ceiling drops below it, the relay moves that tier's listeners to the
// richest tier under it and tells them why. Once the queue has stayed short
// for a while the ceiling goes back up a rung, and a rung that failed soon
// after is tried again only after twice as long, so the upload does not
// swing. Without PCM over the relay (the producer's choice) the ceiling
// never rises above the richest Opus tier. Above every tier stands the
// spare copy of the datagrams' messages (datagramRedundancy.js,
// laneCopies): the first thing a growing queue takes away, before any
// tier, and the last thing a calm one gives back.
//
// The queue is judged as tierAdapter.mjs judges a listener's: as each
// acknowledgement arrives, less the least lag seen lately (the path's own
// round trip).
import { DeliveryMeter } from '../shared/tiers/deliveryMeter.mjs';
import { leanerTier, richerTier, tierById, tiers } from '../shared/tiers/tiers.mjs';
import { ceilingReason } from '../shared/relayWire.mjs';

export const admissionDefaults = Object.freeze({
  downQueueMs: 300,
  // Below this a queue is a burst (or a busy relay), whatever its length in
  // time: a lean upload is not cut for a moment's stall.
  minQueueBytes: 64 * 1024,
  stepHoldMs: 1000,
  upQueueMs: 100,
  upHoldMs: 10000,
  maxUpHoldMs: 120000,
});

const richestOpus = tierById('opus-510');
// The uplink's first sends of a window come in a burst: its rate counts
// once the window has run this long.
const minRateWindowMs = 200;

export class UplinkAdmission {
  constructor({ allowPcm = true, options = {}, now = Date.now() } = {}) {
    this.options = { ...admissionDefaults, ...options };
    this.top = allowPcm ? tiers[0] : richestOpus;
    this.ceiling = this.top;
    this.meter = new DeliveryMeter(now, { minRateWindowMs });
    this.lastChange = now;
    this.calmSince = null;
    this.lastDown = null;
    this.lastUp = null;
    this.upHoldMs = this.options.upHoldMs;
    this.longSince = null;
    // Whether the uplink may carry the spare copies, and whether it sends
    // any (only its datagrams over several lanes do; the caller says).
    this.spare = true;
    this.spareInUse = false;
  }

  // The ceiling as the relay is told it: null when there is none.
  get limit() {
    if (this.ceiling.rung > this.top.rung) return { tier: this.ceiling, reason: ceilingReason.uplink };
    return this.top === tiers[0] ? null : { tier: this.top, reason: ceilingReason.producer };
  }

  // Whether frames of this tier go up at all.
  admits(tier) {
    return tier.rung >= this.ceiling.rung;
  }

  sent(bytes, now) {
    this.meter.sent(bytes, now);
  }

  // The relay's count of bytes received on this connection.
  acked(bytes, now) {
    this.meter.acked(bytes, now);
  }

  queuedBytes(buffered, now) {
    return this.meter.queuedBytes(buffered, now);
  }

  // After a send: whether the ceiling moved. uploaded: the ids of the tiers
  // going up now. crowded: the way drops frames to keep its queue short
  // (the data channels', which a frame's life bounds), so the queue cannot
  // show how thin the line is, and counts as long.
  observe(buffered, now, uploaded, { crowded = false } = {}) {
    const queued = this.queuedBytes(buffered, now);
    const rate = this.#rate(now);
    const queueMs = rate > 0 ? (queued * 1000) / rate : 0;
    const { options } = this;
    if (crowded || (queueMs > options.downQueueMs && queued > options.minQueueBytes)) {
      this.calmSince = null;
      // A long queue that has not lasted stepHoldMs is a stall (a busy
      // relay, a burst of retransmissions), not a thin line.
      this.longSince ??= now;
      const { lastDown } = this;
      if (now - this.longSince < options.stepHoldMs) return false;
      // Another step once the last has had time to work and the queue has
      // stopped draining (while the socket backs up, the richest tiers are
      // dropped before they are sent, so a line still too thin shows as a
      // queue that stays, not one that grows). One still draining is looked
      // at again a hold later, against what it is now: a step that took
      // off only part of the queue must not leave the rest standing.
      if (lastDown !== null) {
        if (now - lastDown.at < options.stepHoldMs) return false;
        if (!crowded && queued < 0.9 * lastDown.queued) {
          this.lastDown = { at: now, queued };
          return false;
        }
      }
      // The spare copies go first; then the richest tier going up (one the
      // relay still asks for above the ceiling goes up no more).
      let below = null;
      if (!(this.spare && this.spareInUse)) {
        const rungs = [...uploaded].map((id) => tierById(id)?.rung).filter((rung) => rung !== undefined);
        below = rungs.length > 0 ? leanerTier(tiers[Math.max(this.ceiling.rung, Math.min(...rungs))]) : null;
        if (!below) return false;
      }
      if (this.lastUp !== null && now - this.lastUp < 2 * this.upHoldMs) {
        this.upHoldMs = Math.min(options.maxUpHoldMs, 2 * this.upHoldMs);
      }
      this.lastDown = { at: now, queued };
      if (!below) {
        this.spare = false;
        this.lastChange = now;
        this.calmSince = null;
        return false;
      }
      return this.#set(below, now);
    }
    this.longSince = null;
    const richer = richerTier(this.ceiling, this.top);
    if ((!richer && (this.spare || !this.spareInUse)) || queueMs > options.upQueueMs) {
      this.calmSince = null;
      return false;
    }
    this.calmSince ??= now;
    if (now - this.calmSince < this.upHoldMs || now - this.lastChange < this.upHoldMs) return false;
    this.lastUp = now;
    this.lastDown = null;
    if (!richer) {
      this.spare = true;
      this.lastChange = now;
      this.calmSince = null;
      return false;
    }
    return this.#set(richer, now);
  }

  #set(tier, now) {
    this.ceiling = tier;
    this.lastChange = now;
    this.calmSince = null;
    return true;
  }

  #rate(now) {
    return this.meter.rate(now);
  }
}
