// A UDP proxy that delays what it forwards, each way, by a base time plus a
// jitter that wanders over time (pathDelay.mjs): delayProxy.mjs's
// counterpart for the relay's datagram port. Like a NAT, it gives each
// client (address and port) an upstream socket of its own, so the target
// sees one distinct source per client, and sends the target's replies back
// to that client from the listening socket, the one address the client
// knows. Its clients share one line: within one direction a datagram is
// never released before the one ahead of it, whichever client's it is, so
// jitter stretches and bunches the flows, as the queues of a long path do,
// and never reorders them. Everything is bounded: the mappings (the idlest
// goes when a newcomer would pass the cap, an idle one goes after idleMs)
// and each direction's queue (a datagram that would pass it is dropped and
// counted, as a full router queue drops).
//
//   node lab/datagramProxy.mjs <listen host> <listen port> <target host> <target port> <delay ms> <jitter ms> [<jitter step ms>]
import dgram from 'node:dgram';
import dns from 'node:dns/promises';
import net from 'node:net';
import { pathDelay } from './pathDelay.mjs';

const ignore = () => {};

export async function startDatagramProxy({
  listenHost, listenPort, targetHost, targetPort, delayMs, jitterMs,
  // How often the line's delay takes a new value (pathDelay.mjs); 0: a new
  // one for every datagram.
  jitterStepMs = 20,
  // At most this many bytes a second on the way to the target (0: no
  // limit): a thin uplink, whose queue is the direction's own (below).
  upBytesPerSecond = 0,
  maxMappings = 64, idleMs = 30000, maxQueueBytes = 1 << 20, maxQueueDatagrams = 4096,
  // loses(data): whether a datagram on its way to the target is lost (and
  // counted), as a lossy uplink would lose it; the lab's own runs lose
  // nothing here (nftables drops on the studio's link).
  loses = () => false,
}) {
  const target = await dns.lookup(targetHost);
  // toTarget and toClients count datagrams released; dropped those over a
  // queue's bound; lost those loses() took; evicted and expired the
  // mappings closed for a newcomer and for idleness.
  const counts = { toTarget: 0, toClients: 0, dropped: 0, lost: 0, evicted: 0, expired: 0, mappings: 0 };
  const mappings = new Map();
  const listening = dgram.createSocket(net.isIPv6(listenHost) ? 'udp6' : 'udp4');

  // One queue and one timer a direction, for every mapping together: timers
  // of different lengths that fall due together may run in any order, and
  // the datagrams must not; and the clients behind one proxy share one
  // line, whose queues delay all their flows alike (flows of one home to
  // one server are not reordered among themselves by tens of ms).
  function delayedQueue(bytesPerSecond = 0) {
    const queue = [];
    const line = pathDelay({ delayMs, jitterMs, stepMs: jitterStepMs });
    let busyUntil = 0;
    let bytes = 0;
    let timer = null;
    const drain = () => {
      timer = null;
      const now = performance.now();
      while (queue.length > 0 && queue[0].at <= now) {
        const { data, send } = queue.shift();
        bytes -= data.length;
        send(data);
      }
      if (queue.length > 0) timer = setTimeout(drain, queue[0].at - now);
    };
    return {
      push(data, send) {
        if (queue.length >= maxQueueDatagrams || bytes + data.length > maxQueueBytes) {
          counts.dropped += 1;
          return false;
        }
        let releaseAt = line.releaseAt(performance.now());
        if (bytesPerSecond > 0) {
          releaseAt = Math.max(releaseAt, busyUntil);
          busyUntil = releaseAt + (data.length * 1000) / bytesPerSecond;
        }
        queue.push({ data, send, at: releaseAt });
        bytes += data.length;
        if (timer === null) timer = setTimeout(drain, Math.max(0, releaseAt - performance.now()));
        return true;
      },
      clear() {
        clearTimeout(timer);
        timer = null;
        queue.length = 0;
        bytes = 0;
      },
    };
  }

  const up = delayedQueue(upBytesPerSecond);
  const down = delayedQueue();

  function closeMapping(key) {
    const mapping = mappings.get(key);
    if (!mapping) return;
    mappings.delete(key);
    counts.mappings = mappings.size;
    // What it still had on the line goes nowhere.
    mapping.closed = true;
    mapping.upstream.close();
  }

  function openMapping(key, clientAddress, clientPort) {
    if (mappings.size >= maxMappings) {
      let idlest = null;
      for (const [otherKey, other] of mappings) {
        if (idlest === null || other.lastActive < mappings.get(idlest).lastActive) idlest = otherKey;
      }
      closeMapping(idlest);
      counts.evicted += 1;
    }
    const upstream = dgram.createSocket(target.family === 6 ? 'udp6' : 'udp4');
    // Datagrams of this mapping on the line, either way.
    const mapping = { upstream, lastActive: performance.now(), closed: false, pending: 0 };
    mapping.toTarget = (data) => {
      mapping.pending -= 1;
      if (mapping.closed) return;
      counts.toTarget += 1;
      upstream.send(data, targetPort, target.address, ignore);
    };
    mapping.toClient = (data) => {
      mapping.pending -= 1;
      if (mapping.closed) return;
      counts.toClients += 1;
      listening.send(data, clientPort, clientAddress, ignore);
    };
    // Only the target's replies come back, as a NAT lets in only the flows
    // it opened.
    upstream.on('message', (data, from) => {
      if (from.address !== target.address || from.port !== targetPort) return;
      mapping.lastActive = performance.now();
      if (down.push(data, mapping.toClient)) mapping.pending += 1;
    });
    upstream.on('error', () => closeMapping(key));
    upstream.bind(0);
    mappings.set(key, mapping);
    counts.mappings = mappings.size;
    return mapping;
  }

  listening.on('message', (data, from) => {
    const key = `${from.address}|${from.port}`;
    const mapping = mappings.get(key) ?? openMapping(key, from.address, from.port);
    mapping.lastActive = performance.now();
    if (loses(data)) {
      counts.lost += 1;
    } else {
      if (up.push(data, mapping.toTarget)) mapping.pending += 1;
    }
  });

  const sweeper = setInterval(() => {
    const now = performance.now();
    for (const [key, mapping] of mappings) {
      if (now - mapping.lastActive >= idleMs && mapping.pending === 0) {
        closeMapping(key);
        counts.expired += 1;
      }
    }
  }, Math.max(10, Math.min(1000, idleMs / 4)));
  sweeper.unref();

  await new Promise((resolve, reject) => {
    listening.once('error', reject);
    listening.bind(listenPort, listenHost, () => {
      listening.off('error', reject);
      resolve();
    });
  }).catch((error) => {
    clearInterval(sweeper);
    throw error;
  });
  // A failed send reports to its callback; nothing else on a bound UDP
  // socket is worth ending the proxy for.
  listening.on('error', ignore);

  let closing = null;
  return {
    port: listening.address().port,
    counts,
    close: () => {
      closing ??= new Promise((done) => {
        clearInterval(sweeper);
        for (const key of [...mappings.keys()]) closeMapping(key);
        up.clear();
        down.clear();
        listening.close(() => done());
      });
      return closing;
    },
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [listenHost, listenPort, targetHost, targetPort, delayMs, jitterMs, jitterStepMs = '20'] = process.argv.slice(2);
  const numbers = [listenPort, targetPort, delayMs, jitterMs, jitterStepMs].map(Number);
  if (!targetHost || numbers.some((n) => !Number.isFinite(n) || n < 0)) {
    process.stderr.write('usage: datagramProxy.mjs <listen host> <listen port> <target host> <target port> <delay ms> <jitter ms> [<jitter step ms>]\n');
    process.exit(2);
  }
  const proxy = await startDatagramProxy({ listenHost, listenPort: numbers[0], targetHost, targetPort: numbers[1], delayMs: numbers[2], jitterMs: numbers[3], jitterStepMs: numbers[4] });
  process.stdout.write(`delaying udp ${listenHost}:${proxy.port} -> ${targetHost}:${numbers[1]} by ${numbers[2]} +- ${numbers[3]} ms\n`);
  const stop = () => proxy.close().then(() => {
    const { toTarget, toClients, dropped, evicted } = proxy.counts;
    process.stdout.write(`udp proxy closed: ${toTarget} datagrams to the target, ${toClients} back, ${dropped} dropped, ${evicted} mappings evicted\n`);
    process.exit(0);
  });
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
