// What one Bridge may cost the relay. A studio key is no promise of good
// behaviour: a key holder's connection is held to what a Bridge sends at
// most, so that it cannot take the relay's memory or its other studios'
// time.
//
// - Bytes in: a Bridge sends at most maxBytesPerSecond (sixteen channels of
//   float PCM and two leaner tiers fit); beyond it frames are dropped, and a
//   connection that keeps sending twice that is closed.
// - Text (channel lists and commands): a list of 64 channels with long
//   names is some 64 KB and changes a few times a second at most: text
//   beyond maxTextBytesPerSecond closes the connection, and lists coming
//   faster than one per channelListIntervalMs are coalesced, the latest
//   going out when that is up.
// - The song's position: the Bridge sends at most one per
//   positionIntervalMs (shared/playhead.js); faster ones are coalesced as
//   channel lists are, the latest going out when that is up.
// - Rotations and ends: a producer asks for them by hand; more than
//   commandBurst at once, or more than one per commandIntervalMs after that,
//   closes the connection. The budget is the broadcast's, so reconnecting
//   does not renew it.
// - Pings: the Bridge pings every 5 s; more than maxPingsPerSecond closes it.
// - The log: a studio's lines (connections, refusals) come logBurst at once
//   and then one every logIntervalMs, so a key holder that reconnects
//   without end does not fill the disk.
import { positionIntervalMs } from '../shared/playhead.js';
import { TokenBucket } from '../shared/tokenBucket.mjs';

export { TokenBucket };

export const bridgeBudgetDefaults = Object.freeze({
  maxBytesPerSecond: 16 * 1024 * 1024,
  maxTextBytesPerSecond: 512 * 1024,
  channelListIntervalMs: 250,
  positionIntervalMs,
  commandBurst: 8,
  commandIntervalMs: 10000,
  maxPingsPerSecond: 20,
  logBurst: 20,
  logIntervalMs: 6000,
});

// Bytes a second with a second's burst. "ok": within the budget; "drop":
// over it; "close": over it by more than a second's budget (the sender has
// kept sending at least twice the budget), which no Bridge does.
export class ByteBudget {
  constructor(bytesPerSecond, now = Date.now()) {
    this.allowed = new TokenBucket({ capacity: bytesPerSecond, perSecond: bytesPerSecond, now });
    // What went over, leaking away at the same rate.
    this.over = new TokenBucket({ capacity: bytesPerSecond, perSecond: bytesPerSecond, now });
  }

  take(bytes, now = Date.now()) {
    if (this.allowed.take(bytes, now)) return 'ok';
    return this.over.take(bytes, now) ? 'drop' : 'close';
  }
}

// At most `perSecond` events in any one second (a window per second).
export class EventCounter {
  constructor(perSecond) {
    this.perSecond = perSecond;
    this.window = 0;
    this.count = 0;
  }

  // Counts one more; whether it is still within the limit.
  within(now = Date.now()) {
    const second = Math.floor(now / 1000);
    if (second !== this.window) {
      this.window = second;
      this.count = 0;
    }
    return ++this.count <= this.perSecond;
  }
}
