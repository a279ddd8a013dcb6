// The relay's bounds and checks against hostile clients, with the relay and
// a real Bridge as their own processes over TLS on 127.0.0.1 (other
// loopback addresses stand for other clients): the listener cap, foreign
// origins and hosts, link and PIN guessing slowed per source address and
// per link without locking out the legitimate, forwarded addresses, the
// PIN's cookie, Bridge connections that send what the protocol does not
// allow or use a key already in use, ended links, strangers holding
// connections, and the relay's files. Every loop here is bounded in count.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs/promises';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';
import { describe, it } from 'node:test';
import { promisify } from 'node:util';
import WebSocket from 'ws';
import { BroadcastTable } from '../relay/broadcasts.mjs';
import { PinBudget } from '../relay/rateLimit.mjs';
import { startRelay as startRelayHere } from '../relay/server.mjs';
import { readRelaySettings } from '../relay/settings.mjs';
import { frameHeaderSize, frameKind, frameView, linkEndedCloseCode, maxListenChannels, writeFrameHeader } from '../shared/listenWire.js';
import { eventually, spawnTestBridge, temporaryDirectory } from './support.mjs';
import {
  addStudio, connectedStatus, httpsRequest, launchBridge, launcherPath, networkPath, openRelayListener, relayPath, relayPlace, startRelay,
} from './relaySupport.mjs';

const run = promisify(execFile);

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
function rawBridge(t, relay, key, ca, { localAddress } = {}) {
  const socket = new WebSocket(`wss://127.0.0.1:${relay.port}/bridge`, { ca, localAddress, headers: { Authorization: `Bearer ${key}` } });
  const raw = { socket, messages: [], closeCode: null };
  socket.on('message', (data, binary) => { if (!binary) raw.messages.push(JSON.parse(data.toString())); });
  socket.on('close', (code) => { raw.closeCode = code; });
  socket.on('error', () => {});
  t.after(() => socket.terminate());
  return new Promise((resolve, reject) => {
    socket.once('open', () => resolve(raw));
    socket.once('unexpected-response', (request, response) => {
      reject(Object.assign(new Error(`refused with ${response.statusCode}`), { status: response.statusCode }));
    });
    socket.once('error', reject);
  });
}

