// The relay's bounds and checks against hostile clients, with the relay and
// a real Bridge as their own processes over TLS on 127.0.0.1: the listener
// cap, foreign origins and hosts, link and PIN guessing slowed per source
// address, the PIN's cookie, and Bridge connections that send what the
// protocol does not allow. Every loop here is bounded in count.
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import net from 'node:net';
import tls from 'node:tls';
import { describe, it } from 'node:test';
import WebSocket from 'ws';
import { startRelay as startRelayHere } from '../relay/server.mjs';
import { readRelaySettings } from '../relay/settings.mjs';
import { frameHeaderSize, frameKind, frameView, linkEndedCloseCode, maxListenChannels, writeFrameHeader } from '../shared/listenWire.js';
import { eventually } from './support.mjs';
import { addStudio, connectedStatus, httpsRequest, launchBridge, openRelayListener, relayPlace, startRelay } from './relaySupport.mjs';

async function relayWithBridge(t, { relayArgs = [], bridgeEnv = {} } = {}) {
  const place = await relayPlace(t);
  const key = await addStudio(place);
  const relay = await startRelay(t, place, { args: relayArgs });
  const bridge = await launchBridge(t, { relay, key, place, env: bridgeEnv });
  const { link } = await connectedStatus(bridge);
  return { place, key, relay, bridge, link, ca: place.certificates.caText };
}

// A raw Bridge connection with the studio key: it speaks only what a test
// tells it to.
function rawBridge(t, relay, key, ca) {
  const socket = new WebSocket(`wss://127.0.0.1:${relay.port}/bridge`, { ca, headers: { Authorization: `Bearer ${key}` } });
  const raw = { socket, messages: [], closeCode: null };
  socket.on('message', (data, binary) => { if (!binary) raw.messages.push(JSON.parse(data.toString())); });
  socket.on('close', (code) => { raw.closeCode = code; });
  socket.on('error', () => {});
  t.after(() => socket.terminate());
  return new Promise((resolve, reject) => {
    socket.once('open', () => resolve(raw));
    socket.once('unexpected-response', (request, response) => reject(new Error(`refused with ${response.statusCode}`)));
  });
}

async function welcomed(t, relay, key, ca) {
  const raw = await rawBridge(t, relay, key, ca);
  raw.socket.send(JSON.stringify({ type: 'hello', version: 1 }));
  await eventually(() => raw.messages.some((message) => message.type === 'welcome'), { what: 'the welcome' });
  return raw;
}

