// Hostile clients against a real Bridge on 127.0.0.1: request targets that
// are not paths, refused upgrades that are reset or left half-open, slow and
// endless requests, silent connections by the dozen, bodies sent after a
// refusal, foreign origins, every terminating signal, faults that escape
// during the shutdown, and a configuration directory that others can write.
// Every loop here is bounded in count and time.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, it } from 'node:test';
import WebSocket from 'ws';
import { tokenFileName } from '../bridge/config.mjs';
import { controlRequest, eventually, instanceId, makePacket, report, spawnTestBridge, startTestBridge, temporaryDirectory } from './support.mjs';

const packageRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const escapingFaults = path.join(packageRoot, 'test', 'fixtures', 'escaping-faults.mjs');
const unsafeDirectoryExitCode = 4;

// A raw TCP client that records what the Bridge sends and whether the
// Bridge has ended the connection. With halfOpen it keeps its own side open
// after the Bridge's FIN, as a hostile client would.
function connect(t, port, { halfOpen = false } = {}) {
  const socket = net.connect({ port, host: '127.0.0.1', allowHalfOpen: halfOpen });
  const client = { socket, received: '', ended: false, closed: false };
  socket.on('data', (data) => { client.received += data; });
  socket.on('error', () => {});
  socket.once('end', () => { client.ended = true; });
  socket.once('close', () => { client.closed = true; });
  t.after(() => socket.destroy());
  return client;
}

function statusOf(client) {
  return /^HTTP\/1\.1 (\d{3}) /.exec(client.received)?.[1] ?? null;
}

function upgradeRequest(target, extraHeaders = '') {
  return `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n`
    + `Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n${extraHeaders}\r\n`;
}

// Writes a body of `size` bytes after `head` until the Bridge closes the
// connection; returns how much it took.
async function pushBody(client, head, size) {
  const chunk = Buffer.alloc(64 * 1024, 0x20);
  client.socket.write(head);
  let written = 0;
  while (!client.closed && written < size) {
    written += chunk.length;
    if (!client.socket.write(chunk)) {
      await new Promise((resolve) => {
        client.socket.once('drain', resolve);
        client.socket.once('close', resolve);
      });
    }
  }
  return written;
}

function connectionsOf(server) {
  return new Promise((resolve, reject) => server.getConnections((error, count) => (error ? reject(error) : resolve(count))));
}

// The launcher as the autostart runs it, in a fresh configuration directory
// unless one is given; resolves once it is up, or has exited.
async function launch(t, { configDir, nodeArguments = [] } = {}) {
  const run = await spawnTestBridge(t, { configDir, nodeArguments });
  if (configDir) t.after(() => fs.rm(configDir, { recursive: true, force: true }));
  run.tokenFile = path.join(run.configDir, tokenFileName);
  await run.whenReady.catch(() => {});
  return run;
}

async function answersStatus(run) {
  const response = await run.request('/api/public-status');
  return response.status === 200 && (await response.json()).version === '0.3.0';
}

