// What went out on one connection and what its far end says has arrived:
// the sending rate, and how much of what is on the way waits in a queue.
// The path's own lag (the least seen within a window) is taken off what is
// on the way, so a long path with nothing queued reads as no queue. The
// tier adapter meters a listener's socket with it, the uplink's admission
// the Bridge's connection to the relay.
const rateWindowMs = 1000;
// The round trip is the least lag seen within about this long.
const pathWindowMs = 10000;
// Acknowledgements come a few times a second: none for this long means
// none is getting through, and all that is unacknowledged is queued.
const staleAckMs = 3000;

export class DeliveryMeter {
  // minRateWindowMs: how long the current window must have run before its
  // rate counts (its first few sends would read as a burst); 0 for at once.
  constructor(now, { minRateWindowMs = 0 } = {}) {
    this.minRateWindowMs = minRateWindowMs;
    this.sentBytes = 0;
    this.ackedBytes = null;
    this.acks = 0;
    this.lagBytes = 0;
    this.lastAckAt = now;
    // The least lag (ms) in this and in the previous window.
    this.pathLag = { since: now, least: Infinity, before: Infinity };
    this.windowStart = now;
    this.windowBytes = 0;
    this.lastRate = 0;
  }

  sent(bytes, now) {
    this.sentBytes += bytes;
    if (now - this.windowStart >= rateWindowMs) {
      this.lastRate = (this.windowBytes * 1000) / (now - this.windowStart);
      this.windowStart = now;
      this.windowBytes = 0;
    }
    this.windowBytes += bytes;
  }

  // The far end's count of bytes received since the connection began.
  acked(bytes, now) {
    if (!Number.isFinite(bytes) || bytes < 0) return;
    this.ackedBytes = Math.max(this.ackedBytes ?? 0, Math.min(bytes, this.sentBytes));
    this.lagBytes = this.sentBytes - this.ackedBytes;
    this.lastAckAt = now;
    ++this.acks;
    const rate = this.rate(now);
    if (rate <= 0) return;
    const lag = this.pathLag;
    if (now - lag.since >= pathWindowMs) Object.assign(lag, { since: now, before: lag.least, least: Infinity });
    lag.least = Math.min(lag.least, (this.lagBytes * 1000) / rate);
  }

  // The bytes queued: the sender's own buffer, or what the far end has not
  // acknowledged beyond the path's share, whichever is more.
  queuedBytes(buffered, now) {
    if (this.ackedBytes === null) return buffered;
    const pathMs = Math.min(this.pathLag.least, this.pathLag.before);
    const path = Number.isFinite(pathMs) ? (pathMs * this.rate(now)) / 1000 : 0;
    const lag = now - this.lastAckAt > staleAckMs ? this.sentBytes - this.ackedBytes : this.lagBytes;
    return Math.max(buffered, lag - path);
  }

  // Bytes a second: the last whole window's rate, or the current one's once
  // it says more.
  rate(now) {
    const elapsed = now - this.windowStart;
    if (this.minRateWindowMs === 0) return Math.max(this.lastRate, (this.windowBytes * 1000) / Math.max(1, elapsed));
    const current = elapsed >= this.minRateWindowMs ? (this.windowBytes * 1000) / elapsed : 0;
    return Math.max(this.lastRate, current) || (this.windowBytes * 1000) / Math.max(this.minRateWindowMs, elapsed);
  }
}
