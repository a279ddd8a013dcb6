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