describe('a launched Bridge facing hostile clients', { timeout: 120000 }, () => {
  it('answers request targets that are not paths with 400 and keeps running', async (t) => {
    const run = await launch(t);
    const targets = ['//', '///', '/\\', '//[', '/\\x/..', '*', 'http://[/'];
    const senders = [
      ['page', run.ports.listen, (target) => `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`],
      ['upgrade', run.ports.listen, (target) => upgradeRequest(target)],
      ['control', run.ports.control, (target) => `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${run.token}\r\n\r\n`],
    ];
    for (const [what, port, request] of senders) {
      for (const target of targets) {
        const client = connect(t, port);
        client.socket.write(request(target));
        await eventually(() => statusOf(client) || client.closed, { what: `an answer to ${what} ${target}` });
        assert.equal(statusOf(client), '400', `${what} ${target}`);
      }
    }
    assert.ok(await answersStatus(run));
    assert.equal(run.ended(), false, run.output);
  });

  it('survives refused upgrades that the client resets', async (t) => {
    const run = await launch(t);
    for (let i = 0; i < 10; ++i) {
      const client = connect(t, run.ports.listen, { halfOpen: true });
      client.socket.write(upgradeRequest('/nowhere/ws'));
      await eventually(() => client.received !== '' || client.closed, { what: 'the refusal' });
      client.socket.resetAndDestroy();
    }
    assert.ok(await answersStatus(run));
    assert.equal(run.ended(), false, run.output);
  });

  it('closes on every terminating signal, a refused upgrade left half-open, and takes its token file along', async (t) => {
    for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP', 'SIGQUIT']) {
      const run = await launch(t);
      const held = connect(t, run.ports.listen, { halfOpen: true });
      held.socket.write(upgradeRequest('/nowhere/ws'));
      await eventually(() => held.received !== '' || held.closed, { what: 'the refusal' });

      run.kill(signal);
      assert.deepEqual(await run.waitForExit({ timeoutMs: 10000 }), { code: 0, signal: null }, signal);
      await assert.rejects(fs.stat(run.tokenFile), `${signal} left the token file`);
    }
  });

  it('removes its token file even when a second fault escapes during the shutdown', async (t) => {
    const run = await launch(t, { nodeArguments: ['--import', escapingFaults] });
    run.kill('SIGUSR2');
    assert.equal((await run.waitForExit({ timeoutMs: 10000 })).code, 1);
    assert.match(run.output, /internal error: Error: first escaped fault/);
    await assert.rejects(fs.stat(run.tokenFile), 'the token file was left behind');
  });

  it('refuses a configuration directory that others can write or own, and warns about one its owner\'s group can', async (t) => {
    // Changing a directory's owner, or its group to one the user is not in, takes root.
    const isRoot = process.getuid?.() === 0;
    const cases = [
      ['world-writable', 0o777, {}, 'refused', /is writable by others/],
      ...(isRoot ? [
        ['writable by another group', 0o775, { gid: 65534 }, 'refused', /is writable by its group \(gid 65534\)/],
        ['owned by another user', 0o755, { uid: 65534, gid: 65534 }, 'refused', /is owned by another user/],
      ] : []),
      ['writable by the user\'s own group (umask 002)', 0o775, {}, 'used', /warning: .* is writable by your group/],
      ['created by the plug-in (0755)', 0o755, {}, 'used', null],
    ];
    for (const [what, mode, owner, outcome, expected] of cases) {
      const configDir = await temporaryDirectory();
      await fs.chmod(configDir, mode);
      if (owner.gid !== undefined) await fs.chown(configDir, owner.uid ?? process.getuid(), owner.gid);
      const run = await launch(t, { configDir });
      if (outcome === 'used') {
        assert.ok(await answersStatus(run), what);
        if (expected) assert.match(run.output, expected, what);
        else assert.doesNotMatch(run.output, /configuration directory/, what);
        continue;
      }
      assert.equal((await run.waitForExit()).code, unsafeDirectoryExitCode, `${what}: ${run.output}`);
      assert.match(run.output, expected, what);
      assert.ok(run.output.includes(configDir), `${what}: the message names the directory`);
      assert.deepEqual(await fs.readdir(configDir), [], `${what}: nothing written into it`);
    }
  });
});

