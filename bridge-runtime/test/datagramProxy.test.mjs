// The network lab's UDP delay proxy on real sockets on 127.0.0.1: a client,
// the proxy and a target that answers what reaches it. Times are only ever
// bounded from below (nothing arrives sooner than the delay less the
// jitter); how late something arrives depends on the machine's load.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import dgram from 'node:dgram';
import path from 'node:path';
import { describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startDatagramProxy } from '../lab/datagramProxy.mjs';
import { stopProcess } from '../e2e/processes.mjs';
import { eventually } from './support.mjs';

const runtime = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const reply = (data) => Buffer.concat([Buffer.from('re:'), data]);

// A socket on 127.0.0.1 keeping what reaches it, when (performance.now())
// and from where; answer(data, from) sends back what it returns, if anything.
async function endpoint(t, { answer } = {}) {
  const socket = dgram.createSocket('udp4');
  const received = [];
  socket.on('message', (data, from) => {
    received.push({ data, at: performance.now(), from });
    const back = answer?.(data, from);
    if (back) socket.send(back, from.port, from.address);
  });
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  let open = true;
  const close = () => (open ? new Promise((resolve) => { open = false; socket.close(resolve); }) : undefined);
  t.after(close);
  return { socket, received, port: socket.address().port, close, send: (data, port) => socket.send(data, port, '127.0.0.1') };
}

async function proxyTo(t, target, options) {
  const proxy = await startDatagramProxy({ listenHost: '127.0.0.1', listenPort: 0, targetHost: '127.0.0.1', targetPort: target.port, ...options });
  t.after(() => proxy.close());
  return proxy;
}

const bindable = (port, address) => new Promise((resolve) => {
  const socket = dgram.createSocket('udp4');
  socket.once('error', () => resolve(false));
  socket.bind(port, address, () => socket.close(() => resolve(true)));
});

