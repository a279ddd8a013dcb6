// A TCP proxy that delays what it forwards, each way, by a base time plus a
// jitter that wanders over time (pathDelay.mjs), as a long path across the
// internet does. The kernel here has no netem, so the network lab puts one
// of these in front of the relay.
// TCP keeps a stream in order, so a chunk is never released before the one
// ahead of it: jitter stretches and bunches the stream, it never reorders it.
//
//   node lab/delayProxy.mjs <listen host> <listen port> <target host> <target port> <delay ms> <jitter ms> [<jitter step ms>]
import net from 'node:net';
import { pathDelay } from './pathDelay.mjs';

// jitterStepMs: how often the line's delay takes a new value (pathDelay.mjs);
// 0: a new one for every chunk.
export function startDelayProxy({ listenHost, listenPort, targetHost, targetPort, delayMs, jitterMs, jitterStepMs = 20 }) {
  const sockets = new Set();

  // One queue and one timer a direction: timers of different lengths that
  // fall due together may run in any order, and bytes must not.
  function delayedPipe(from, to) {
    const queue = [];
    const line = pathDelay({ delayMs, jitterMs, stepMs: jitterStepMs });
    let timer = null;
    let ended = false;

    const drain = () => {
      timer = null;
      const now = performance.now();
      while (queue.length > 0 && queue[0].at <= now) {
        const { chunk } = queue.shift();
        if (!to.destroyed) to.write(chunk);
      }
      if (queue.length > 0) timer = setTimeout(drain, queue[0].at - now);
      else if (ended && !to.destroyed) to.end();
    };

    from.on('data', (chunk) => {
      const releaseAt = line.releaseAt(performance.now());
      queue.push({ chunk, at: releaseAt });
      if (timer === null) timer = setTimeout(drain, Math.max(0, releaseAt - performance.now()));
    });
    // The end follows the last chunk, as it would on the wire.
    from.on('end', () => {
      ended = true;
      if (timer === null) drain();
    });
  }

  const server = net.createServer((client) => {
    const upstream = net.connect(targetPort, targetHost);
    for (const socket of [client, upstream]) {
      sockets.add(socket);
      socket.setNoDelay(true);
      // A reset is passed on at once; an orderly end waits for what is
      // still on its way (delayedPipe), as on the wire.
      socket.on('error', () => { client.destroy(); upstream.destroy(); });
      socket.on('close', (hadError) => {
        sockets.delete(socket);
        if (hadError) { client.destroy(); upstream.destroy(); }
      });
    }
    delayedPipe(client, upstream);
    delayedPipe(upstream, client);
  });

  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(listenPort, listenHost, () => resolve({
      port: server.address().port,
      close: () => new Promise((done) => {
        for (const socket of sockets) socket.destroy();
        server.close(() => done());
      }),
    }));
  });
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const [listenHost, listenPort, targetHost, targetPort, delayMs, jitterMs, jitterStepMs = '20'] = process.argv.slice(2);
  const numbers = [listenPort, targetPort, delayMs, jitterMs, jitterStepMs].map(Number);
  if (!targetHost || numbers.some((n) => !Number.isFinite(n) || n < 0)) {
    process.stderr.write('usage: delayProxy.mjs <listen host> <listen port> <target host> <target port> <delay ms> <jitter ms> [<jitter step ms>]\n');
    process.exit(2);
  }
  const proxy = await startDelayProxy({ listenHost, listenPort: numbers[0], targetHost, targetPort: numbers[1], delayMs: numbers[2], jitterMs: numbers[3], jitterStepMs: numbers[4] });
  process.stdout.write(`delaying ${listenHost}:${proxy.port} -> ${targetHost}:${numbers[1]} by ${numbers[2]} +- ${numbers[3]} ms\n`);
  const stop = () => proxy.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