describe('connection bounds', { timeout: 120000 }, () => {
  it('closes slow, endless and silent connections at their time-outs', async (t) => {
    const bounds = { headersTimeoutMs: 300, requestTimeoutMs: 600, idleTimeoutMs: 600 };
    const { bridge, token } = await startTestBridge(t, { listenerOptions: bounds, controlOptions: bounds });
    const slowHeaders = 'GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ';
    const endlessReport = `POST /api/plugin/${instanceId(1)} HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer ${token}\r\nTransfer-Encoding: chunked\r\n\r\n`;
    const cases = [
      ['listen: headers a byte at a time', bridge.ports.listen, slowHeaders, 'a'],
      ['control: headers a byte at a time', bridge.ports.control, slowHeaders, 'a'],
      ['control: an endless chunked report', bridge.ports.control, endlessReport, '1\r\n \r\n'],
      ['listen: silent after half a request', bridge.ports.listen, 'GET / HTTP/1.1\r\n', null],
      ['control: silent from the start', bridge.ports.control, '', null],
    ];
    for (const [what, port, start, more] of cases) {
      const client = connect(t, port);
      client.socket.write(start);
      const dribble = more && setInterval(() => { if (!client.closed) client.socket.write(more); }, 50);
      try {
        await eventually(() => client.closed, { what: `the Bridge to close ${what}`, timeoutMs: 8000 });
      } finally {
        clearInterval(dribble);
      }
    }
  });

  it('stops reading a refused request instead of draining its body', async (t) => {
    const { bridge, token } = await startTestBridge(t);
    const size = 64 * 1024 * 1024;
    const head = (target, authorised) => `POST ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ${size}\r\n`
      + `${authorised ? `Authorization: Bearer ${token}\r\n` : ''}\r\n`;
    const cases = [
      ['401 on the control port', bridge.ports.control, head(`/api/plugin/${instanceId(1)}`, false), '401'],
      ['404 on the control port', bridge.ports.control, head('/nowhere', true), '404'],
      ['413 on the control port', bridge.ports.control, head(`/api/plugin/${instanceId(1)}`, true), '413'],
      ['404 on the listen port', bridge.ports.listen, head('/nowhere', false), '404'],
    ];
    for (const [what, port, request, status] of cases) {
      const client = connect(t, port);
      const written = await pushBody(client, request, size);
      assert.ok(written < size, `${what}: the whole body was taken`);
      await eventually(() => client.closed, { what: `${what}: the connection to close` });
      assert.equal(statusOf(client) ?? status, status, what);
    }
  });

  it('holds at most its cap of connections per service; a legitimate request still gets in, a listener stays', async (t) => {
    const cap = 8;
    const { bridge, token } = await startTestBridge(t, { listenerOptions: { maxConnections: cap }, controlOptions: { maxConnections: cap } });
    const { link } = await (await controlRequest(bridge, token, '/api/public-status')).json();
    const listener = new WebSocket(`${link.replace(/^http/, 'ws')}ws`, { origin: new URL(link).origin });
    t.after(() => listener.terminate());
    await new Promise((resolve, reject) => {
      listener.once('open', resolve);
      listener.once('error', reject);
    });
    const services = [
      ['listen', bridge.listen.server, bridge.ports.listen, () => fetch(link)],
      ['control', bridge.control.server, bridge.ports.control, () => controlRequest(bridge, token, '/api/public-status')],
    ];
    for (const [what, server, port, legitimate] of services) {
      for (let i = 0; i < 5 * cap; ++i) {
        const client = connect(t, port, { halfOpen: true });
        // Half of them refused upgrades left half-open, half of them requests that never end.
        client.socket.write(i % 2 && what === 'listen' ? upgradeRequest('/nowhere/ws') : 'GET / HTTP/1.1\r\n');
      }
      // Connections are accepted in order: once this one is answered, every one above has been seen.
      assert.equal((await legitimate()).status, 200, what);
      const held = await connectionsOf(server);
      assert.ok(held <= cap, `${what}: ${held} connections held, cap ${cap}`);
    }
    assert.equal(listener.readyState, WebSocket.OPEN);
    assert.equal(bridge.listen.listenerCount, 1);
  });

  it('lets no refused upgrade outlive its answer, and closes without waiting for strangers', async (t) => {
    const { bridge } = await startTestBridge(t);
    const refused = connect(t, bridge.ports.listen, { halfOpen: true });
    refused.socket.write(upgradeRequest('/nowhere/ws'));
    await eventually(() => refused.ended, { what: 'the refusal' });
    assert.equal(statusOf(refused), '404');
    await eventually(async () => (await connectionsOf(bridge.listen.server)) === 0, { what: 'the Bridge to let go of the refused upgrade' });

    const strangers = [connect(t, bridge.ports.listen, { halfOpen: true }), connect(t, bridge.ports.listen), connect(t, bridge.ports.control)];
    strangers[0].socket.write(upgradeRequest('/nowhere/ws'));
    strangers[1].socket.write('GET / HTTP/1.1\r\n');
    await eventually(async () => (await connectionsOf(bridge.listen.server)) >= 1, { what: 'the strangers to connect' });
    let closed = false;
    bridge.close().then(() => { closed = true; });
    await eventually(() => closed, { what: 'the Bridge to close' });
    await eventually(() => strangers.every((client) => client.ended || client.closed), { what: 'every stranger to be let go' });
  });
});

