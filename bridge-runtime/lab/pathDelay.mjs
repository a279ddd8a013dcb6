// One direction of a long path's delay for the lab's proxies: a base time
// plus a uniform jitter, released in order.
//
// A real line's delay is a property of the moment (how full its queues
// are), shared by every packet in flight: it wanders between knots drawn
// every `stepMs`, and a packet takes the delay of the moment it is sent.
// With a fresh draw for every packet (`stepMs` 0, the older model), the
// rule that a packet never leaves before the one ahead of it makes each
// packet's delay the running maximum of recent draws, so the faster a flow
// sends, the longer and the steadier its path becomes: at 300 datagrams a
// second a path of 25 to 55 ms is in effect one of 32 to 55, 46 in the
// middle, which no line becomes for one flow sending more.
export function pathDelay({ delayMs, jitterMs, stepMs = 20, random = Math.random }) {
  const draw = () => delayMs + (random() * 2 - 1) * jitterMs;
  let releaseAt = -Infinity;
  let from = null; // { at, ms }: the knot behind the moment
  let to = null; // the knot ahead of it
  const wandering = (now) => {
    if (from === null) {
      from = { at: now, ms: draw() };
      to = { at: now + stepMs, ms: draw() };
    }
    while (now >= to.at) {
      from = to;
      to = { at: from.at + stepMs, ms: draw() };
    }
    return from.ms + ((to.ms - from.ms) * (now - from.at)) / stepMs;
  };
  return {
    // When a packet sent at `now` (ms) arrives.
    releaseAt(now) {
      const delay = stepMs > 0 ? wandering(now) : draw();
      releaseAt = Math.max(releaseAt, now + delay);
      return releaseAt;
    },
  };
}
