// How often something may happen: a burst at once, then a steady rate. The
// relay's budgets for its Bridges and the listener hub's for notes use it.
// A bucket of `capacity` tokens refilled at `perSecond`: take() says
// whether `amount` fits now, and takes it if so.
export class TokenBucket {
  constructor({ capacity, perSecond, now = Date.now() }) {
    this.capacity = capacity;
    this.perSecond = perSecond;
    this.tokens = capacity;
    this.at = now;
  }

  refill(now) {
    this.tokens = Math.min(this.capacity, this.tokens + ((now - this.at) / 1000) * this.perSecond);
    this.at = now;
  }

  take(amount, now = Date.now()) {
    this.refill(now);
    if (this.tokens < amount) return false;
    this.tokens -= amount;
    return true;
  }
}