describe('the lab\'s UDP delay proxy', () => {
  it('delays each way by at least the delay less the jitter, and keeps each direction intact and in order', async (t) => {
    const delayMs = 30;
    const jitterMs = 20;
    const target = await endpoint(t, { answer: reply });
    const client = await endpoint(t);
    const proxy = await proxyTo(t, target, { delayMs, jitterMs });

    // Sent back to back: with a jitter this wide, releasing each on its own
    // draw would shuffle them.
    const sizes = [1, 16, 336, 1200, 3856];
    const sent = Array.from({ length: 40 }, (_, index) => randomBytes(sizes[index % sizes.length]));
    const sentAt = sent.map((data) => {
      const at = performance.now();
      client.send(data, proxy.port);
      return at;
    });
    await eventually(() => client.received.length >= sent.length, { what: 'every reply through the proxy', timeoutMs: 20000 });

    assert.deepEqual(target.received.map(({ data }) => data), sent, 'the target gets every datagram intact and in order');
    assert.deepEqual(client.received.map(({ data }) => data), sent.map(reply), 'the client gets every reply intact and in order');
    const sources = new Set(target.received.map(({ from }) => `${from.address}:${from.port}`));
    assert.equal(sources.size, 1, 'one client, one source at the target');
    assert.notEqual(target.received[0].from.port, client.port, 'the target sees the proxy\'s source, not the client\'s');
    assert.ok(client.received.every(({ from }) => from.port === proxy.port), 'replies come from the address the client sent to');

    const floor = delayMs - jitterMs;
    const outbound = target.received.map(({ at }, index) => at - sentAt[index]);
    const inbound = client.received.map(({ at }, index) => at - target.received[index].at);
    assert.ok(Math.min(...outbound) >= floor, `towards the target at least ${floor} ms, measured ${Math.min(...outbound).toFixed(1)} ms`);
    assert.ok(Math.min(...inbound) >= floor, `back to the client at least ${floor} ms, measured ${Math.min(...inbound).toFixed(1)} ms`);
    assert.deepEqual({ ...proxy.counts }, { toTarget: 40, toClients: 40, dropped: 0, lost: 0, evicted: 0, expired: 0, mappings: 1 });
  });

  it('gives each client a source of its own at the target and its own replies, over one line that keeps all in order', async (t) => {
    const target = await endpoint(t, { answer: reply });
    const [first, second] = [await endpoint(t), await endpoint(t)];
    // A jitter this wide would shuffle the two clients' datagrams if each
    // had a queue of its own.
    const proxy = await proxyTo(t, target, { delayMs: 5, jitterMs: 20 });

    const sent = Array.from({ length: 20 }, (_, index) => `${index % 2 ? 'b' : 'a'}${index}`);
    for (const name of sent) (name.startsWith('a') ? first : second).send(Buffer.from(name), proxy.port);
    await eventually(() => first.received.length >= 10 && second.received.length >= 10, { what: 'both clients\' replies', timeoutMs: 20000 });

    assert.deepEqual(target.received.map(({ data }) => data.toString()), sent, 'both clients\' datagrams in the order sent');
    const sourceOf = (prefix) => new Set(target.received.filter(({ data }) => data.toString().startsWith(prefix)).map(({ from }) => from.port));
    const [sourceA, sourceB] = [sourceOf('a'), sourceOf('b')];
    assert.equal(sourceA.size, 1, 'one client keeps one source');
    assert.equal(sourceB.size, 1, 'one client keeps one source');
    assert.notDeepEqual(sourceA, sourceB, 'two clients, two sources');
    assert.deepEqual(first.received.map(({ data }) => data.toString()), sent.filter((name) => name.startsWith('a')).map((name) => `re:${name}`));
    assert.deepEqual(second.received.map(({ data }) => data.toString()), sent.filter((name) => name.startsWith('b')).map((name) => `re:${name}`));
    assert.equal(proxy.counts.mappings, 2);
  });

  it('evicts the idlest mapping for a newcomer past the cap and closes an idle one', async (t) => {
    const target = await endpoint(t, { answer: reply });
    const clients = [await endpoint(t), await endpoint(t), await endpoint(t)];
    const proxy = await proxyTo(t, target, { delayMs: 1, jitterMs: 0, maxMappings: 2 });
    const step = async (client, text) => {
      const before = client.received.length;
      client.send(Buffer.from(text), proxy.port);
      await eventually(() => client.received.length > before, { what: `the reply to ${text}`, timeoutMs: 20000 });
      return target.received.at(-1).from.port;
    };

    // The first client, created first, is active again after the second:
    // the second is the idlest when the third comes.
    const firstSource = await step(clients[0], 'one');
    await step(clients[1], 'two');
    await step(clients[0], 'one again');
    await step(clients[2], 'three');
    assert.equal(proxy.counts.evicted, 1);
    assert.equal(proxy.counts.mappings, 2);
    // The first client's mapping is still there: the target can still reach
    // it through the source it saw.
    target.socket.send(Buffer.from('to one'), firstSource, '127.0.0.1');
    await eventually(() => clients[0].received.some(({ data }) => data.toString() === 'to one'), { what: 'the first client\'s mapping to carry a reply', timeoutMs: 20000 });

    const idle = await proxyTo(t, target, { delayMs: 1, jitterMs: 0, idleMs: 100 });
    clients[0].send(Buffer.from('soon idle'), idle.port);
    await eventually(() => idle.counts.expired === 1 && idle.counts.mappings === 0, { what: 'the idle mapping to close', timeoutMs: 20000 });
  });

  it('drops and counts what would pass a direction\'s queue bound, keeping the rest in order', async (t) => {
    const cases = [
      { bound: { maxQueueDatagrams: 10 }, size: 100 },
      { bound: { maxQueueBytes: 1000 }, size: 300 },
    ];
    for (const { bound, size } of cases) {
      const target = await endpoint(t);
      const client = await endpoint(t);
      // Long enough that 30 datagrams sent at once all reach the proxy
      // before the first is due.
      const proxy = await proxyTo(t, target, { delayMs: 1000, jitterMs: 0, ...bound });
      const sent = Array.from({ length: 30 }, (_, index) => Buffer.alloc(size, index));
      for (const data of sent) client.send(data, proxy.port);
      await eventually(() => proxy.counts.dropped + target.received.length >= sent.length, { what: 'every datagram forwarded or dropped', timeoutMs: 20000 });

      const order = target.received.map(({ data }) => data[0]);
      assert.ok(proxy.counts.dropped > 0, `${JSON.stringify(bound)}: some dropped`);
      assert.equal(proxy.counts.dropped + order.length, sent.length, `${JSON.stringify(bound)}: dropped and forwarded add up`);
      assert.deepEqual(order, [...order].sort((a, b) => a - b), `${JSON.stringify(bound)}: what is forwarded keeps its order`);
      assert.ok(target.received.every(({ data }) => data.length === size && data.every((byte) => byte === data[0])), 'intact');
    }
  });

  it('releases its port and every upstream socket on close', async (t) => {
    const target = await endpoint(t, { answer: reply });
    const client = await endpoint(t);
    const proxy = await proxyTo(t, target, { delayMs: 1, jitterMs: 0 });
    client.send(Buffer.from('open a mapping'), proxy.port);
    await eventually(() => client.received.length === 1, { what: 'the reply', timeoutMs: 20000 });
    const upstreamPort = target.received[0].from.port;
    assert.equal(await bindable(upstreamPort, '0.0.0.0'), false, 'the upstream socket is held while the proxy runs');
    await proxy.close();
    assert.equal(await bindable(proxy.port, '127.0.0.1'), true, 'the listening port is free');
    assert.equal(await bindable(upstreamPort, '0.0.0.0'), true, 'the upstream port is free');
  });

  it('runs as a command the lab waits for, forwarding until it is told to stop', async (t) => {
    const target = await endpoint(t, { answer: reply });
    const client = await endpoint(t);
    const child = spawn(process.execPath, [path.join(runtime, 'lab', 'datagramProxy.mjs'), '127.0.0.1', '0', '127.0.0.1', String(target.port), '5', '2'],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    t.after(() => stopProcess(child));
    let output = '';
    child.stdout.on('data', (data) => { output += data; });
    child.stderr.on('data', (data) => { output += data; });
    const port = Number(await eventually(() => /delaying udp 127\.0\.0\.1:(\d+)/.exec(output)?.[1], { what: 'the proxy to listen', timeoutMs: 20000 }));

    client.send(Buffer.from('through the command'), port);
    await eventually(() => client.received.length === 1, { what: 'the reply through the command', timeoutMs: 20000 });
    assert.equal(client.received[0].data.toString(), 're:through the command');
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    assert.equal(await exited, 0);
    assert.match(output, /1 datagrams to the target, 1 back, 0 dropped/);
  });
});