describe('the listen WebSocket', { timeout: 60000 }, () => {
  async function linkOf(t, options) {
    const started = await startTestBridge(t, options);
    const { link } = await (await controlRequest(started.bridge, started.token, '/api/public-status')).json();
    return { ...started, link, url: `${link.replace(/^http/, 'ws')}ws` };
  }

  // Resolves with 'open' or the refusal's status code.
  function tryOpen(t, url, options) {
    return new Promise((resolve) => {
      const socket = new WebSocket(url, options);
      t.after(() => socket.terminate());
      socket.once('unexpected-response', (request, response) => resolve(response.statusCode));
      socket.once('open', () => resolve('open'));
      socket.once('error', (error) => resolve(error.message));
    });
  }

  it('opens only for the link\'s Host and the page\'s own Origin', async (t) => {
    const { bridge, link, url } = await linkOf(t);
    const { origin, host } = new URL(link);
    const port = bridge.ports.listen;
    const cases = [
      ['no Origin', {}, 403],
      ['another site', { origin: 'http://elsewhere.invalid' }, 403],
      ['the same host on another port', { origin: `http://127.0.0.1:${port === 65535 ? 1 : port + 1}` }, 403],
      ['the same host over https', { origin: origin.replace(/^http/, 'https') }, 403],
      ['a Host the link does not name', { origin, headers: { Host: `localhost:${port}` } }, 403],
      ['the page itself', { origin, headers: { Host: host } }, 'open'],
    ];
    for (const [what, options, expected] of cases) {
      assert.equal(await tryOpen(t, url, options), expected, what);
    }
    assert.equal(bridge.listen.listenerCount, 1);
  });

  it('answers 503 when the listener table is full', async (t) => {
    const { link, url } = await linkOf(t, { listenerOptions: { maxListeners: 1 } });
    const { origin } = new URL(link);
    assert.equal(await tryOpen(t, url, { origin }), 'open');
    assert.equal(await tryOpen(t, url, { origin }), 503);
  });

  // A socket that says more than a page ever does is no page: hundreds of
  // tier picks at once (each of which sets the Bridge's encoders anew) cut
  // it off, and the other listeners hear every frame meanwhile.
  it('cuts off a socket that floods it with page messages, and keeps sending to the others', async (t) => {
    const { bridge, token, link, url } = await linkOf(t);
    await report(bridge, token, instanceId(1), {});
    const { origin } = new URL(link);
    const open = async (tier) => {
      const socket = new WebSocket(`${url}?tier=${tier}`, { origin });
      const client = { socket, frames: 0, closeCode: null };
      socket.on('message', (data, binary) => { if (binary) ++client.frames; });
      socket.on('close', (code) => { client.closeCode = code; });
      socket.on('error', () => {});
      t.after(() => socket.terminate());
      await new Promise((resolve, reject) => {
        socket.once('open', resolve);
        socket.once('unexpected-response', (request, response) => reject(new Error(`refused with ${response.statusCode}`)));
      });
      return client;
    };
    const listener = await open('pcm-32f');
    const flooder = await open('pcm-32f');
    let sequence = 0;
    const play = (count) => {
      for (let i = 0; i < count; ++i) bridge.audio.receive(makePacket({ sequence: sequence++, sample: () => 0.1 }));
    };

    play(10);
    for (let i = 0; i < 400; ++i) flooder.socket.send(JSON.stringify({ type: 'tier', tier: i % 2 ? 'opus-128' : 'pcm-24' }));
    play(10);
    await eventually(() => flooder.closeCode !== null, { what: 'the flooding socket to be cut off' });
    assert.equal(bridge.listen.listenerCount, 1);
    assert.equal(bridge.listen.counts.flooded, 1);
    play(10);
    await eventually(() => listener.frames === sequence, { what: `all ${sequence} frames at the other listener` });
    assert.equal(listener.closeCode, null, 'the other listener is still connected');
  });

  it('lets the page connect only to its own link and be framed by nobody', async (t) => {
    const { link } = await linkOf(t);
    const policy = (await fetch(link)).headers.get('content-security-policy');
    const directives = new Map(policy.split(';').map((text) => text.trim().split(/\s+/)).map(([name, ...values]) => [name, values]));
    const socketOrigin = new URL(link).origin.replace(/^http/, 'ws');
    assert.deepEqual(directives.get('connect-src'), ["'self'", socketOrigin]);
    assert.deepEqual(directives.get('frame-ancestors'), ["'none'"]);
    // Scripts from the link only; WebAssembly may be compiled (the Opus
    // decoder), code from strings may not.
    assert.deepEqual(directives.get('script-src'), ["'self'", "'wasm-unsafe-eval'"]);
  });
});