async function welcomed(t, relay, key, ca, hello = {}) {
  const raw = await rawBridge(t, relay, key, ca);
  raw.socket.send(JSON.stringify({ type: 'hello', version: 1, ...hello }));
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

  it('takes a few listeners of a broadcast from one address, and still the others', async (t) => {
    // The default: a household or an office behind one NAT.
    const { link, ca } = await relayWithBridge(t);
    const statuses = [];
    for (let i = 0; i < 9; ++i) statuses.push((await openRelayListener(t, link, { ca })).status);
    assert.deepEqual(statuses, [...Array(8).fill(null), 503]);
    assert.equal((await openRelayListener(t, link, { ca, localAddress: '127.0.0.2' })).status, null, 'another address');
  });

  it('slows link guessing per source address, yet lets that address in at a real link and with a real key', async (t) => {
    const { place, relay, link, ca } = await relayWithBridge(t);
    const origin = new URL(link).origin;
    const statuses = [];
    // Without --behind-proxy a forwarded address is the client's own say:
    // changing it gains nothing.
    for (let i = 0; i < 12; ++i) {
      const headers = { 'X-Forwarded-For': `198.51.100.${i}` };
      statuses.push((await httpsRequest(`${origin}/l/${'A'.repeat(21)}${String.fromCharCode(66 + i)}/`, { ca, headers })).status);
    }
    assert.deepEqual(statuses, [...Array(10).fill(404), 429, 429]);
    // Whoever else is behind that address (a NAT, a proxy) still opens a
    // real link and its socket, and a Bridge with a real key gets in; a
    // wrong key is refused unanswered. Each is tried right after the
    // address is seen spent (429), since a busy machine may take long
    // enough between two requests for one more attempt to come back.
    let guesses = 12;
    const spent = async () => {
      for (; guesses < 100; ++guesses) {
        if ((await httpsRequest(`${origin}/l/${unknownLink(guesses)}/`, { ca })).status === 429) return true;
      }
      return false;
    };
    assert.ok(await spent());
    assert.equal((await httpsRequest(link, { ca })).status, 200);
    assert.ok(await spent());
    assert.equal((await openRelayListener(t, link, { ca })).status, null);
    const otherStudio = await addStudio(place, 'other');
    assert.ok(await spent());
    const bridge = await rawBridge(t, relay, otherStudio, ca);
    assert.equal(bridge.closeCode, null, 'a Bridge with a real key connects');
    assert.ok(await spent());
    await assert.rejects(rawBridge(t, relay, 'k'.repeat(43), ca), { status: 429 });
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

  it('keeps to the per-studio broadcast cap: a new broadcast takes the place of the studio\'s oldest detached one', async (t) => {
    const place = await relayPlace(t);
    const key = await addStudio(place);
    const relay = await startRelay(t, place, { args: ['--max-broadcasts-per-studio', '2'] });
    const ca = place.certificates.caText;
    const links = [];
    for (let i = 0; i < 3; ++i) {
      const raw = await welcomed(t, relay, key, ca);
      links.push(raw.messages[0].link);
      raw.socket.close();
      await eventually(() => raw.closeCode !== null, { what: 'the Bridge to leave' });
    }
    assert.equal((await httpsRequest(links[0], { ca })).status, 410, 'the oldest detached broadcast gave way');
    assert.equal((await httpsRequest(links[1], { ca })).status, 200, 'the other is kept for its grace period');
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

// A link id no broadcast has.
const unknownLink = (i) => `${'Z'.repeat(18)}${String(i).padStart(4, '0')}`;

function postPin(link, ca, pin, localAddress) {
  return httpsRequest(`${link}pin`, {
    ca, method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: `pin=${pin}`, localAddress,
  });
}

// A PIN form post over a TLS socket of the test's own, its body held back
// after its first bytes: resolves once the relay has taken its headers (it
// answers "100 Continue" to the Expect header as it hands the request on).
async function heldPinPost(t, port, ca, linkId, { firstBody = 'pin=', contentLength = 10, localAddress } = {}) {
  const socket = tls.connect({ port, host: '127.0.0.1', ca, localAddress });
  const post = { socket, received: '', closed: false };
  socket.setEncoding('utf8');
  socket.on('data', (text) => { post.received += text; });
  socket.on('error', () => {});
  socket.on('close', () => { post.closed = true; });
  t.after(() => socket.destroy());
  // A stranger among many may be let go before its handshake is done.
  await new Promise((resolve) => {
    socket.once('secureConnect', resolve);
    socket.once('close', resolve);
  });
  if (post.closed) return post;
  socket.write(`POST /l/${linkId}/pin HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/x-www-form-urlencoded\r\n`
    + `Content-Length: ${contentLength}\r\nExpect: 100-continue\r\n\r\n${firstBody}`);
  await eventually(() => post.received.includes('100 Continue') || post.closed, { what: 'the relay to take the form\'s headers' });
  return post;
}

// A TCP connection that never begins its TLS handshake.
function silentConnection(t, port, localAddress) {
  const socket = net.connect({ port, host: '127.0.0.1', localAddress });
  const silent = { socket, closed: false, connected: false };
  socket.on('error', () => {});
  socket.on('connect', () => { silent.connected = true; });
  socket.on('close', () => { silent.closed = true; });
  t.after(() => socket.destroy());
  return silent;
}

async function healthOf(relay, ca) {
  const answer = await httpsRequest(`https://127.0.0.1:${relay.port}/healthz`, { ca });
  return { code: answer.status, ...JSON.parse(answer.body) };
}

describe('relay gates: guessers and the legitimate', { timeout: 120000 }, () => {
  it('gives each link its own budget of wrong PINs, whatever address they come from, and keeps in whoever is in', async (t) => {
    const { link, ca } = await relayWithBridge(t, { bridgeEnv: { KELVORA_RELAY_PIN: '482913' } });
    const admitted = await postPin(link, ca, '482913', '127.0.0.60');
    assert.equal(admitted.status, 303);
    const headers = { Cookie: admitted.headers['set-cookie'][0].split(';')[0] };
    // One guesser with an address per try: each address is fresh, the link
    // is not.
    const statuses = [];
    for (let i = 0; i < 12; ++i) statuses.push((await postPin(link, ca, String(100000 + i), `127.0.0.${70 + i}`)).status);
    assert.deepEqual(statuses, [...Array(10).fill(403), 429, 429]);
    const locked = await postPin(link, ca, '482913', '127.0.0.90');
    assert.equal(locked.status, 429, 'the form is locked for everyone for now, the right PIN too');
    assert.ok(Number(locked.headers['retry-after']) >= 1, 'and says for how long');
    assert.equal((await httpsRequest(link, { ca, headers })).status, 200, 'a listener let in before keeps the page');
    assert.equal((await openRelayListener(t, link, { ca, headers })).status, null, 'and its socket');
  });

  it('locks a link\'s PIN form for longer after each wrong PIN past its budget, up to a ceiling, and forgets a quiet hour', () => {
    const budget = new PinBudget();
    const link = {};
    const minute = 60 * 1000;
    for (let i = 0; i < 9; ++i) budget.fail(link, 0);
    assert.equal(budget.lockedFor(link, 0), 0, 'nine wrong PINs cost nothing');
    // Each wrong PIN as soon as the form opens again: [when, lock after it].
    const schedule = [];
    let now = 0;
    for (let i = 0; i < 10; ++i) {
      budget.fail(link, now);
      const lock = budget.lockedFor(link, now);
      schedule.push(lock);
      now += lock;
    }
    assert.deepEqual(schedule, [10000, 20000, 40000, 80000, 160000, 320000, 640000, 15 * minute, 15 * minute, 15 * minute]);
    assert.equal(budget.lockedFor({}, now), 0, 'another link is open');
    budget.fail(link, now);
    assert.equal(budget.lockedFor(link, now + 61 * minute), 0);
    budget.fail(link, now + 61 * minute);
    assert.equal(budget.lockedFor(link, now + 61 * minute), 0, 'an hour without a wrong PIN starts the count over');
  });

  it('takes a listener PIN of six digits or more only: at the relay, in `relay set`, from the environment and from the studio page', async (t) => {
    const place = await relayPlace(t);
    const key = await addStudio(place);
    const relay = await startRelay(t, place);
    const ca = place.certificates.caText;
    for (const pin of ['1', '1234', '12345', 'abcdef']) {
      const raw = await rawBridge(t, relay, key, ca);
      raw.socket.send(JSON.stringify({ type: 'hello', version: 1, pin }));
      await eventually(() => raw.closeCode !== null, { what: `the relay to refuse the PIN "${pin}"` });
      assert.equal(raw.closeCode, 1008, pin);
      assert.ok(!raw.messages.some((message) => message.type === 'welcome'), pin);
    }

    const configDir = await temporaryDirectory();
    t.after(() => fs.rm(configDir, { recursive: true, force: true }));
    const setting = run(process.execPath, [launcherPath, 'relay', 'set', 'https://relay.example.com'],
      { env: { PATH: process.env.PATH, HOME: process.env.HOME, KELVORA_CONFIG_DIR: configDir } });
    setting.child.stdin.end(`${key}\n1234\n`);
    const set = await setting.then(() => null, (error) => error);
    assert.equal(set?.code, 2, '`relay set` with the PIN 1234 fails');
    assert.match(set.stderr, /6 to 64 digits/);

    const short = await spawnTestBridge(t, {
      env: { KELVORA_RELAY_URL: relay.origin, KELVORA_RELAY_KEY: key, KELVORA_RELAY_CA: place.certificates.ca, KELVORA_RELAY_PIN: '1234' },
    });
    assert.equal((await short.waitForExit()).code, 2, 'a Bridge with KELVORA_RELAY_PIN=1234 does not start');
    assert.match(short.output, /6 to 64 digits/);

    const bridge = await launchBridge(t, { relay, key, place });
    await connectedStatus(bridge);
    const change = (pin) => bridge.request('/api/relay/pin', { method: 'POST', body: { pin } });
    assert.equal((await change('12345')).status, 400);
    assert.equal((await change('123456')).status, 200);
  });

  it('answers a PIN form whose link was replaced while its body was on the way 410, with no cookie', async (t) => {
    const place = await relayPlace(t);
    const key = await addStudio(place);
    const relay = await startRelay(t, place);
    const ca = place.certificates.caText;
    const raw = await welcomed(t, relay, key, ca, { pin: '482913' });
    const { linkId } = raw.messages[0];
    const post = await heldPinPost(t, relay.port, ca, linkId, { firstBody: 'pin=48', contentLength: 10 });
    raw.socket.send(JSON.stringify({ type: 'rotate' }));
    await eventually(() => raw.messages.some((message) => message.type === 'link'), { what: 'the new link' });
    post.socket.write('2913');
    await eventually(() => /\r\n\r\n/.test(post.received.replace(/^HTTP\/1\.1 100 Continue\r\n\r\n/, '')), { what: 'the answer' });
    const answer = post.received.replace(/^HTTP\/1\.1 100 Continue\r\n\r\n/, '');
    assert.match(answer, /^HTTP\/1\.1 410 /);
    assert.doesNotMatch(answer, /set-cookie/i);
  });

  it('believes X-Forwarded-For only from a named proxy, and counts an IPv6 client by its /64', async (t) => {
    const place = await relayPlace(t);
    const relay = await startRelay(t, place, { args: ['--behind-proxy', '--public-url', 'https://relay.test', '--trusted-proxy', '127.0.0.2'] });
    const ca = place.certificates.caText;
    const guess = async (i, forwarded, localAddress) => (await httpsRequest(`${relay.origin}/l/${unknownLink(i)}/`,
      { ca, localAddress, headers: { 'X-Forwarded-For': forwarded } })).status;
    // Straight to the port from an address that is no named proxy: the
    // forged header gains nothing.
    const direct = [];
    for (let i = 0; i < 12; ++i) direct.push(await guess(i, `198.51.100.${i}`, '127.0.0.1'));
    assert.deepEqual(direct, [...Array(10).fill(404), 429, 429]);
    // Through the named proxy each client counts on its own, whatever it
    // wrote before the proxy's own entry...
    const proxied = [];
    for (let i = 0; i < 12; ++i) proxied.push(await guess(100 + i, `203.0.113.7, 198.51.100.${i}`, '127.0.0.2'));
    assert.deepEqual(proxied, Array(12).fill(404));
    // ... and an IPv6 client by its /64, the block one subscriber holds.
    const sameBlock = [];
    for (let i = 0; i < 12; ++i) sameBlock.push(await guess(200 + i, `2001:db8:1:2::${(i + 1).toString(16)}`, '127.0.0.2'));
    assert.deepEqual(sameBlock, [...Array(10).fill(404), 429, 429]);
    assert.equal(await guess(300, '2001:db8:1:3::1', '127.0.0.2'), 404, 'another /64');
  });

  it('refuses --behind-proxy on an open address unless the proxies are named', async () => {
    const child = spawn(process.execPath, [relayPath, 'serve', '--behind-proxy', '--host', '0.0.0.0', '--port', '0',
      '--public-url', 'https://relay.test', '--data-dir', '/nonexistent/kelvora-relay-test'], { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (data) => { output += data; });
    child.stderr.on('data', (data) => { output += data; });
    let code = null;
    child.once('exit', (exitCode) => { code = exitCode; });
    try {
      await eventually(() => code !== null || /serving/.test(output), { timeoutMs: 15000, what: 'the relay to refuse or start' });
    } finally {
      child.kill('SIGKILL');
    }
    assert.equal(code, 2, output);
    assert.match(output, /--trusted-proxy/);
  });
});

describe('relay gates: ended links and files', { timeout: 120000 }, () => {
  it('answers 410, not 404 and then 429, at a link that expired while the relay was down', async (t) => {
    const place = await relayPlace(t);
    const key = await addStudio(place);
    const relay = await startRelay(t, place);
    const ca = place.certificates.caText;
    const { linkId } = (await welcomed(t, relay, key, ca)).messages[0];
    await relay.stop();
    // The relay stayed down for an hour, far past the grace period.
    const file = path.join(place.dataDir, 'broadcasts.json');
    const saved = JSON.parse(await fs.readFile(file, 'utf8'));
    const anHourAgo = Date.now() - 3600 * 1000;
    saved.savedAt = anHourAgo;
    for (const broadcast of saved.broadcasts) broadcast.detachedSince = anHourAgo;
    await fs.writeFile(file, JSON.stringify(saved));

    const again = await startRelay(t, place);
    const link = `${again.origin}/l/${linkId}/`;
    const statuses = [];
    // An open page retrying its socket, then reloaded.
    for (let i = 0; i < 12; ++i) statuses.push((await openRelayListener(t, link, { ca })).status);
    statuses.push((await httpsRequest(link, { ca })).status);
    assert.deepEqual(statuses, Array(13).fill(410));
  });

  it('says loudly that broadcasts.json is damaged, and keeps it aside, owner-only', async (t) => {
    const place = await relayPlace(t);
    const key = await addStudio(place);
    const relay = await startRelay(t, place);
    await welcomed(t, relay, key, place.certificates.caText);
    await relay.stop();
    const file = path.join(place.dataDir, 'broadcasts.json');
    const whole = await fs.readFile(file, 'utf8');
    const cut = whole.slice(0, Math.floor(whole.length / 2));
    await fs.writeFile(file, cut);

    const again = await startRelay(t, place);
    await eventually(() => /ERROR: .*broadcasts\.json is not a table of broadcasts/.test(again.output), { what: 'the relay to say so' });
    const copies = (await fs.readdir(place.dataDir)).filter((name) => name.startsWith('broadcasts.json.corrupt-'));
    assert.equal(copies.length, 1, (await fs.readdir(place.dataDir)).join(' '));
    const copy = path.join(place.dataDir, copies[0]);
    assert.equal((await fs.stat(copy)).mode & 0o777, 0o600);
    assert.equal(await fs.readFile(copy, 'utf8'), cut);
  });

  it('remembers each studio\'s ended links on their own: one that rotates without end forgets only its own', async (t) => {
    const dataDir = await temporaryDirectory();
    t.after(() => fs.rm(dataDir, { recursive: true, force: true }));
    const options = { dataDir, graceMs: 60000, maxBroadcasts: 8, maxBroadcastsPerStudio: 4 };
    const table = new BroadcastTable(options);
    await table.load();
    const { broadcast: quiet } = table.create('quiet', '');
    const quietLink = quiet.linkId;
    table.end(quiet, 'ended');
    const { broadcast: busy } = table.create('busy', '');
    const busyFirst = busy.linkId;
    for (let i = 0; i < 10001; ++i) table.rotate(busy);
    assert.ok(table.wasEnded(quietLink), 'the other studio\'s ended link');
    assert.ok(!table.wasEnded(busyFirst), 'the busy studio forgets its own oldest');
    await table.close();
    const reloaded = new BroadcastTable(options);
    await reloaded.load();
    t.after(() => reloaded.close());
    assert.ok(reloaded.wasEnded(quietLink), 'and after a restart');
  });

  it('refuses Bridges while studios.json is unsafe, saying so once, counting the attempts, and in /healthz', async (t) => {
    const place = await relayPlace(t);
    const key = await addStudio(place);
    const relay = await startRelay(t, place);
    const ca = place.certificates.caText;
    const studios = path.join(place.dataDir, 'studios.json');
    await fs.chmod(studios, 0o644);
    const statuses = [];
    for (let i = 0; i < 12; ++i) statuses.push(await rawBridge(t, relay, key, ca).then(() => 'open', (error) => error.status));
    assert.deepEqual(statuses, [...Array(10).fill(503), 429, 429]);
    assert.equal(relay.output.match(/cannot use the studios/g)?.length, 1, relay.output);
    assert.deepEqual(await healthOf(relay, ca), { code: 200, status: 'degraded', version: '0.3.0', problems: ['studios-unreadable'] });

    await fs.chmod(studios, 0o600);
    const raw = await rawBridge(t, relay, key, ca);
    assert.equal(raw.closeCode, null, 'a right key gets in again, from that address too');
    assert.deepEqual(await healthOf(relay, ca), { code: 200, status: 'ok', version: '0.3.0' });
  });

  it('logs a failed save of broadcasts.json once, and shows it in /healthz until saving works again', async (t) => {
    const place = await relayPlace(t);
    const key = await addStudio(place);
    const relay = await startRelay(t, place);
    const ca = place.certificates.caText;
    const raw = await welcomed(t, relay, key, ca);
    const file = path.join(place.dataDir, 'broadcasts.json');
    // What a full or read-only disk does to the rename, as root too. A save
    // may put the file back between the two steps: try again (a few times).
    await eventually(async () => {
      await fs.rm(file, { force: true });
      return fs.mkdir(file).then(() => true, () => false);
    }, { what: 'broadcasts.json to be a directory' });
    const rotations = () => raw.messages.filter((message) => message.type === 'link').length;
    for (let i = 1; i <= 3; ++i) {
      raw.socket.send(JSON.stringify({ type: 'rotate' }));
      await eventually(() => rotations() === i, { what: 'the new link' });
    }
    await eventually(async () => (await healthOf(relay, ca)).status === 'degraded', { what: '/healthz to show it' });
    assert.deepEqual((await healthOf(relay, ca)).problems, ['broadcasts-not-saved']);
    assert.equal(relay.output.match(/ERROR: cannot save/g)?.length, 1, relay.output);

    await fs.rmdir(file);
    raw.socket.send(JSON.stringify({ type: 'rotate' }));
    await eventually(async () => (await healthOf(relay, ca)).status === 'ok', { what: 'saving to work again' });
    assert.match(relay.output, /saved again/);
  });

  it('removes the temporary files an interrupted write left, at start-up', async (t) => {
    const place = await relayPlace(t);
    await addStudio(place);
    // Beyond any process id the kernel hands out: their writer is gone.
    const left = ['.broadcasts.json.4194399.0123456789ab', '.studios.json.4194399.ba9876543210'];
    const other = '.unrelated.4194399.0123456789ab';
    for (const name of [...left, other]) await fs.writeFile(path.join(place.dataDir, name), '{"ended":[]}', { mode: 0o600 });
    await startRelay(t, place);
    const names = await fs.readdir(place.dataDir);
    assert.deepEqual(left.filter((name) => names.includes(name)), []);
    assert.ok(names.includes(other), 'another program\'s file stays');
  });
});

describe('relay gates: Bridges', { timeout: 120000 }, () => {
  it('refuses a second Bridge with a studio key in use, with a reason the Bridge logs, and leaves the first alone', async (t) => {
    const { place, key, relay, bridge, link, ca } = await relayWithBridge(t);
    const listener = await openRelayListener(t, link, { ca });
    const second = await rawBridge(t, relay, key, ca);
    second.socket.send(JSON.stringify({ type: 'hello', version: 1 }));
    await eventually(() => second.closeCode !== null, { what: 'the second Bridge to be refused' });
    assert.equal(second.closeCode, 4409);
    assert.equal(second.messages[0]?.type, 'refused');
    assert.match(second.messages[0].reason, /another Bridge is connected with this studio key/);

    const other = await launchBridge(t, { relay, key, place });
    await eventually(() => /the relay refused this Bridge: another Bridge is connected with this studio key/.test(other.output),
      { what: 'the second Bridge to say why' });
    assert.notEqual((await other.status()).state, 'connected');
    const first = await bridge.status();
    assert.equal(first.state, 'connected');
    assert.equal(first.link, link);
    assert.equal(listener.closeCode, null, 'the first broadcast\'s listener stays');
  });

  it('answers a control request that waits on a silent relay 504 in time, not with an empty reply', async (t) => {
    const place = await relayPlace(t);
    const key = await addStudio(place);
    const relay = await startRelay(t, place);
    const network = await networkPath(t, relay.port);
    const bridge = await launchBridge(t, { relay: { origin: `https://127.0.0.1:${network.port}` }, key, place });
    await connectedStatus(bridge);
    network.cut();
    const answer = await bridge.request('/api/relay/rotate', { method: 'POST' });
    assert.equal(answer.status, 504);
    assert.match((await answer.json()).error, /did not answer in time/);
  });
});

describe('relay gates: strangers holding connections', { timeout: 120000 }, () => {
  // A relay whose connection cap is as small as its flags make it: 1
  // listener, 1 broadcast, and 256 to spare, 259 in all; 33 per address.
  async function smallRelay(t) {
    const place = await relayPlace(t);
    const key = await addStudio(place);
    const relay = await startRelay(t, place, { args: ['--max-listeners', '1', '--max-listeners-per-broadcast', '1', '--max-broadcasts', '1'] });
    const ca = place.certificates.caText;
    const raw = await welcomed(t, relay, key, ca, { pin: '482913' });
    return { place, key, relay, ca, raw, linkId: raw.messages[0].linkId };
  }
  const cap = 259;
  // Strangers spread over loopback addresses, as many as the cap per
  // address allows.
  const strangerAddress = (i) => `127.0.${2 + Math.floor(i / 30)}.${1 + (i % 30)}`;

  it('lets pages and Bridges in at the connection cap, past strangers stuck in a PIN body or a TLS handshake', async (t) => {
    const { place, relay, ca, raw, linkId } = await smallRelay(t);
    // All at once, well within the 10 s a connection may stay silent.
    await Promise.all(Array.from({ length: cap }, (_, i) => heldPinPost(t, relay.port, ca, linkId, { localAddress: strangerAddress(i) })));
    assert.equal((await healthOf(relay, ca)).code, 200, 'a page gets an answer past held PIN bodies');

    const silent = [];
    for (let i = 0; i < 2 * cap + 2; ++i) silent.push(silentConnection(t, relay.port, strangerAddress(i)));
    await eventually(() => silent.every((connection) => connection.connected || connection.closed), { what: 'the strangers to connect' });
    assert.equal((await healthOf(relay, ca)).code, 200, 'and past handshakes never finished');
    const other = await rawBridge(t, relay, await addStudio(place, 'other'), ca);
    assert.equal(other.closeCode, null, 'a Bridge gets in');
    assert.equal(raw.closeCode, null, 'the Bridge already in stays');
  });

  it('gives a TLS handshake and a PIN body 2 s', async (t) => {
    const { relay, ca, linkId } = await smallRelay(t);
    const silent = silentConnection(t, relay.port, '127.0.0.40');
    const post = await heldPinPost(t, relay.port, ca, linkId, { localAddress: '127.0.0.41' });
    // Well before the request time-out (15 s) and the old handshake one (10 s).
    await eventually(() => silent.closed && post.closed, { timeoutMs: 8000, what: 'the handshake and the body to be cut off' });
  });

  it('caps the connections of one address', async (t) => {
    const { relay, ca } = await smallRelay(t);
    const perAddress = 33;
    for (let i = 0; i < perAddress; ++i) {
      const socket = tls.connect({ port: relay.port, host: '127.0.0.1', ca, localAddress: '127.0.0.50' });
      socket.on('error', () => {});
      t.after(() => socket.destroy());
      await new Promise((resolve, reject) => {
        socket.once('secureConnect', resolve);
        socket.once('close', () => reject(new Error(`connection ${i} of the address was closed`)));
      });
    }
    const over = tls.connect({ port: relay.port, host: '127.0.0.1', ca, localAddress: '127.0.0.50' });
    const outcome = await new Promise((resolve) => {
      over.once('secureConnect', () => resolve('admitted'));
      over.once('error', () => resolve('refused'));
      over.once('close', () => resolve('refused'));
    });
    t.after(() => over.destroy());
    assert.equal(outcome, 'refused', 'one more from that address');
    assert.equal((await httpsRequest(`https://127.0.0.1:${relay.port}/healthz`, { ca, localAddress: '127.0.0.51' })).status, 200, 'another address');
  });
});