describe('relay bounds', { timeout: 120000 }, () => {
  it('takes at most the broadcast\'s listener cap, only from the page\'s own origin and host, and cuts off a flood', async (t) => {
    const { relay, bridge, link, ca } = await relayWithBridge(t, { relayArgs: ['--max-listeners-per-broadcast', '3'] });
    const refusals = [
      [{ origin: 'https://evil.example' }, 403],
      [{ origin: `https://localhost:${relay.port}` }, 403],
      [{ headers: { Host: `localhost:${relay.port}` } }, 403],
      [{ origin: `http://127.0.0.1:${relay.port}` }, 403],
    ];
    for (const [options, status] of refusals) {
      assert.equal((await openRelayListener(t, link, { ca, ...options })).status, status, JSON.stringify(options));
    }
    // A socket that floods the relay with messages is no page: cut off.
    const flooder = await openRelayListener(t, link, { ca });
    for (let i = 0; i < 200 && flooder.closeCode === null; ++i) flooder.socket.send('{"type":"health"}');
    await eventually(() => flooder.closeCode !== null, { what: 'the flooding listener to be cut off' });

    const open = [];
    for (let i = 0; i < 3; ++i) open.push(await openRelayListener(t, link, { ca }));
    assert.ok(open.every((listener) => listener.status === null));
    assert.equal((await openRelayListener(t, link, { ca })).status, 503, 'the fourth listener');
    await eventually(async () => (await bridge.status()).listeners === 3, { what: 'three listeners in the status' });
    open[0].socket.close();
    await eventually(async () => (await openRelayListener(t, link, { ca })).status === null, { what: 'room for a listener again' });
  });

  it('slows link guessing per source address', async (t) => {
    const { link, ca } = await relayWithBridge(t);
    const origin = new URL(link).origin;
    const statuses = [];
    // Without --behind-proxy a forwarded address is the client's own say:
    // changing it gains nothing.
    for (let i = 0; i < 12; ++i) {
      const headers = { 'X-Forwarded-For': `198.51.100.${i}` };
      statuses.push((await httpsRequest(`${origin}/l/${'A'.repeat(21)}${String.fromCharCode(66 + i)}/`, { ca, headers })).status);
    }
    assert.deepEqual(statuses, [...Array(10).fill(404), 429, 429]);
    // From that address, even the right link waits now; the socket too.
    assert.equal((await httpsRequest(link, { ca })).status, 429);
    assert.equal((await openRelayListener(t, link, { ca })).status, 429);
    assert.equal((await httpsRequest(`${origin}/healthz`, { ca })).status, 200);
  });

  it('asks for the PIN, lets in only with its cookie, and slows PIN guessing', async (t) => {
    const { link, ca, relay } = await relayWithBridge(t, { bridgeEnv: { KELVORA_RELAY_PIN: '482913' } });
    const form = await httpsRequest(link, { ca });
    assert.equal(form.status, 200);
    assert.match(form.body, /<form method="post" action="pin">/);
    assert.doesNotMatch(form.body, /listen\.js/);
    assert.equal((await httpsRequest(`${link}listen.js`, { ca })).status, 403);
    assert.equal((await openRelayListener(t, link, { ca })).status, 403);

    const post = (pin) => httpsRequest(`${link}pin`, {
      ca, method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: `pin=${pin}`,
    });
    const wrong = await post('000000');
    assert.equal(wrong.status, 403);
    assert.equal(wrong.headers['set-cookie'], undefined);
    const right = await post('482913');
    assert.equal(right.status, 303);
    const [cookie] = right.headers['set-cookie'];
    assert.match(cookie, /; Path=\/l\/[A-Za-z0-9_-]{22}\/; HttpOnly; SameSite=Strict; Secure$/);
    const headers = { Cookie: cookie.split(';')[0] };
    assert.equal((await httpsRequest(link, { ca, headers })).status, 200);
    assert.match((await httpsRequest(link, { ca, headers })).body, /listen\.js/);
    assert.equal((await openRelayListener(t, link, { ca, headers })).status, null, 'the socket opens with the cookie');
    assert.equal((await openRelayListener(t, link, { ca, headers: { Cookie: 'kelvora_pin=forged' } })).status, 403);

    const statuses = [];
    for (let i = 0; i < 10; ++i) statuses.push((await post(String(100000 + i))).status);
    assert.deepEqual(statuses, [...Array(9).fill(403), 429], 'one wrong PIN before, nine more, then no more tries');
    assert.equal((await post('482913')).status, 429, 'not even the right one, for now');
    assert.ok(!relay.output.includes('482913'));
  });

  it('closes a Bridge connection that sends what the protocol does not allow', async (t) => {
    const place = await relayPlace(t);
    const key = await addStudio(place);
    const relay = await startRelay(t, place);
    const ca = place.certificates.caText;

    const frame = ({ kind = frameKind.audio, tier = 0, frameCount, payload }) => {
      const data = Buffer.alloc(frameHeaderSize + payload);
      writeFrameHeader(frameView(data), { channel: 0, kind, tier, sampleRate: 48000, frameCount, position: 0 });
      return data;
    };
    const afterHello = (data) => async (raw) => {
      raw.socket.send(JSON.stringify({ type: 'hello', version: 1 }));
      await eventually(() => raw.messages.length > 0, { what: 'the welcome' });
      raw.socket.send(data, { binary: true });
    };
    const cases = [
      ['a frame before the hello', (raw) => raw.socket.send(Buffer.alloc(24), { binary: true }), 1008],
      ['a hello of another version', (raw) => raw.socket.send(JSON.stringify({ type: 'hello', version: 2 })), 1008],
      ['text that is not JSON', (raw) => raw.socket.send('{'), 1008],
      ['a float frame whose length disagrees with its count', afterHello(frame({ frameCount: 2, payload: 8 })), 1008],
      ['a 24-bit frame whose length disagrees with its count', afterHello(frame({ tier: 1, frameCount: 2, payload: 8 })), 1008],
      ['a 24-bit silence that carries samples', afterHello(frame({ kind: frameKind.silence, tier: 1, frameCount: 1, payload: 6 })), 1008],
      ['an Opus packet longer than Opus allows', afterHello(frame({ tier: 3, frameCount: 480, payload: 1276 })), 1008],
      ['an Opus frame that says it is silence', afterHello(frame({ kind: frameKind.silence, tier: 3, frameCount: 480, payload: 10 })), 1008],
      ['a frame of a tier that does not exist', afterHello(frame({ tier: 9, frameCount: 1, payload: 8 })), 1008],
      ['a channel list of the wrong shape', async (raw) => {
        raw.socket.send(JSON.stringify({ type: 'hello', version: 1 }));
        await eventually(() => raw.messages.length > 0, { what: 'the welcome' });
        raw.socket.send(JSON.stringify({ type: 'channels', latencyMs: 0, channels: [{ channel: 'x' }] }));
      }, 1008],
      ['a channel list longer than a page plays', async (raw) => {
        raw.socket.send(JSON.stringify({ type: 'hello', version: 1 }));
        await eventually(() => raw.messages.length > 0, { what: 'the welcome' });
        const channels = Array.from({ length: maxListenChannels + 1 }, (_, channel) => ({ channel, name: `Stem ${channel}`, master: false }));
        raw.socket.send(JSON.stringify({ type: 'channels', latencyMs: 0, channels }));
      }, 1008],
      ['a message over the size bound', (raw) => raw.socket.send(Buffer.alloc(frameHeaderSize + 8192 * 8 + 1), { binary: true }), 1009],
    ];
    for (const [what, act, code] of cases) {
      const raw = await rawBridge(t, relay, key, ca);
      await act(raw);
      await eventually(() => raw.closeCode !== null, { what: `the relay to close on ${what}` });
      assert.equal(raw.closeCode, code, what);
    }

    const silent = await rawBridge(t, relay, key, ca);
    await eventually(() => silent.closeCode !== null, { timeoutMs: 15000, what: 'a Bridge that never says hello to be closed' });

    // The relay took none of it to heart: a proper Bridge still gets a link.
    const proper = await welcomed(t, relay, key, ca);
    assert.match(proper.messages[0].link, /\/l\/[A-Za-z0-9_-]{22}\/$/);
    assert.equal(proper.messages[0].resumed, false);
  });

  it('keeps to the per-studio broadcast cap, giving way only to a detached broadcast', async (t) => {
    const place = await relayPlace(t);
    const key = await addStudio(place);
    const relay = await startRelay(t, place, { args: ['--max-broadcasts-per-studio', '2'] });
    const ca = place.certificates.caText;
    const first = await welcomed(t, relay, key, ca);
    await welcomed(t, relay, key, ca);
    const third = await rawBridge(t, relay, key, ca);
    third.socket.send(JSON.stringify({ type: 'hello', version: 1 }));
    await eventually(() => third.closeCode !== null, { what: 'the third broadcast to be refused' });
    assert.equal(third.messages[0]?.type, 'refused');

    first.socket.close();
    await eventually(() => first.closeCode !== null, { what: 'the first Bridge to leave' });
    const fourth = await welcomed(t, relay, key, ca);
    assert.equal(fourth.messages[0].type, 'welcome');
    const oldLink = first.messages[0].link;
    assert.equal((await httpsRequest(oldLink, { ca })).status, 410, 'the detached broadcast gave way');
  });

  it('ends a broadcast whose Bridge stays away past the grace period, telling its listeners', async (t) => {
    const place = await relayPlace(t);
    const key = await addStudio(place);
    const relay = await startRelay(t, place, { args: ['--grace-s', '1'] });
    const ca = place.certificates.caText;
    const raw = await welcomed(t, relay, key, ca);
    const { link, linkId, resumeSecret } = raw.messages[0];
    const listener = await openRelayListener(t, link, { ca });
    assert.equal(listener.status, null);

    raw.socket.terminate();
    await eventually(() => listener.closeCode !== null, { what: 'the listener to be told the link expired' });
    assert.equal(listener.closeCode, linkEndedCloseCode);
    assert.deepEqual(listener.notices, [{ type: 'ended', reason: 'expired' }]);

    // Too late to resume: the Bridge gets a new link.
    const late = await rawBridge(t, relay, key, ca);
    late.socket.send(JSON.stringify({ type: 'hello', version: 1, resume: { link: linkId, secret: resumeSecret } }));
    await eventually(() => late.messages.length > 0, { what: 'the welcome' });
    assert.equal(late.messages[0].resumed, false);
    assert.notEqual(late.messages[0].link, link);
  });

  it('answers a page that keeps retrying a replaced link with 410, without taking it for a guesser', async (t) => {
    const place = await relayPlace(t);
    const key = await addStudio(place);
    const relay = await startRelay(t, place);
    const ca = place.certificates.caText;
    const raw = await welcomed(t, relay, key, ca);
    const oldLink = raw.messages[0].link;
    raw.socket.send(JSON.stringify({ type: 'rotate' }));
    await eventually(() => raw.messages.some((message) => message.type === 'link'), { what: 'the new link' });
    const newLink = raw.messages.find((message) => message.type === 'link').link;

    // A page left open at the old link retries its socket every few seconds.
    for (let i = 0; i < 15; ++i) assert.equal((await openRelayListener(t, oldLink, { ca })).status, 410);
    assert.equal((await httpsRequest(oldLink, { ca })).status, 410);
    assert.equal((await openRelayListener(t, newLink, { ca })).status, null, 'the same address still opens the new link');
  });

  it('cuts off connections that never finish their TLS handshake or never send a request', async (t) => {
    const place = await relayPlace(t);
    const { cert, key } = place.certificates;
    const settings = readRelaySettings(['--cert', cert, '--key', key, '--port', '0', '--data-dir', place.dataDir]);
    const relay = await startRelayHere(settings, { connectionOptions: { handshakeTimeoutMs: 300, headersTimeoutMs: 500, idleTimeoutMs: 500 } });
    t.after(() => relay.close());

    const closed = new Set();
    const watch = (socket) => {
      socket.on('error', () => {});
      socket.once('close', () => closed.add(socket));
    };
    const silent = net.connect({ port: relay.port, host: '127.0.0.1' });
    t.after(() => silent.destroy());
    watch(silent);
    const idle = tls.connect({ port: relay.port, host: '127.0.0.1', ca: await fs.readFile(place.certificates.ca) });
    t.after(() => idle.destroy());
    await new Promise((resolve, reject) => {
      idle.once('secureConnect', resolve);
      idle.once('error', reject);
    });
    watch(idle);
    // Node's own defaults would hold them for minutes.
    await eventually(() => closed.size === 2, { timeoutMs: 10000, what: 'the silent and the idle connection to be closed' });
  });

  it('tells the Bridge of listeners at a new link even when the old one was replaced while a report was gathering', async (t) => {
    const place = await relayPlace(t);
    const key = await addStudio(place);
    const relay = await startRelay(t, place);
    const ca = place.certificates.caText;
    const raw = await welcomed(t, relay, key, ca);
    const oldLink = raw.messages[0].link;
    // A listener arrives and the link is replaced at once, within the
    // 200 ms in which the relay gathers listener news for the Bridge.
    await openRelayListener(t, oldLink, { ca });
    raw.socket.send(JSON.stringify({ type: 'rotate' }));
    await eventually(() => raw.messages.some((message) => message.type === 'link'), { what: 'the new link' });
    const newLink = raw.messages.find((message) => message.type === 'link').link;

    const listener = await openRelayListener(t, newLink, { ca });
    assert.equal(listener.status, null);
    await eventually(() => raw.messages.at(-1).type === 'listeners' && raw.messages.at(-1).listeners.length === 1,
      { what: 'the Bridge to hear of the listener at the new link' });
  });
});
