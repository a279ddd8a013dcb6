// Failed attempts (an unknown link, a wrong PIN, a wrong studio key) per
// source address: a bucket of `burst` failures that refills one every
// `refillMs`. An address whose bucket is empty is refused before anything is
// checked, so guessing links or PINs goes no faster than the refill. The
// table is bounded: the least recently failing address goes first.
export const rateLimitDefaults = Object.freeze({ burst: 10, refillMs: 6000, maxAddresses: 10000 });

export class FailureLimiter {
  constructor(options = {}) {
    this.options = { ...rateLimitDefaults, ...options };
    this.addresses = new Map();
    this.counts = { refused: 0 };
  }

  #tokens(address, now) {
    const entry = this.addresses.get(address);
    if (!entry) return this.options.burst;
    const refilled = Math.floor((now - entry.at) / this.options.refillMs);
    return Math.min(this.options.burst, entry.tokens + refilled);
  }

  blocked(address, now = Date.now()) {
    const blocked = this.#tokens(address, now) <= 0;
    if (blocked) ++this.counts.refused;
    return blocked;
  }

  fail(address, now = Date.now()) {
    const tokens = Math.max(0, this.#tokens(address, now) - 1);
    this.addresses.delete(address);
    this.addresses.set(address, { tokens, at: now });
    if (this.addresses.size > this.options.maxAddresses) this.addresses.delete(this.addresses.keys().next().value);
  }
}

// Wrong PINs per broadcast, wherever they come from, since a guesser with
// many addresses (or a forged one) is still one guesser to the link: the
// first `free` cost nothing, and each one after locks the link's PIN form
// for twice as long as the last (from baseLockMs up to maxLockMs), for every
// address alike. Listeners already let in keep their cookie. A link with no
// wrong PIN for forgetMs starts over. Keyed by the broadcast itself, so the
// count outlives a new link but not the broadcast.
export const pinBudgetDefaults = Object.freeze({ free: 10, baseLockMs: 10000, maxLockMs: 15 * 60 * 1000, forgetMs: 3600 * 1000 });

export class PinBudget {
  constructor(options = {}) {
    this.options = { ...pinBudgetDefaults, ...options };
    this.broadcasts = new WeakMap();
    this.counts = { locked: 0 };
  }

  #entry(broadcast, now) {
    const entry = this.broadcasts.get(broadcast);
    if (entry && now - entry.lastFailure >= this.options.forgetMs) {
      this.broadcasts.delete(broadcast);
      return null;
    }
    return entry ?? null;
  }

  // How long the link's PIN form stays locked, in ms; 0 when it is open.
  lockedFor(broadcast, now = Date.now()) {
    const left = Math.max(0, (this.#entry(broadcast, now)?.lockedUntil ?? 0) - now);
    if (left > 0) ++this.counts.locked;
    return left;
  }

  fail(broadcast, now = Date.now()) {
    const entry = this.#entry(broadcast, now) ?? { failures: 0, lockedUntil: 0, lastFailure: now };
    ++entry.failures;
    entry.lastFailure = now;
    const over = entry.failures - this.options.free;
    if (over >= 0) entry.lockedUntil = now + Math.min(this.options.maxLockMs, this.options.baseLockMs * 2 ** Math.min(over, 30));
    this.broadcasts.set(broadcast, entry);
  }
}
